#pragma once

#include "analysis/LevelWindow.h"
#include "analysis/Meters.h"
#include "analysis/Spectrum.h"
#include "rack/TapListener.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

namespace dorvel
{
class RackChain;

// What each slot of a chain did to the sound, measured while the chain renders a
// section offline: one tap point before the first slot and one after every slot that
// is not bypassed, each with its own level window, spectrum, side-signal spectrum
// and loudness meter; the report compares each slot's input point with its output
// point.
//
// Every plug-in delays the signal by its latency, so each point starts analysing
// after the summed latency of the slots before it, and all points analyse the same
// number of samples: every comparison covers the same stretch of music.
//
// Threads: every call comes from the one thread that renders the section. The
// meters' own workers are drained on that thread after every block, so no figure
// depends on their timing. Not for the host's audio thread: it may allocate.
class SlotTaps : public TapListener
{
public:
    struct Point
    {
        LevelWindow levels;   // grid offset: the point's summed latency
        Spectrum spectrum;
        Spectrum sideSpectrum; // of (L - R) / 2
        Meters meters;        // loudness and clipping, without true peak
        juce::int64 delay = 0; // samples to skip before the analysed stretch
        juce::int64 fed = 0;   // samples given so far
    };

    struct SlotEntry
    {
        juce::int32 slot = 0;
        juce::String name;
        bool bypassed = false;
        juce::int32 latency = 0; // 0 when bypassed or without an instance
        juce::int32 point = -1;  // the point after this slot; -1 when bypassed
        juce::int32 before = 0;  // the point this slot's input is measured at
    };

    // The meters' mode: everything the report reads, but not true peak, which none
    // of it reads and which is most of a meter's cost.
    static constexpr int meterMode = Meters::libraryMode & ~Meters::truePeakMode;

    SlotTaps() = default;
    ~SlotTaps() override = default;

    // Builds the points and entries for the chain's slots as they are now and a
    // section of `seconds` at that rate. Throws std::bad_alloc when a point's
    // buffers cannot be had.
    void prepare (const RackChain& chain, double sampleRate, int channels, double seconds);

    void input (const juce::AudioBuffer<float>& block) override;
    void afterSlot (int slotIndex, const juce::AudioBuffer<float>& block) override;
    void feed (Point& point, const juce::AudioBuffer<float>& block);

    // One object per slot, in chain order: "slot", "name", "bypassed", and for a slot
    // with a point "latency_samples", "level_change_db", "bands_delta_db",
    // "side_bands_delta_db" and "space_change".
    juce::var toVar() const;

    const std::vector<std::unique_ptr<Point>>& pointList() const noexcept { return points; }
    const std::vector<SlotEntry>& entryList() const noexcept { return entries; }
    juce::int64 windowSamples() const noexcept { return window; }

private:
    void addPoint (juce::int64 delay, double sampleRate, int channels, double seconds);

    std::vector<std::unique_ptr<Point>> points;
    std::vector<SlotEntry> entries;
    juce::int64 window = 0;
    juce::AudioBuffer<float> side;

    JUCE_DECLARE_NON_COPYABLE (SlotTaps)
};
}
