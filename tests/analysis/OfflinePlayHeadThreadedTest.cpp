/*
 * Lets one thread call getPosition without pause while the test thread moves the same head back
 * and forth between a 7/8 clip segment and the synthetic 4/4 transport. A reader must get one
 * transport or the other, and no mixture of both.
 */
#include "analysis/OfflinePlayHead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dorvel
{
// Hosted plug-ins may ask for the position from a thread of their own while the
// render moves the play head between synthetic and replayed transports.
TEST (OfflinePlayHeadThreaded, ReadersOnOtherThreadsSeeWholeValues)
{
    Clip clip;
    clip.sampleRate = 48000.0;
    Clip::Segment segment;
    segment.hostSample = 1000;
    segment.bpm = 100.0;
    segment.position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 7, 8 });
    segment.position.setPpqPosition (2.0);
    segment.position.setPpqPositionOfLastBarStart (0.0);
    clip.segments = { segment };

    OfflinePlayHead head;
    head.configure (120.0, 48000.0);
    std::atomic<bool> stop { false };
    std::atomic<int> reads { 0 };

    std::thread plugin ([&]
    {
        while (! stop.load())
        {
            const auto p = head.getPosition();
            ASSERT_TRUE (p.hasValue());
            const auto samples = p->getTimeInSamples().orFallback (0);
            ASSERT_GE (samples, 0);
            // Moves stay below 1'000'000 and the segment adds 1000, so an intact value is well
            // under this limit.
            ASSERT_LT (samples, 2'000'000);
            if (const auto sig = p->getTimeSignature())
            {
                ASSERT_TRUE ((sig->numerator == 4 && sig->denominator == 4) || (sig->numerator == 7 && sig->denominator == 8));
            }
            reads.fetch_add (1);
        }
    });

    // Makes at least 391 moves, and goes on until the reader has had 1000 turns, so a thread that
    // starts late still overlaps with the moves.
    for (juce::int64 s = 0; s < 200'000 || reads.load() < 1000; s += 512)
    {
        if ((s / 512) % 2 == 0)
            head.moveTo (clip, s % 1'000'000, true);
        else
            head.moveTo (s % 1'000'000, false);
    }
    // The reader leaves its loop only on this flag, so it has to be set before the join.
    stop.store (true);
    plugin.join();
    EXPECT_GE (reads.load(), 1000);
}
}
