#pragma once

#include "analysis/CaptureBuffer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace dorvel
{
// The transport that hosted plug-ins see while a private chain renders offline:
// either a synthetic steady 4/4 transport, or a clip's recorded host transport,
// replayed sample-exactly. The private chain cannot move it (the base's transport
// controls are left as they are).
//
// Threads: the render thread moves it; hosted plug-ins may read it from any thread.
// Every field is atomic on its own, so a read never sees a torn value, though one
// that overlaps a move may combine items of the old and the new position.
class OfflinePlayHead : public juce::AudioPlayHead
{
public:
    OfflinePlayHead() = default;

    // Synthetic mode at this tempo (120 when not positive) and rate (48000 when not positive).
    void configure (double bpm, double sampleRate) noexcept;

    // Synthetic mode at a sample.
    void moveTo (juce::int64 sample, bool playing) noexcept;

    // The clip's transport at a clip offset; a clip without segments falls back to
    // the synthetic transport at that sample.
    void moveTo (const Clip& clip, juce::int64 sample, bool playing) noexcept;

    juce::Optional<PositionInfo> getPosition() const override;

private:
    std::atomic<double> bpm { 120.0 };
    std::atomic<double> sampleRate { 48000.0 };
    std::atomic<juce::int64> timeInSamples { 0 };
    std::atomic<bool> playing { false };
    std::atomic<bool> replaying { false };
    std::atomic<double> ppq { 0.0 };
    std::atomic<double> lastBarStart { 0.0 };
    std::atomic<double> seconds { 0.0 };
    std::atomic<double> replayBpm { 0.0 };
    std::atomic<juce::int32> numerator { 0 };
    std::atomic<juce::int32> denominator { 0 };
    std::atomic<bool> hasTimeInSamples { false };

    JUCE_DECLARE_NON_COPYABLE (OfflinePlayHead)
};
}
