#include "analysis/CaptureBuffer.h"
#include "rack/Clock.h"
#include "tests/analysis/HostTransport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace dorvel
{
namespace
{
    using PositionInfo = juce::AudioPlayHead::PositionInfo;
    constexpr double rate = 48000.0;
    constexpr int blockLength = 512;

    // A block whose sample i on the left is `start + i` scaled into (0, 0.5], and
    // the negated value on the right, so a clip shows where each sample came from.
    float rampValue (juce::int64 t) { return (float) ((t % 8192) + 1) / 16384.0f; }

    juce::AudioBuffer<float> rampBlock (juce::int64 start, int length = blockLength)
    {
        juce::AudioBuffer<float> b (2, length);
        for (int i = 0; i < length; ++i)
        {
            b.setSample (0, i, rampValue (start + i));
            b.setSample (1, i, -rampValue (start + i));
        }
        return b;
    }

    juce::AudioBuffer<float> levelBlock (float level, int length = blockLength, int channels = 2)
    {
        juce::AudioBuffer<float> b (channels, length);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), level, length);
        return b;
    }

    PositionInfo hostAt (juce::int64 samples, double bpm = 120.0) { return testing::hostPosition (samples, bpm, rate); }

    struct Ring
    {
        Ring() { ring.prepare (rate); }

        void play (const juce::AudioBuffer<float>& block, juce::int64 hostSample, const PositionInfo* position,
                   double bpm = 120.0, bool playing = true)
        {
            ring.write (block, playing, bpm, hostSample, position);
        }

        // A loud block of the ramp at host sample `at`, with a full host position.
        void playAt (juce::int64 at, double bpm = 120.0)
        {
            const auto position = hostAt (at, bpm);
            play (rampBlock (at), at, &position, bpm);
        }

        Clip takeAll()
        {
            Clip clip;
            EXPECT_TRUE (ring.take (30.0, clip));
            return clip;
        }

        CaptureBuffer ring;
    };
}

TEST (CaptureBuffer, PreparationSizesKeepsAndEmptiesTheRing)
{
    CaptureBuffer ring;
    Clip clip;
    const auto loud = levelBlock (0.5f);

    for (const auto bad : { 0.0, -1.0, std::nan ("") })
    {
        ring.prepare (bad);
        EXPECT_FALSE (ring.isPrepared());
        ring.write (loud, true, 120.0, -1, nullptr);
        EXPECT_FALSE (ring.take (1.0, clip));
        EXPECT_EQ (ring.storedSeconds(), 0.0);
    }

    ring.prepare (rate);
    ASSERT_TRUE (ring.isPrepared());
    EXPECT_EQ (ring.ringSamples(), 1440000);
    ring.write (loud, true, 120.0, -1, nullptr);
    ring.prepare (rate); // same rate: the recording survives
    EXPECT_DOUBLE_EQ (ring.storedSeconds(), blockLength / rate);
    ring.prepare (44100.0);
    EXPECT_EQ (ring.ringSamples(), 1323000);
    EXPECT_EQ (ring.storedSeconds(), 0.0);
    EXPECT_FALSE (ring.take (1.0, clip));

    ring.prepare (0.01); // rounds to no samples: at least one
    EXPECT_EQ (ring.ringSamples(), 1);
}

TEST (CaptureBuffer, ARingThatCannotBeAllocatedLeavesNoRateOrLengthBehind)
{
    CaptureBuffer ring;
    ring.prepare (rate);
    EXPECT_THROW (ring.prepare (1.0e9), std::bad_alloc);
    EXPECT_FALSE (ring.isPrepared());
    EXPECT_EQ (ring.preparedRate(), 0.0);
    EXPECT_EQ (ring.ringSamples(), 0);

    // The old rate again sizes the ring anew rather than trusting a stale length.
    ring.prepare (rate);
    ASSERT_TRUE (ring.isPrepared());
    EXPECT_EQ (ring.ringSamples(), 1440000);
    ring.write (rampBlock (0), true, 120.0, 0, nullptr);
    Clip clip;
    ASSERT_TRUE (ring.take (1.0, clip));
    EXPECT_EQ (clip.audio.getSample (0, 511), rampValue (511));
}

