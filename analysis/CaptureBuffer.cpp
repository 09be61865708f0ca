/*
 * Keeps the latest stretch of played music in a two-channel ring and hands out its end as a clip,
 * together with the host transport that belongs to it. write stores blocks and adds a record
 * wherever the transport does not run on as predicted; take copies the audio up to the last loud
 * block and turns the records into the clip's segments. Positions are frame counts since the ring
 * was prepared, and the place in the ring is that count modulo its length. prepare and take share
 * a mutex, while write never waits: it gives up its block when either of them is at work.
 */
#include "analysis/CaptureBuffer.h"

#include "rack/BlockScan.h"
#include "rack/Clock.h"

#include <cmath>
#include <limits>
#include <new>

namespace dorvel
{
namespace
{
    using PositionInfo = juce::AudioPlayHead::PositionInfo;

    const PositionInfo noPosition {};

    // Counts a call in for as long as it runs.
    struct InFlight
    {
        explicit InFlight (std::atomic<int>& c) : count (c) { count.fetch_add (1); }
        ~InFlight() { count.fetch_sub (1); }
        std::atomic<int>& count;
    };

    // Clears a flag on every way out.
    struct ClearOnExit
    {
        std::atomic<bool>& flag;
        ~ClearOnExit() { flag.store (false); }
    };

    template <typename T>
    bool presenceDiffers (const juce::Optional<T>& a, const juce::Optional<T>& b) noexcept
    {
        return a.hasValue() != b.hasValue();
    }

    // Two musical positions (in quarter notes) disagree: one is missing, either is not
    // finite, or they lie further apart than the tolerance.
    bool beatsDiffer (const juce::Optional<double>& now, const juce::Optional<double>& predicted,
                      double tolerance) noexcept
    {
        if (presenceDiffers (now, predicted))
            return true;
        // Both are missing here, which counts as agreement.
        if (! now.hasValue())
            return false;
        return ! std::isfinite (*now) || ! std::isfinite (*predicted) || std::abs (*now - *predicted) > tolerance;
    }

