#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <vector>

namespace dorvel
{
// How much the loudness moves at short range: the K-weighted signal in 50 ms blocks,
// each block's loudness against the mean of the 3 s before it, as the 95th
// percentile over the window ("ldr").
//
// Threads: push on the audio thread (or an offline render thread) only; it takes the
// lock only with a try, to store a finished block power, and drops it (counted) when
// the lock is busy. ldrDb copies under the lock and works outside it.
class Microdynamics
{
public:
    // One biquad stage, normalised by a0.
    struct Stage
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    static constexpr int historyBlocks = 60;

    // The two K-weighting stages of ITU-R BS.1770 for a sample rate.
    static std::pair<Stage, Stage> kWeighting (double sampleRate);

    void prepare (double sampleRate, double windowSeconds);
    void release();
    void reset();
    void push (const juce::AudioBuffer<float>& buffer) noexcept;

    // The 95th percentile of block loudness above the mean of the 3 s before; NaN
    // when no block could be measured.
    double ldrDb() const;

    int blockLength() const noexcept { return blockLen; }
    int windowBlockCount() const noexcept { return windowBlocks; }
    int ringSize() const noexcept { return (int) powers.size(); }
    juce::int64 droppedBlocks() const noexcept { return dropped.load(); }
    juce::SpinLock& microLock() const noexcept { return lock; }

private:
    Stage stage1, stage2;
    double state[2][2][2] {};
    juce::int32 blockLen = 2400;
    juce::int32 windowBlocks = 60;
    double blockEnergy = 0.0;
    juce::int32 samplesInBlock = 0;
    std::vector<float> powers;
    juce::int32 head = 0, filled = 0;
    mutable juce::SpinLock lock;
    std::atomic<juce::int64> dropped { 0 };
};
}
