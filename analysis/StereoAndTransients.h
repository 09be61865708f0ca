#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <vector>

namespace dorvel
{
// The onset rule, one sample at a time: a 2 ms envelope of the signal jumping above
// twice a 100 ms envelope (plus 0.01), at most one onset per 50 ms. Both envelopes
// start at 0, so a signal's first sound counts as an onset.
class OnsetRule
{
public:
    // Sets the coefficients for this rate and clears the envelopes and the hold-off.
    void prepare (double sampleRate) noexcept;
    void clear() noexcept;

    // Takes the next sample's magnitude; true when an onset falls on it.
    bool step (float magnitude) noexcept
    {
        fast = fast * fastCoefficient + magnitude * (1.0f - fastCoefficient);
        slow = slow * slowCoefficient + magnitude * (1.0f - slowCoefficient);
        if (holdOff > 0)
        {
            --holdOff;
            return false;
        }
        if (fast > 2.0f * slow + 0.01f)
        {
            holdOff = holdSamples;
            return true;
        }
        return false;
    }

private:
    float fast = 0.0f, slow = 0.0f;
    float fastCoefficient = 0.0f, slowCoefficient = 0.0f;
    juce::int32 holdOff = 0;
    juce::int32 holdSamples = 0;
};

// Counts onsets: moments when a 2 ms envelope of the signal jumps above twice a
// 100 ms envelope (plus 0.01), at most one per 50 ms, and reports them per second
// over the analysis window.
//
// Threads: push on the audio thread (or an offline render thread) only; it try-locks
// for the whole block and drops it (counted) when the lock is busy. Readers, prepare,
// release and reset take the lock; the owner keeps push away from prepare and release.
class TransientDetector
{
public:
    void prepare (int windowSeconds, double sampleRate);
    void release();
    void reset();
    void push (const juce::AudioBuffer<float>& buffer) noexcept;

    // Onsets per second over the window, or over what was heard when that is shorter.
    float snapshot() const;

    juce::int64 droppedBlocks() const noexcept { return dropped.load(); }
    juce::SpinLock& detectorLock() const noexcept { return lock; }

private:
    double sampleRate = 48000.0;
    juce::int32 windowSamples = 0;
    OnsetRule rule;
    std::vector<juce::int64> onsets;
    juce::int64 head = 0, filled = 0;
    juce::int64 samplesPushed = 0;
    mutable juce::SpinLock lock;
    std::atomic<juce::int64> dropped { 0 };
};
}
