#pragma once

#include "dispatch/AsyncTools.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace dorvel
{
class ActivityLog;
class AnalysisEngine;
class CaptureBuffer;
class CrashPedal;
class PluginScanner;
class RackChain;
class SessionState;
class ShadowRender;
class UndoStack;

// What a rack hands its tool layer. The rack outlives the dispatcher, which keeps
// only these references.
struct RackContext
{
    juce::AudioPluginFormatManager& formatManager;
    PluginScanner& scanner;
    RackChain& chain;
    UndoStack& undoStack;
    AnalysisEngine& analysis;
    juce::File scannerExecutable;
    SessionState& session;
    std::function<void()> onProjectChanged; // the host is to be told that the project changed
    ActivityLog* activityLog = nullptr;
    CrashPedal* crashPedal = nullptr;
    CaptureBuffer* captureBuffer = nullptr;
    ShadowRender* shadowRender = nullptr;
};

// The rack's tool layer, used on the message thread only.
//
// This build has no tools yet: every call answers that the tool is not
// available. What it does have is the rack revision and the notes of changes made
// outside the tools (hand edits, automatic bypasses, restored chains), which the
// processor reports.
class ToolDispatcher
{
public:
    // The rack revision: starts at 1, raised by every change to the rack.
    juce::uint64 revision = 1;

    explicit ToolDispatcher (RackContext);

    const RackContext& context() const noexcept { return rack; }

    // Answers through `reply` (once), at once in this build.
    void callAsync (const juce::String& tool, const juce::var& arguments, ToolReply reply, StillWanted stillWanted);

    // A slot the chain bypassed for invalid audio: records "bypass" by the "rack"
    // ("bypassed <plug-in>: it kept putting out invalid audio") and raises the revision.
    void noteAutoBypass (juce::uint64 uid);

    // A slot edited by hand in its own window (0 = not known): marks its preset as
    // edited, records "manual_edit" by the "user" ("changed by hand: <plug-in>") and
    // raises the revision.
    void noteManualEdit (juce::uint64 uid);

    // The chain was replaced outside the tools: raises the revision and remembers
    // the chain as it now is.
    void noteExternalChange();

    // The chain as the dispatcher last remembered it (its structure fingerprint).
    juce::uint64 rememberedChain() const noexcept { return remembered; }

    // Reloads the known-plugin list when its files changed (the dispatcher runs no
    // scans of its own yet).
    void refreshPluginList();

    static juce::String unavailable (const juce::String& tool);

private:
    juce::String pluginNameOf (juce::uint64 uid) const;
    void record (const juce::String& tool, const juce::String& source, const juce::String& label, juce::uint64 uid);

    RackContext rack;
    juce::uint64 remembered = 0;

    JUCE_DECLARE_NON_COPYABLE (ToolDispatcher)
};
}