TEST (CaptureBuffer, TheGateStoresMusicWithShortPausesAndEndsClipsAtTheLastLoudBlock)
{
    Ring r;
    const auto quiet = levelBlock (0.0009f); // just under 0.001 RMS
    const auto loud = levelBlock (0.001f);   // the gate itself opens

    r.play (quiet, -1, nullptr);
    EXPECT_EQ (r.ring.storedSeconds(), 0.0); // silence before the music is never stored
    r.play (loud, -1, nullptr);
    EXPECT_DOUBLE_EQ (r.ring.storedSeconds(), blockLength / rate);

    // 3 s of quiet including a block stays part of the run; the block past that ends it.
    const int quietBlocks = (int) (3.0 * rate) / blockLength; // 281 blocks, 143872 samples
    for (int i = 0; i < quietBlocks; ++i)
        r.play (quiet, -1, nullptr);
    r.play (rampBlock (0), -1, nullptr);
    EXPECT_DOUBLE_EQ (r.ring.storedSeconds(), (2.0 + quietBlocks) * blockLength / rate);

    for (int i = 0; i < quietBlocks + 1; ++i)
        r.play (quiet, -1, nullptr); // the last of these closes the run
    r.play (quiet, -1, nullptr);      // outside a run: not stored
    EXPECT_DOUBLE_EQ (r.ring.storedSeconds(), (2.0 + quietBlocks) * blockLength / rate);

    // The clip ends with the ramp block, not with the quiet stored after it.
    Clip clip;
    ASSERT_TRUE (r.ring.take (blockLength / rate, clip));
    ASSERT_EQ (clip.audio.getNumSamples(), blockLength);
    EXPECT_EQ (clip.audio.getSample (0, 0), rampValue (0));
    EXPECT_EQ (clip.audio.getSample (1, 511), -rampValue (511));
    EXPECT_EQ (clip.sampleRate, rate);

    // More than stored gives what is stored; nothing, or a count that is no number, gives nothing.
    ASSERT_TRUE (r.ring.take (100.0, clip));
    EXPECT_EQ (clip.audio.getNumSamples(), (2 + quietBlocks) * blockLength);
    EXPECT_FLOAT_EQ (clip.audio.getSample (0, 0), 0.001f);
    for (const auto none : { 0.0, -2.0, std::nan (""), HUGE_VAL })
        EXPECT_FALSE (r.ring.take (none, clip)) << none;
}

// The gate's decision is the exact one also where a quick estimate cannot tell:
// levels a float step either side of it, the two channels' mean, odd lengths.
TEST (CaptureBuffer, TheGateDecidesAtItsVeryEdgeAsTheExactSumDoes)
{
    const auto justUnder = std::nextafter (0.001f, 0.0f); // 0.00099999993 RMS
    const auto atGate = 0.001f;                           // 0.00100000005 RMS
    struct Case
    {
        float left, right;
        int length, channels;
        bool stored;
    };
    const Case cases[] {
        { justUnder, justUnder, blockLength, 2, false },
        { atGate, atGate, blockLength, 2, true },
        { justUnder, 0.0f, 77, 1, false },
        { atGate, 0.0f, 77, 1, true },
        // Only the mean of the two channels counts: sqrt ((a^2 + 0) / 2).
        { 0.0014142f, 0.0f, 333, 2, false },
        { 0.0014143f, 0.0f, 333, 2, true },
        { 0.0009f, 0.0011f, 100, 2, true },  // sqrt ((0.81 + 1.21) / 2) = 1.005 x 10^-3
        { 0.0009f, 0.001f, 100, 2, false },  // 0.951 x 10^-3
    };
    for (const auto& c : cases)
    {
        Ring r;
        auto block = levelBlock (c.left, c.length, c.channels);
        if (c.channels > 1)
            juce::FloatVectorOperations::fill (block.getWritePointer (1), c.right, c.length);
        r.play (block, -1, nullptr);
        EXPECT_EQ (r.ring.storedSeconds() > 0.0, c.stored) << c.left << " " << c.right << " " << c.length;
    }
}

