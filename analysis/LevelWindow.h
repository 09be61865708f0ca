#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <vector>

namespace dorvel
{
// One 100 ms frame of a signal, as plain sums, so that readers can merge frames and
// derive levels, correlation and width afterwards.
struct LevelFrame
{
    double energy = 0.0;              // sum of x^2 over every channel and sample
    float subEnergy[10] {};           // the same within each tenth of the frame
    double left = 0.0;                // sum of L^2 (channel 0)
    double right = 0.0;               // sum of R^2 (channel 1, or channel 0 when mono)
    double leftRight = 0.0;           // sum of L*R
    double mid = 0.0;                 // sum of ((L+R)/2)^2
    double side = 0.0;                // sum of ((L-R)/2)^2
    float peak = 0.0f;                // largest |x|
    juce::int32 samples = 0;          // sample frames summed
    juce::int32 channels = 0;         // channels of the block that started the frame
    juce::int64 index = -1;           // frame number from the grid's origin; -1 = never written
    juce::uint32 generation = 0;
    juce::int32 restart = 0;

    // The frame's mean power in dB, floored at -120.
    double rmsDb() const noexcept;
};

// Cuts a signal into 100 ms frames on a grid that can be shifted by an offset, and
// keeps the newest frames in a ring (the window plus 2 s of history).
//
// Threads: push on the audio thread (or an offline render thread) only; it never
// blocks or allocates and drops a finished frame (counted) when a reader holds the
// ring. Readers, prepare and release take the ring lock. Generation, restart count,
// position and offset cross threads as atomics.
class LevelWindow
{
public:
    struct Summary
    {
        double rmsDb = -120.0;
        double crestDb = 0.0;
        double correlation = 1.0;
        double widthDb = -120.0;
        juce::int32 frames = 0;
    };

    static constexpr int historyFrames = 20;

    void prepare (double sampleRate, double windowSeconds);
    void release();

    void push (const juce::AudioBuffer<float>& buffer, juce::uint32 generation) noexcept;

    // Stores a finished frame unless a reader holds the ring (then counted as dropped).
    void commit (const LevelFrame& frame) noexcept;

    juce::int64 samplesSinceRestart (juce::uint32 generation) const noexcept;

    // The newest frames of the generation (and, with sameRestart, of its current
    // restart), oldest first, at most `mostFrames`. The output is sized before the
    // lock is taken.
    void copyFrames (std::vector<LevelFrame>& out, juce::uint32 generation, bool sameRestart, int mostFrames) const;

    Summary snapshot (juce::uint32 generation) const;
    static Summary summarize (const std::vector<LevelFrame>& frames);

    // The grid offset in samples; any thread.
    void setOffset (int samples) noexcept { offset.store (samples); }
    int requestedOffset() const noexcept { return offset.load(); }

    int frameLength() const noexcept { return frameLen; }
    int capacity() const noexcept { return capacityFrames; }
    int ringSize() const noexcept { return (int) ring.size(); }
    juce::int64 droppedFrames() const noexcept { return dropped.load(); }
    juce::int32 publishedRestart() const noexcept { return publishedRestartCount.load(); }

    // The ring lock; exposed so that tests can hold it the way a slow reader would.
    juce::SpinLock& ringLock() const noexcept { return lock; }

private:
    void clearState() noexcept;
    void sumChunk (const juce::AudioBuffer<float>& buffer, int start, int length, int posInFrame) noexcept;

    juce::int32 frameLen = 4410;
    juce::int32 capacityFrames = 1;
    std::vector<LevelFrame> ring;
    juce::int32 head = 0;
    juce::int32 filled = 0;
    mutable juce::SpinLock lock;
    std::atomic<juce::int64> dropped { 0 };
    LevelFrame current;
    bool inProgress = false;
    juce::int64 position = 0;
    juce::uint32 generationSeen = 0;
    juce::int32 offsetInEffect = 0;
    juce::int32 restartCount = 0;
    std::atomic<juce::uint32> publishedGeneration { 0 };
    std::atomic<juce::int32> publishedRestartCount { 0 };
    std::atomic<juce::int64> publishedPosition { 0 };
    std::atomic<juce::int32> offset { 0 };
};
}
