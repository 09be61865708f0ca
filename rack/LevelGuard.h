#pragma once

#include "rack/LinearSmoother.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <vector>

namespace dorvel
{
// Protects ears and monitors when a change to the chain makes the rack much
// louder than its input: an output peak above 2.0 (+6 dBFS) that the
// latency-aligned input does not explain is trimmed within 5 ms to 0.8912509
// (-1 dBFS). The trim holds until the output stayed below 1.0 for 10 s, or a
// release is requested; then it ramps back to unity over 0.5 s. Blocks with
// infinities or NaNs are silenced and counted.
//
// Only the chain's audio path calls `process`, `setTarget` and
// `inputPeakOver`. Other threads call `prepare`, request releases and read the
// state through the atomics; they are not read as one snapshot.
class LevelGuard
{
public:
    static constexpr float engageAbove = 2.0f;
    static constexpr float trimmedPeak = 0.8912509f;
    static constexpr int historySize = 4096;

    // A value copy for the tool layer.
    struct State
    {
        bool active = false;
        float trimDb = 0.0f;
        juce::uint64 triggeredCount = 0;
        juce::uint64 nonFiniteBlocks = 0;
        bool releasing = false;
    };

    LevelGuard();

    // Any thread: the next block takes over the rate (44100 when not above 0),
    // keeps the trim and forgets the input history.
    void prepare (double rate) noexcept;

    // Audio thread: guards the block in place. `inputPeak` is the largest input
    // magnitude of the same block, `latency` the chain's latency in samples.
    // `knownPeak`, when not negative, is the block's peak as the caller measured
    // it in a pass that also found no infinity or NaN: the guard then makes no
    // pass of its own to measure. Answers whether it changed the block.
    bool process (juce::AudioBuffer<float>& block, float inputPeak, int latency, float knownPeak = -1.0f) noexcept;

    // Audio thread: ramps the gain to `target` over `seconds`.
    void setTarget (float target, double seconds) noexcept;

    // Audio thread: records a block's input peak and length, and answers the
    // loudest input of the recent blocks that together cover `window` samples.
    float inputPeakOver (float peak, int samples, juce::int64 window) noexcept;

    // Asks the audio thread to let go of the trim at its next block (over 0.5 s,
    // or at once), with a grace period before it engages again. Any thread.
    void requestRelease (bool atOnce, juce::int64 nowMs) noexcept;

    // `releasing` is true while a request waits for the audio thread, for at
    // most 1000 ms after it (wall-clock milliseconds).
    State state (juce::int64 nowMs) const noexcept;

    // {"active", "trim_db", "triggered_count", "releasing"[, "non_finite_blocks"]}
    juce::var toVar() const;

    // What the audio thread applies now (for tests and meters).
    float currentGain() const noexcept { return gain.current; }
    float targetGainNow() const noexcept { return targetGain; }

    // Written by requesters in this order: `releaseAtOnce` (only for an
    // immediate release), `releaseRequestedMs`, `releaseRequested`.
    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<bool> needsPrepare { true };
    std::atomic<bool> releaseRequested { false };
    std::atomic<bool> releaseAtOnce { false };
    std::atomic<juce::int64> releaseRequestedMs { 0 };
    std::atomic<bool> active { false };
    std::atomic<float> trimDb { 0.0f };
    std::atomic<juce::uint64> triggeredCount { 0 };
    std::atomic<juce::uint64> nonFiniteBlocks { 0 };

private:
    struct Entry
    {
        float peak = 0.0f;
        int samples = 0;
    };

    void publishTarget (float target) noexcept;

    // Audio-thread data.
    LinearSmoother<float> gain;
    float targetGain = 1.0f;
    double rate = 44100.0;
    juce::int64 quietSamples = 0;
    juce::int64 graceSamples = 0;
    std::vector<Entry> history; // allocated once, never resized
    int historyPos = 0;
    int historyCount = 0;

    JUCE_DECLARE_NON_COPYABLE (LevelGuard)
};
}