TEST (CaptureBuffer, StoppingMonoBlocksClearedBlocksAndBlocksLongerThanTheRing)
{
    Ring r;
    r.play (levelBlock (0.5f, 100, 1), -1, nullptr);
    juce::AudioBuffer<float> cleared (2, 50);
    cleared.clear();
    r.play (cleared, -1, nullptr); // quiet inside the run: stored as zeros
    r.play (levelBlock (0.5f), -1, nullptr, 120.0, false); // stopped: dropped, and the run closes
    r.play (levelBlock (0.25f, 10), -1, nullptr);

    const auto clip = r.takeAll();
    ASSERT_EQ (clip.audio.getNumSamples(), 160);
    EXPECT_EQ (clip.audio.getSample (1, 0), 0.5f); // a mono block fills both sides
    EXPECT_EQ (clip.audio.getSample (0, 100), 0.0f);
    EXPECT_EQ (clip.audio.getSample (1, 159), 0.25f);
    EXPECT_EQ (clip.segments.size(), 2u); // stopping closed the run: a new record

    CaptureBuffer tiny;
    tiny.prepare (10.0); // a ring of 300 samples
    tiny.write (rampBlock (0, 700), true, 0.0, -1, nullptr);
    Clip all;
    ASSERT_TRUE (tiny.take (60.0, all));
    ASSERT_EQ (all.audio.getNumSamples(), 300);
    EXPECT_EQ (all.audio.getSample (0, 0), rampValue (400));
    EXPECT_EQ (all.bpm, 120.0); // no tempo seen yet
}

TEST (CaptureBuffer, TheRingWrapsAndKeepsTheNewestThirtySeconds)
{
    CaptureBuffer ring;
    ring.prepare (1000.0); // 30000 samples
    juce::int64 t = 0;
    for (; t < 31000; t += 250)
        ring.write (rampBlock (t, 250), true, 90.0, t, nullptr);
    EXPECT_DOUBLE_EQ (ring.storedSeconds(), 30.0);
    Clip clip;
    ASSERT_TRUE (ring.take (30.0, clip));
    ASSERT_EQ (clip.audio.getNumSamples(), 30000);
    for (int i = 0; i < 30000; i += 997)
        ASSERT_EQ (clip.audio.getSample (0, i), rampValue (1000 + i)) << i;
    ASSERT_EQ (clip.segments.size(), 1u);
    EXPECT_EQ (clip.segments[0].hostSample, 1000); // the run's record, moved on to the clip's start
    EXPECT_EQ (clip.bpm, 90.0);
}

// One table for the transport tests: the second block either runs on from the first
// (no new record) or moves by a given amount (a new record when past its tolerance).
TEST (CaptureBuffer, TransportRecordsAndTheirTolerances)
{
    struct Case
    {
        const char* name;
        std::function<void (juce::int64& hostSample, double& bpm, PositionInfo&)> change;
        bool record;
    };
    const double sample = 1.0 / rate;
    const double beatPerSample = 120.0 / 60.0 / rate;
    const Case cases[] = {
        { "runs on", [] (auto&, auto&, auto&) {}, false },
        { "jump of 1 sample", [] (auto& h, auto&, auto& p) { h += 1; p = hostAt (h); }, false },
        { "jump of 2 samples", [] (auto& h, auto&, auto& p) { h += 2; p = hostAt (h); }, true },
        { "tempo 1 % up", [] (auto&, auto& bpm, auto& p) { bpm = 121.19; p.setBpm (bpm); }, false },
        { "tempo past 1 %", [] (auto&, auto& bpm, auto& p) { bpm = 121.3; p.setBpm (bpm); }, true },
        { "tempo gone", [] (auto&, auto& bpm, auto& p) { bpm = 0.0; p.setBpm ({}); }, true },
        { "timeline gone", [] (auto& h, auto&, auto& p) { h = -1; p.setTimeInSamples ({}); }, true },
        { "samples 2 off", [] (auto&, auto&, auto& p) { p.setTimeInSamples (*p.getTimeInSamples() + 2); }, true },
        { "seconds 1 sample off", [=] (auto&, auto&, auto& p) { p.setTimeInSeconds (*p.getTimeInSeconds() + sample); }, false },
        { "seconds 3 samples off", [=] (auto&, auto&, auto& p) { p.setTimeInSeconds (*p.getTimeInSeconds() + 3 * sample); }, true },
        { "seconds gone", [] (auto&, auto&, auto& p) { p.setTimeInSeconds ({}); }, true },
        { "seconds not finite", [] (auto&, auto&, auto& p) { p.setTimeInSeconds (HUGE_VAL); }, true },
        { "ppq 1.5 samples off", [=] (auto&, auto&, auto& p) { p.setPpqPosition (*p.getPpqPosition() + 1.5 * beatPerSample); }, false },
        { "ppq 2.5 samples off", [=] (auto&, auto&, auto& p) { p.setPpqPosition (*p.getPpqPosition() + 2.5 * beatPerSample); }, true },
        { "ppq gone", [] (auto&, auto&, auto& p) { p.setPpqPosition ({}); }, true },
        { "bar start 1.5 samples off", [=] (auto&, auto&, auto& p) { p.setPpqPositionOfLastBarStart (*p.getPpqPositionOfLastBarStart() + 1.5 * beatPerSample); }, false },
        { "bar start moved", [] (auto&, auto&, auto& p) { p.setPpqPositionOfLastBarStart (*p.getPpqPositionOfLastBarStart() - 4.0); }, true },
        { "time signature 3/4", [] (auto&, auto&, auto& p) { p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 }); }, true },
        { "time signature gone", [] (auto&, auto&, auto& p) { p.setTimeSignature ({}); }, true },
    };

    for (const auto& c : cases)
    {
        Ring r;
        const juce::int64 start = 96000 + 100;
        r.playAt (start);
        auto hostSample = start + blockLength;
        auto bpm = 120.0;
        auto position = hostAt (hostSample);
        c.change (hostSample, bpm, position);
        r.play (rampBlock (start + blockLength), hostSample, &position, bpm);

        const auto clip = r.takeAll();
        ASSERT_EQ (clip.segments.size(), c.record ? 2u : 1u) << c.name;
        if (c.record)
        {
            EXPECT_EQ (clip.segments[1].start, blockLength) << c.name;
            EXPECT_EQ (clip.segments[1].hostSample, hostSample) << c.name;
            EXPECT_EQ (clip.segments[1].bpm, bpm) << c.name;
        }
    }
}