    // Whether the mean square of the first two channels reaches `level` squared,
    // exactly as the sum of the squares in double precision decides it. A block
    // takes this test every time the host plays, and a sum that waits on each
    // addition costs over a microsecond: the quick single-precision sum decides
    // whenever it lies clearly (0.1 %) away from the gate, far beyond its error for
    // blocks of up to 32768 samples a channel, and the exact sum decides the rest.
    bool reachesLevel (const juce::AudioBuffer<float>& block, double level) noexcept
    {
        // A mono block's one channel counts for both.
        const juce::AudioBuffer<float> firstTwo (const_cast<float* const*> (block.getArrayOfReadPointers()),
                                                 juce::jmin (block.getNumChannels(), 2), block.getNumSamples());
        // The caller has already turned away blocks without channels or samples, so this is never
        // zero.
        const auto values = (double) firstTwo.getNumChannels() * firstTwo.getNumSamples();
        const auto gate = level * level;
        if (values <= 65536.0)
        {
            // For a level of 0.01 the gate is 0.0001: a mean square of at least 0.0001001 is loud,
            // one of at most 0.0000999 is not, and what lies between goes to the exact sum. A NaN
            // passes neither test, nor the final one, so such a block counts as quiet.
            const auto quick = (double) blockscan::quickSumSquares (firstTwo) / values;
            if (quick >= gate * 1.001)
                return true;
            if (quick <= gate * 0.999)
                return false;
        }
        double sum = 0.0;
        float peak = 0.0f;
        blockscan::squaresAndPeak (firstTwo, sum, peak);
        return std::sqrt (sum / values) >= level;
    }
}

//==============================================================================
PositionInfo Clip::Segment::positionAt (juce::int64 offset, double sampleRate) const
{
    // The sample position and the tempo are also kept beside the position, and they fill in for a
    // host that left them out. The offset may be negative, which collectSegments uses to reach
    // back before a record.
    auto p = position;
    if (! p.getTimeInSamples().hasValue() && hostSample >= 0)
        p.setTimeInSamples (hostSample);
    if (! p.getBpm().hasValue() && bpm > 0.0)
        p.setBpm (bpm);

    // At 48000 Hz an offset of 24000 is half a second, which at 120 beats per minute moves the
    // musical position on by one quarter note.
    const auto d = sampleRate > 0.0 ? (double) offset / sampleRate : 0.0;
    if (const auto samples = p.getTimeInSamples())
        p.setTimeInSamples (*samples + offset);

    // The host's own seconds are preferred, since they need not start at sample zero. The other
    // branch adds no offset, because the sample position it divides has already been moved.
    if (const auto ownSeconds = position.getTimeInSeconds())
        p.setTimeInSeconds (*ownSeconds + d);
    else if (sampleRate > 0.0 && p.getTimeInSamples().hasValue())
        p.setTimeInSeconds ((double) *p.getTimeInSamples() / sampleRate);

    const auto ownPpq = position.getPpqPosition();
    const auto tempo = p.getBpm();
    if (ownPpq.hasValue() && tempo.hasValue())
    {
        const auto ppq = *ownPpq + d * *tempo / 60.0;
        p.setPpqPosition (ppq);
        const auto ownBar = position.getPpqPositionOfLastBarStart();
        const auto signature = position.getTimeSignature();
        if (ownBar.hasValue() && signature.hasValue() && signature->numerator > 0 && signature->denominator > 0)
        {
            // In quarter notes: a 6/8 bar has 6 * 4 / 8 = 3. With a bar start at 0 and a position
            // of 7.5, two whole bars have passed and the last bar starts at 6. The small addition
            // keeps a position that rounding left just short of a bar line from falling into the
            // bar before.
            const auto bar = signature->numerator * 4.0 / signature->denominator;
            p.setPpqPositionOfLastBarStart (std::floor ((ppq - *ownBar + 1e-10) / bar) * bar + *ownBar);
        }
    }
    return p;
}

// The result always starts at 0, as the first segment of a clip must. A host sample of -1 means
// that the timeline is unknown.
Clip::Segment Clip::Segment::shifted (juce::int64 offset, double sampleRate) const
{
    Segment s;
    s.start = 0;
    s.position = positionAt (offset, sampleRate);
    s.hostSample = s.position.getTimeInSamples().orFallback (-1);
    s.bpm = bpm;
    return s;
}

// True only if the beat, the bar start, a place on the timeline, a tempo and a time signature are
// all usable. The place may be given in samples or in seconds.
bool Clip::Segment::hasMusicalPosition() const
{
    const auto ppq = position.getPpqPosition();
    const auto bar = position.getPpqPositionOfLastBarStart();
    if (! ppq.hasValue() || ! bar.hasValue() || ! std::isfinite (*ppq) || ! std::isfinite (*bar))
        return false;

    const auto knowsTimeline = position.getTimeInSamples().hasValue() || hostSample >= 0;
    if (! knowsTimeline)
    {
        const auto secondsNow = position.getTimeInSeconds();
        if (! secondsNow.hasValue() || ! std::isfinite (*secondsNow))
            return false;
    }

    const auto tempo = position.getBpm().orFallback (bpm);
    // Written as a negation so that a NaN tempo is refused too.
    if (! (tempo > 0.0) || ! std::isfinite (tempo))
        return false;
    const auto signature = position.getTimeSignature();
    return signature.hasValue() && signature->numerator > 0 && signature->denominator > 0;
}

//==============================================================================
bool CaptureBuffer::waitForWriteToEnd (int ms) const noexcept
{
    // Counted steps rather than a clock: a test's stopped clock cannot make it wait for ever.
    for (int step = 0; step < ms; ++step)
    {
        if (writersInFlight.load() == 0)
            return true;
        juce::Thread::sleep (1);
    }
    // Looks once more after the last sleep, and gives a limit of 0 its single look.
    return writersInFlight.load() == 0;
}

// An unusable rate only switches writing off. The ring and its rate stay, so a return to the same
// rate brings back the audio captured before.
void CaptureBuffer::prepare (double rate)
{
    const std::lock_guard<std::mutex> lock (readersLock);
    if (! (rate > 0.0) || ! std::isfinite (rate))
    {
        prepared.store (false);
        return;
    }
    // Hosts may prepare repeatedly at one rate; the captured audio survives that.
    if (rate == sampleRate.load() && ringLength.load() >= 1)
    {
        prepared.store (true);
        return;
    }

    // Cleared before the count is read, while write counts itself in before it reads the flag.
    // Either the wait sees the write or the write sees the flag, so the ring is not resized under
    // a running write.
    prepared.exchange (false);
    if (! waitForWriteToEnd (waitLimitMs))
        return; // a write still runs: stay unprepared, a later prepare tries again

    const auto length = std::max (1.0, std::round (seconds * rate));
    // No rate and no length until the ring is really there, so that a later prepare
    // at this rate cannot take a failed ring for a sized one.
    sampleRate.store (0.0);
    ringLength.store (0);
    // Checked while still a double, because converting a value that does not fit an int is
    // undefined.
    if (length > (double) std::numeric_limits<int>::max())
        throw std::bad_alloc(); // more than one channel of the ring can index
    const auto frames = (int) length;
    // A ring that already has the right size is kept, which avoids allocating again.
    if (ring.getNumChannels() != 2 || ring.getNumSamples() != frames)
        ring.setSize (2, frames, false, true, false); // may throw std::bad_alloc
    ring.clear();

    ringLength.store (frames);
    written.store (0);
    lastLoudEnd.store (0);
    recordCount = 0;
    inRun = false;
    quietRun = 0;
    expectedHostSample = -1;
    lastRecordTempo = 0.0;
    previous = Clip::Segment {};
    previousLength = 0;
    lastWriteMs.store (0);
    sampleRate.store (rate);
    gateRms = gate;
    // Raised last, so a write that gets past the flag finds the ring, the counters and the gate
    // all set.
    prepared.store (true);
}

//==============================================================================
bool CaptureBuffer::transportMoved (juce::int64 expected, juce::int64 hostSample, double bpm,
                                    const PositionInfo& now) const noexcept
{
    const auto rate = sampleRate.load();

    // A block of 512 frames at sample 1000 leads to 1512. Finding 1513 is accepted as rounding,
    // while 1514 is a jump. Negative values mean unknown and are dealt with below.
    if (expected >= 0 && hostSample >= 0 && std::abs (expected - hostSample) >= 2)
        return true; // a jump
    // Compared with the tempo of the last record, not of the last block, so a slow drift adds up:
    // from 120 a new record starts once the tempo is more than 1.2 away.
    if (bpm > 0.0 ? (lastRecordTempo <= 0.0 || std::abs (bpm - lastRecordTempo) > 0.01 * lastRecordTempo)
                  : lastRecordTempo > 0.0)
        return true; // a tempo change, or the tempo went away
    if ((hostSample < 0) != (expected < 0))
        return true; // the timeline became known or unknown

    // Where this block should begin if the transport simply ran on from the previous one.
    const auto predicted = previous.positionAt (previousLength, rate);
    const auto& before = previous.position;

    const auto nowSamples = now.getTimeInSamples();
    const auto predictedSamples = predicted.getTimeInSamples();
    // Presence is compared with what the host reported last time, not with the prediction, because
    // positionAt fills in a time that the host may not have given.
    if (presenceDiffers (nowSamples, before.getTimeInSamples()))
        return true;
    if (nowSamples.hasValue() && (! predictedSamples.hasValue() || std::abs (*nowSamples - *predictedSamples) > 1))
        return true;

    const auto nowSeconds = now.getTimeInSeconds();
    const auto beforeSeconds = before.getTimeInSeconds();
    if (nowSeconds.hasValue() && beforeSeconds.hasValue())
    {
        const auto predictedSeconds = predicted.getTimeInSeconds();
        // Two samples' worth of time, about 42 microseconds at 48000 Hz.
        const auto tolerance = rate > 0.0 ? 2.0 / rate : 1e-7;
        if (! predictedSeconds.hasValue() || ! std::isfinite (*nowSeconds) || ! std::isfinite (*predictedSeconds)
            || std::abs (*nowSeconds - *predictedSeconds) > tolerance)
            return true;
    }
    else if (presenceDiffers (nowSeconds, beforeSeconds))
    {
        return true;
    }

    // Two samples' worth of beats at the tempo in force.
    const auto t = now.getBpm().orFallback (bpm > 0.0 ? bpm : 120.0);
    // At 120 beats per minute and 48000 Hz this is about 0.000083 quarter notes. The lower bound
    // leaves room for rounding at very slow tempos.
    const auto beatTolerance = std::isfinite (t) && rate > 0.0 ? std::max (1e-7, 2.0 * std::abs (t) / 60.0 / rate) : 1e-7;
    if (beatsDiffer (now.getPpqPosition(), predicted.getPpqPosition(), beatTolerance))
        return true;
    if (beatsDiffer (now.getPpqPositionOfLastBarStart(), predicted.getPpqPositionOfLastBarStart(), beatTolerance))
        return true;

    const auto nowSignature = now.getTimeSignature();
    const auto predictedSignature = predicted.getTimeSignature();
    if (presenceDiffers (nowSignature, predictedSignature))
        return true;
    return nowSignature.hasValue() && *nowSignature != *predictedSignature;
}

void CaptureBuffer::write (const juce::AudioBuffer<float>& block, bool playing, double bpm, juce::int64 hostSample,
                           const PositionInfo* position) noexcept
{
    // Must come before the flags are read: prepare and take change their flag first and then look
    // at this count.
    const InFlight inFlight (writersInFlight);
    if (! prepared.load())
        return;
    // The skipped block leaves a gap, so ending the run makes the next stored block begin a new
    // record.
    if (reading.load() || ! playing)
    {
        inRun = false;
        return;
    }
    const auto channels = block.getNumChannels();
    const auto length = block.getNumSamples();
    if (channels <= 0 || length <= 0)
        return;

    // Saved before it is replaced. The expectation also moves on for blocks that are then not
    // stored.
    const auto expected = expectedHostSample;
    expectedHostSample = hostSample >= 0 ? hostSample + length : -1;

    const auto loud = ! block.hasBeenCleared() && reachesLevel (block, gateRms);
    const auto rate = sampleRate.load();

    if (! loud)
    {
        if (! inRun)
            return; // silence before the music is never stored
        // Short pauses within the music are stored so that its timing is kept. The block that
        // takes the pause past quietSeconds is dropped and ends the run, and lastLoudEnd keeps the
        // stored quiet tail out of clips.
        quietRun += length;
        if ((double) quietRun > quietSeconds * rate)
        {
            inRun = false;
            return;
        }
    }
    else
    {
        quietRun = 0;
    }

    const auto& now = position != nullptr ? *position : noPosition;
    // The previous block is consulted only within a run; after a gap it says nothing about this
    // one.
    if (! inRun || transportMoved (expected, hostSample, bpm, now))
    {
        // The records form a ring of their own: recordCount keeps rising, and the oldest record is
        // overwritten once the capacity is reached.
        auto& record = records[(size_t) (recordCount % recordCapacity)];
        // Taken before the block is stored, so it is the position of the block's first frame.
        record.start = written.load();
        record.hostSample = hostSample;
        record.bpm = bpm > 0.0 ? bpm : 0.0;
        record.position = now;
        ++recordCount;
        lastRecordTempo = record.bpm;
    }

    inRun = true;
    previous.start = 0;
    previous.hostSample = hostSample;
    previous.bpm = bpm;
    previous.position = now;
    previousLength = length;

    store (block, block.hasBeenCleared());
    // Read after storing, so it marks the end of this block.
    if (loud)
        lastLoudEnd.store (written.load());
    // 0 means "never stored": a block stored just as the counter reads 0 counts as 1 ms later.
    lastWriteMs.store (std::max (clock::millisecondCounter(), (juce::uint32) 1));
    if (bpm > 0.0)
        lastTempo = bpm;
}

void CaptureBuffer::store (const juce::AudioBuffer<float>& block, bool silent) noexcept
{
    const auto size = ringLength.load();
    const auto length = block.getNumSamples();
    // With a ring of 1000 and 2900 frames written, a block of 256 starts at 900: 100 frames fill
    // the end and 156 go to the start.
    const auto n = (int) std::min ((juce::int64) length, size);
    const auto skip = length - n; // a block longer than the ring keeps its end
    const auto at = (int) (written.load() % size);
    const auto first = std::min (n, (int) (size - at));
    const auto second = n - first;

    if (silent)
    {
        // If the whole ring is known to be silent there is nothing to clear, and asking for a
        // write pointer would lose that knowledge, which take also uses.
        if (! ring.hasBeenCleared())
            for (int ch = 0; ch < 2; ++ch)
            {
                juce::FloatVectorOperations::clear (ring.getWritePointer (ch, at), first);
                if (second > 0)
                    juce::FloatVectorOperations::clear (ring.getWritePointer (ch, 0), second);
            }
    }
    else
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            // A mono block is copied to both channels of the ring; channels beyond the second are
            // left out.
            const auto* x = block.getReadPointer (ch < block.getNumChannels() ? ch : 0) + skip;
            juce::FloatVectorOperations::copy (ring.getWritePointer (ch, at), x, first);
            if (second > 0)
                juce::FloatVectorOperations::copy (ring.getWritePointer (ch, 0), x + first, second);
        }
    }
    // Moved on only after the samples are in place.
    written.store (written.load() + n);
    prefetchNext (n);
}

