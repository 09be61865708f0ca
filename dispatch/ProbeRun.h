#pragma once

#include "analysis/ParamProbe.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/AuValueStrings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace dorvel
{
// One parameter probe run: a temporary instance of a plug-in, read as loaded, then
// up to `maxCandidates` of its parameters moved one by one through their range.
//
// A run is a sequence of steps. `work` is a step's heavy part (renders and
// readings; the renderer's worker, or inline on the message thread); `next` is its
// light part (restore, evaluate, choose the next step; message thread). The two
// never overlap, so the members need no lock: the worker uses the instance,
// baseline, settings, positions and readings only during `work`, the message
// thread only between steps. The run owns its instance, which goes with it.
struct ToolDispatcher::Probe
{
    // (parameter index, normalised value) pairs.
    using Settings = std::vector<std::pair<int, float>>;

    static constexpr int maxCandidates = 24;
    static constexpr juce::int64 budgetMs = 10000;
    static constexpr int maxRecreations = 3;

    ~Probe();

    juce::PluginDescription description;
    juce::File cacheFile;
    ParamProbe::Options options;
    AuValueStrings::Table valueStrings;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::int64 startMs = 0; // clock::monotonicMs when the run was made

    ParamProbe::Reading baseline;
    bool haveBaseline = false;

    std::vector<int> candidates;
    int thresholdParameter = -1;
    float thresholdPosition = -1.0f;
    int recreations = 0;
    bool recreationFailed = false;
    juce::StringArray outOfTime;
    juce::Array<juce::var> results;
    size_t nextCandidateIndex = 0;

    int currentParameter = -1;
    std::vector<float> positions;
    Settings settings;
    std::vector<float> settingsBefore; // the values the settings' parameters had, in the same order
    std::vector<Settings> variants;
    size_t nextVariant = 0;
    bool variantApplied = false;
    juce::MemoryBlock savedState;
    bool haveSavedState = false;
    float savedValue = 0.0f;
    bool checkBaseline = false;
    bool drift = false;
    juce::String context;
    std::vector<ParamProbe::Reading> readings, resultReadings;
    juce::var resultEffect;
    bool unstableSeen = false, effectSeen = false;

    // One heavy step: the baseline, or the current parameter's readings (after the
    // drift check). Stops early when `cancel` is set.
    void work (const std::atomic<bool>& cancel);
    // Whether another step follows; the dispatcher makes replacement instances.
    bool next (ToolDispatcher&);
    // The probe result object; writes the cache when the run was clean.
    juce::var answer();

    // Inner steps.
    void prepare (int index, Settings);
    bool nextCandidate();
    void restore();
    int bandSwitchOf (int index) const;
    int bandGainOf (int index) const;
    void finishCandidate();

    // The parameter at `index` of the instance, or null.
    juce::AudioProcessorParameter* parameter (int index) const;
    // Its value text at a position, with the value strings.
    juce::String textOf (int index, float position) const;
    // "<name> at <text>" of each setting, joined with ", ".
    juce::String describe (const Settings&) const;
};

namespace probeRun
{
    // The words that keep a parameter out of a probe (matched ignoring case).
    const juce::StringArray& excludedWords();
    // A name's shape: each run of digits as one "#", lower case.
    juce::String shapeOf (const juce::String& name);
    // Every number of a probe result rounded to 2 decimals (halves away from zero),
    // as the cache keeps it.
    juce::var roundedForCache (const juce::var&);
    // A copy of a card answer with "measured" set (the card may be held elsewhere).
    juce::var withMeasured (const juce::var& answer, const juce::var& measured);
    // Writes the text whole: a temporary sibling, then a rename. False on failure.
    bool writeWhole (const juce::File&, const juce::String& text);
    // The largest cache file read: a few curves of rounded numbers per candidate
    // take some kilobytes.
    constexpr juce::int64 maxCacheBytes = 1024 * 1024;
}
}