TEST (CaptureBuffer, SegmentsOfAClipStartAtItsFirstSample)
{
    Ring r;
    r.playAt (1000);
    r.playAt (1512);
    r.playAt (50000); // a loop jump: a record at write position 1024
    r.playAt (50512);

    // A clip from inside the first record: its transport moved on to the clip's start.
    Clip clip;
    ASSERT_TRUE (r.ring.take (1536 / rate, clip)); // [512, 2048)
    ASSERT_EQ (clip.segments.size(), 2u);
    EXPECT_EQ (clip.segments[0].start, 0);
    EXPECT_EQ (clip.segments[0].hostSample, 1512);
    EXPECT_EQ (*clip.segments[0].position.getTimeInSamples(), 1512);
    EXPECT_NEAR (*clip.segments[0].position.getPpqPosition(), 1512 / rate * 2.0, 1e-12);
    EXPECT_EQ (clip.segments[1].start, 512);
    EXPECT_EQ (clip.segments[1].hostSample, 50000);

    // A clip that starts exactly at the jump has it as its only segment.
    ASSERT_TRUE (r.ring.take (1024 / rate, clip));
    ASSERT_EQ (clip.segments.size(), 1u);
    EXPECT_EQ (clip.segments[0].hostSample, 50000);
}

TEST (CaptureBuffer, BeyondTheKeptRecordsTheOldestIsExtrapolatedBack)
{
    CaptureBuffer ring;
    ring.prepare (rate);
    // 300 blocks, each a jump: 300 records, of which the newest 256 are kept.
    for (int b = 0; b < 300; ++b)
    {
        const juce::int64 at = 1'000'000 + b * 10'000;
        const auto position = hostAt (at);
        ring.write (rampBlock (b * 64, 64), true, 120.0, at, &position);
    }
    Clip clip;
    ASSERT_TRUE (ring.take (30.0, clip));
    ASSERT_EQ (clip.segments.size(), 257u);
    // Record 44 (at write position 44 x 64) is the oldest kept; the clip starts 44 blocks before it.
    const juce::int64 oldestHost = 1'000'000 + 44 * 10'000;
    EXPECT_EQ (clip.segments[0].start, 0);
    EXPECT_EQ (clip.segments[0].hostSample, oldestHost - 44 * 64);
    EXPECT_NEAR (*clip.segments[0].position.getTimeInSeconds(), (oldestHost - 44 * 64) / rate, 1e-9);
    EXPECT_EQ (clip.segments[1].start, 44 * 64);
    EXPECT_EQ (clip.segments[1].hostSample, oldestHost);
    EXPECT_EQ (clip.segments.back().start, 299 * 64);
}