void CaptureBuffer::prefetchNext (int frames) const noexcept
{
    // The ring was last written 30 seconds ago, so the next block's stretch has
    // long left the caches, and copying into it would wait on memory for every
    // line. Fetching those lines now lets them arrive while the host does
    // everything else until that block.
    constexpr int floatsPerLine = 64 / (int) sizeof (float);
    const auto size = ringLength.load();
    if (size <= 0)
        return;
    // Assumes that the next block is as long as this one; a wrong guess costs only speed.
    const auto count = (int) std::min ((juce::int64) frames, size);
    const auto at = (int) (written.load() % size);
    const auto first = (int) std::min ((juce::int64) count, size - at);
    for (int ch = 0; ch < 2; ++ch)
    {
        // A read pointer, although the lines are fetched for writing, because a write pointer
        // would mark the ring as no longer cleared.
        const auto* data = ring.getReadPointer (ch);
        for (int i = 0; i < first; i += floatsPerLine)
            __builtin_prefetch (data + at + i, 1);
        for (int i = 0; i < count - first; i += floatsPerLine)
            __builtin_prefetch (data + i, 1);
    }
}

//==============================================================================
bool CaptureBuffer::take (double secondsWanted, Clip& out)
{
    const std::lock_guard<std::mutex> lock (readersLock);
    const auto rate = sampleRate.load();
    const auto size = ringLength.load();
    if (rate <= 0.0 || size <= 0 || ! prepared.load())
        return false;

    // Set before waiting, so a write that starts later turns back and the count can reach zero.
    // The guard below clears it even if sizing the clip throws.
    reading.store (true);
    const ClearOnExit clearReading { reading };
    if (! waitForWriteToEnd (waitLimitMs))
        return false;

    const auto end = lastLoudEnd.load();
    // The oldest frame still kept is the written count less the ring's length. With a ring of
    // 1000, 2900 frames written and the last loud block ending at 2700, frames 1900 to 2700
    // remain, which is 800.
    const auto available = std::max ((juce::int64) 0, end - std::max ((juce::int64) 0, written.load() - size));
    const auto wanted = std::isfinite (secondsWanted) ? std::max (secondsWanted, 0.0) * rate : 0.0;
    // The comparison is made in double before rounding, so an enormous request cannot overflow the
    // integer. One that is not finite counts as 0 and yields no clip.
    const auto count = wanted >= (double) available ? available : (juce::int64) std::llround (wanted);
    if (count <= 0)
        return false;

    const auto from = end - count;
    out.audio.setSize (2, (int) count, false, false, false);
    if (ring.hasBeenCleared())
    {
        out.audio.clear();
    }
    else
    {
        const auto at = (int) (from % size);
        const auto first = (int) std::min (count, size - at);
        const auto second = (int) count - first;
        for (int ch = 0; ch < 2; ++ch)
        {
            out.audio.copyFrom (ch, 0, ring, ch, at, first);
            if (second > 0)
                out.audio.copyFrom (ch, first, ring, ch, 0, second);
        }
    }
    out.sampleRate = rate;
    out.bpm = lastTempo;
    // Needs the clip's sample rate, so it has to follow the assignment above.
    collectSegments (from, end, out);
    return true;
}

