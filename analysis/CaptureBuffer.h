#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <vector>

namespace dorvel
{
// The ring of the rack's dry input: the last 30 seconds that the host played, in
// stereo (a mono block fills both sides).
//
// This build keeps the recording but cannot hand it out yet: clips, transport
// segments and the level gate for long quiet stretches come with the analysis.
//
// Threads: prepare on a host thread; write on the audio thread, where it never
// waits (a write that finds the ring being prepared is skipped).
class CaptureBuffer
{
public:
    static constexpr int seconds = 30;

    CaptureBuffer() = default;

    // Sizes the ring to max(1, 30 x rate, rounded) frames on the first call or a
    // change of rate, waiting at most 200 ms for a write in flight, and starts it
    // empty. A rate of 0 or less leaves it unprepared. A ring too large to hold
    // throws std::bad_alloc and leaves it unprepared.
    void prepare (double sampleRate);

    // Audio thread: records the block while the transport plays.
    void write (const juce::AudioBuffer<float>& block, bool playing, double bpm, juce::int64 hostSample,
                const juce::AudioPlayHead::PositionInfo& position) noexcept;

    bool isPrepared() const noexcept { return ready.load(); }
    double sampleRate() const noexcept { return rate.load(); }
    juce::int64 capacityFrames() const noexcept { return capacity.load(); }

    // Seconds of recording the ring can hand out as a clip: none until clips can
    // be cut from it.
    double storedSeconds() const noexcept { return 0.0; }

    // Frames recorded since the last preparation (not capped at the capacity).
    juce::int64 framesRecorded() const noexcept { return recorded.load(); }
    // Blocks the writer skipped while the ring was being prepared.
    juce::uint64 blocksSkipped() const noexcept { return skipped.load(); }
    // What the last recorded block said about the transport.
    double lastTempo() const noexcept { return tempo.load(); }
    juce::int64 lastHostSample() const noexcept { return hostPosition.load(); }

private:
    std::vector<float> left, right;
    std::atomic<bool> ready { false };
    std::atomic<bool> writing { false };
    std::atomic<double> rate { 0.0 };
    std::atomic<juce::int64> capacity { 0 };
    std::atomic<juce::int64> recorded { 0 };
    std::atomic<juce::uint64> skipped { 0 };
    std::atomic<double> tempo { 0.0 };
    std::atomic<juce::int64> hostPosition { -1 };
    juce::int64 writePos = 0; // audio thread, or prepare while no write runs

    JUCE_DECLARE_NON_COPYABLE (CaptureBuffer)
};
}