TEST (CaptureBuffer, AgeFollowsTheMillisecondCounterAcrossItsWrap)
{
    ScopedManualClock manual (0xFFFFFF00u);
    Ring r;
    EXPECT_EQ (r.ring.ageMs(), 0.0);
    r.play (levelBlock (0.5f), -1, nullptr);
    manual.advance (0x200); // the counter wraps
    EXPECT_EQ (r.ring.ageMs(), 512.0);
    r.play (levelBlock (0.5f), -1, nullptr, 120.0, false); // stopped: not stored, the age keeps counting
    manual.advance (10);
    EXPECT_EQ (r.ring.ageMs(), 522.0);
}

TEST (ClipSegment, PositionsRunOnFromTheSegment)
{
    Clip::Segment s;
    s.hostSample = 4800;
    s.bpm = 90.0;
    s.position = hostAt (4800, 120.0);
    s.position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    s.position.setPpqPositionOfLastBarStart (0.0);
    s.position.setIsLooping (true);

    const auto p = s.positionAt (48000, rate); // one second later: two beats at 120
    EXPECT_EQ (*p.getTimeInSamples(), 52800);
    EXPECT_DOUBLE_EQ (*p.getTimeInSeconds(), 1.1);
    EXPECT_DOUBLE_EQ (*p.getPpqPosition(), 2.2);
    EXPECT_DOUBLE_EQ (*p.getPpqPositionOfLastBarStart(), 0.0);
    EXPECT_TRUE (p.getIsLooping());
    const auto later = s.positionAt (96000, rate); // ppq 4.2: the second 3/4 bar began at 3
    EXPECT_DOUBLE_EQ (*later.getPpqPositionOfLastBarStart(), 3.0);
    const auto earlier = s.positionAt (-4800, rate);
    EXPECT_EQ (*earlier.getTimeInSamples(), 0);
    EXPECT_NEAR (*earlier.getPpqPosition(), 0.0, 1e-12);

    // Only a host sample and a tempo argument: the samples, seconds and tempo come from them.
    Clip::Segment bare;
    bare.hostSample = 100;
    bare.bpm = 100.0;
    const auto q = bare.positionAt (380, rate);
    EXPECT_EQ (*q.getTimeInSamples(), 480);
    EXPECT_DOUBLE_EQ (*q.getTimeInSeconds(), 0.01);
    EXPECT_EQ (*q.getBpm(), 100.0);
    EXPECT_FALSE (q.getPpqPosition().hasValue());

    const auto moved = s.shifted (48000, rate);
    EXPECT_EQ (moved.start, 0);
    EXPECT_EQ (moved.hostSample, 52800);
    EXPECT_EQ (moved.bpm, 90.0);
    EXPECT_EQ (Clip::Segment {}.shifted (10, rate).hostSample, -1);
}

TEST (ClipSegment, AMusicalPositionNeedsEveryItem)
{
    struct Case
    {
        const char* name;
        std::function<void (Clip::Segment&)> change;
        bool musical;
    };
    const Case cases[] = {
        { "whole", [] (auto&) {}, true },
        { "no ppq", [] (auto& s) { s.position.setPpqPosition ({}); }, false },
        { "no bar start", [] (auto& s) { s.position.setPpqPositionOfLastBarStart ({}); }, false },
        { "ppq not finite", [] (auto& s) { s.position.setPpqPosition (HUGE_VAL); }, false },
        { "no tempo", [] (auto& s) { s.position.setBpm ({}); }, false },
        { "tempo from the argument", [] (auto& s) { s.position.setBpm ({}); s.bpm = 100.0; }, true },
        { "no time signature", [] (auto& s) { s.position.setTimeSignature ({}); }, false },
        { "time signature 0/4", [] (auto& s) { s.position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 0, 4 }); }, false },
        { "no timeline, seconds", [] (auto& s) { s.position.setTimeInSamples ({}); s.hostSample = -1; }, true },
        { "no timeline, no seconds", [] (auto& s) { s.position.setTimeInSamples ({}); s.hostSample = -1; s.position.setTimeInSeconds ({}); }, false },
        { "host sample, no seconds", [] (auto& s) { s.position.setTimeInSamples ({}); s.position.setTimeInSeconds ({}); }, true },
    };
    for (const auto& c : cases)
    {
        Clip::Segment s;
        s.hostSample = 4800;
        s.position = hostAt (4800);
        c.change (s);
        EXPECT_EQ (s.hasMusicalPosition(), c.musical) << c.name;
    }
}
}
