#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace dorvel
{
// A stretch of the rack's dry input, taken out of the capture ring: stereo audio with
// the host transport at every point where it did not simply run on, so that an
// offline render can replay the same transport to the hosted plug-ins.
struct Clip
{
    // The transport from `start` until the next segment's start.
    struct Segment
    {
        juce::int64 start = 0;      // offset into the clip (inside the ring: an absolute write position)
        juce::int64 hostSample = -1; // the host's timeline position at `start`; -1 when unknown
        double bpm = 0.0;           // tempo at `start`; 0 when unknown
        juce::AudioPlayHead::PositionInfo position; // as the host reported it; empty when it gave none

        // The transport `offset` samples after `start` (negative offsets reach back):
        // the timeline and seconds advance, the musical position advances with the
        // tempo, the bar start follows the time signature; every other item is copied.
        juce::AudioPlayHead::PositionInfo positionAt (juce::int64 offset, double sampleRate) const;

        // The same transport re-based `offset` samples later (start 0).
        Segment shifted (juce::int64 offset, double sampleRate) const;

        // Bars and beats can be replayed: ppq and bar start present and finite, a
        // positive tempo, a whole time signature, and a finite time in seconds when
        // no timeline sample is known.
        bool hasMusicalPosition() const;
    };

    juce::AudioBuffer<float> audio; // two channels
    double sampleRate = 0.0;
    double bpm = 120.0;             // the last positive tempo the capture saw
    std::vector<Segment> segments;  // the first starts at 0; starts increase
};

// The ring of the rack's dry input: the last 30 seconds of music the host played, in
// stereo (a mono block fills both sides). A level gate opens a recording run at the
// first block of 0.001 RMS or more and closes it after 3 s of quiet; clips end at the
// last loud block, so trailing quiet is never handed out.
//
// Threads: `write` on the audio thread only: it never allocates, locks or waits, and
// drops the block while the ring is being prepared or read. `prepare` (any thread but
// the audio thread) and `take` (message thread) are serialised by a mutex of their
// own. `storedSeconds` and `ageMs` read atomics and may be one block stale.
class CaptureBuffer
{
public:
    static constexpr int seconds = 30;
    static constexpr int recordCapacity = 256;
    static constexpr double gate = 0.001;
    static constexpr double quietSeconds = 3.0;
    static constexpr int waitLimitMs = 200;

    CaptureBuffer() = default;

    // Sizes the ring for max(1, 30 x rate, rounded) samples and starts it empty; the
    // same rate again keeps the recording. A rate of 0 or less, or not a number,
    // leaves it unprepared, and so does a write in flight that does not end within
    // 200 ms. A ring that cannot be allocated throws std::bad_alloc and leaves it
    // unprepared with no rate and no length.
    void prepare (double sampleRate);

    // Audio thread. `position` may be null (no position).
    void write (const juce::AudioBuffer<float>& block, bool playing, double bpm, juce::int64 hostSample,
                const juce::AudioPlayHead::PositionInfo* position) noexcept;

    // Message thread. The last min(seconds, stored) seconds, ending at the end of the
    // last loud block, with their transport. False when nothing was copied (nothing
    // stored, seconds 0 or not finite, or a write that did not end within 200 ms).
    bool take (double seconds, Clip& out);

    // Seconds a take could return now, at most 30.
    double storedSeconds() const noexcept;

    // Milliseconds since the last stored block; 0 when none was stored.
    double ageMs() const noexcept;

    // Fills the clip's segments for the absolute stretch [from, to). The caller keeps
    // the writer out (take does).
    void collectSegments (juce::int64 from, juce::int64 to, Clip& clip) const;

    // Waits, in steps of 1 ms, until no write runs, for at most `ms` steps.
    bool waitForWriteToEnd (int ms) const noexcept;

    bool isPrepared() const noexcept { return prepared.load(); }
    double preparedRate() const noexcept { return sampleRate.load(); }
    juce::int64 ringSamples() const noexcept { return ringLength.load(); }

private:
    bool transportMoved (juce::int64 expected, juce::int64 hostSample, double bpm,
                         const juce::AudioPlayHead::PositionInfo& now) const noexcept;
    void store (const juce::AudioBuffer<float>& block, bool silent) noexcept;
    void prefetchNext (int frames) const noexcept;

    std::mutex readersLock;
    // `write` counts itself in and then reads `reading` and `prepared`; `take` and
    // `prepare` store those and then read the count. Each side stores before it
    // loads, so only sequentially consistent operations (the default order, kept on
    // purpose everywhere below) make sure at least one side sees the other.
    std::atomic<bool> reading { false };
    juce::AudioBuffer<float> ring;
    std::atomic<double> sampleRate { 0.0 };
    double lastTempo = 120.0;
    double gateRms = gate;
    std::atomic<bool> prepared { false };
    mutable std::atomic<int> writersInFlight { 0 };
    std::atomic<juce::int64> ringLength { 0 };
    std::atomic<juce::int64> written { 0 };
    std::atomic<juce::int64> lastLoudEnd { 0 };
    std::array<Clip::Segment, recordCapacity> records {};
    juce::int64 recordCount = 0;
    bool inRun = false;
    juce::int64 quietRun = 0;
    juce::int64 expectedHostSample = -1;
    double lastRecordTempo = 0.0;
    Clip::Segment previous;
    int previousLength = 0;
    std::atomic<juce::uint32> lastWriteMs { 0 };

    JUCE_DECLARE_NON_COPYABLE (CaptureBuffer)
};
}