// Records lie in order of their start, so the last one at or before the clip's start describes how
// the clip begins. For frames 1000 to 5000 and records at 0, 800, 3000 and 6000, the first segment
// is the one from 800 moved on by 200, the one from 3000 is placed at 2000, and the one from 6000
// is left out.
void CaptureBuffer::collectSegments (juce::int64 from, juce::int64 to, Clip& clip) const
{
    clip.segments.clear();
    Clip::Segment first;
    bool startFound = false;

    const auto oldest = std::max ((juce::int64) 0, recordCount - recordCapacity);
    for (auto i = oldest; i < recordCount; ++i)
    {
        const auto& record = records[(size_t) (i % recordCapacity)];
        if (record.start >= to)
            continue;
        if (record.start <= from)
        {
            first = record.shifted (from - record.start, clip.sampleRate);
            startFound = true;
            continue;
        }
        auto inside = record;
        inside.start = record.start - from;
        clip.segments.push_back (inside);
    }

    // Happens when the record that covered the clip's start has been overwritten. The offset is
    // then negative.
    if (! startFound && recordCount > oldest)
    {
        // The transport of the oldest kept record, extrapolated back to the clip's start.
        const auto& record = records[(size_t) (oldest % recordCapacity)];
        if (record.start < to)
            first = record.shifted (from - record.start, clip.sampleRate);
    }
    // Inserted in every case, so a clip has at least one segment and its first starts at 0; with
    // no usable record that segment is empty of transport data.
    clip.segments.insert (clip.segments.begin(), first);
}

//==============================================================================
double CaptureBuffer::storedSeconds() const noexcept
{
    // Counts as take does, but without stopping write, so the atomics may come from either side of
    // a block being stored. The lower limit of 0 keeps such a mix from giving a negative length.
    const auto rate = sampleRate.load();
    if (! prepared.load() || rate <= 0.0)
        return 0.0;
    const auto end = lastLoudEnd.load();
    const auto oldest = std::max ((juce::int64) 0, written.load() - ringLength.load());
    return std::min ((double) seconds, (double) std::max ((juce::int64) 0, end - oldest) / rate);
}

// Returns 0 both when nothing has been stored since the ring was prepared and when a block was
// stored within the current millisecond; storedSeconds tells the two apart.
double CaptureBuffer::ageMs() const noexcept
{
    const auto last = lastWriteMs.load();
    if (last == 0)
        return 0.0;
    return (double) clock::elapsed (clock::millisecondCounter(), last);
}
}
