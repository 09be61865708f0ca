#include "analysis/CaptureBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dorvel
{
namespace
{
    // Sample t of the writer's signal; exact in float, never below the gate.
    float signalAt (juce::int64 t) { return (float) ((t % 4096) + 64) / 8192.0f; }

    // A clip is whole when every segment's samples are the signal from the segment's
    // host sample on, on both sides: no sample from another block, run or rate.
    ::testing::AssertionResult whole (const Clip& clip)
    {
        const auto n = clip.audio.getNumSamples();
        if (clip.segments.empty() || clip.segments[0].start != 0)
            return ::testing::AssertionFailure() << "no first segment at 0";
        for (size_t s = 0; s < clip.segments.size(); ++s)
        {
            const auto& seg = clip.segments[s];
            const auto end = s + 1 < clip.segments.size() ? clip.segments[s + 1].start : (juce::int64) n;
            if (seg.hostSample < 0 || end <= seg.start || end > n)
                return ::testing::AssertionFailure() << "segment " << s << " is malformed";
            for (auto i = seg.start; i < end; ++i)
            {
                const auto want = signalAt (seg.hostSample + (i - seg.start));
                if (clip.audio.getSample (0, (int) i) != want || clip.audio.getSample (1, (int) i) != -want)
                    return ::testing::AssertionFailure() << "sample " << i << " of segment " << s << " is torn";
            }
        }
        return ::testing::AssertionSuccess();
    }
}

// The host's audio thread writes without pause while the message thread takes clips
// and prepares the ring again, now and then at another rate. The ring is small (a low
// rate), so a writer let in during a take would overwrite what the take copies.
TEST (CaptureBufferThreaded, AWriterAgainstTakesAndPreparationsNeverYieldsATornClip)
{
    CaptureBuffer ring;
    ring.prepare (2000.0);
    std::atomic<bool> stop { false };
    std::atomic<int> blocksWritten { 0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 256);
        juce::int64 t = 0;
        while (! stop.load())
        {
            for (int i = 0; i < 256; ++i)
            {
                block.setSample (0, i, signalAt (t + i));
                block.setSample (1, i, -signalAt (t + i));
            }
            juce::AudioPlayHead::PositionInfo position;
            position.setTimeInSamples (t);
            position.setBpm (120.0);
            ring.write (block, true, 120.0, t, &position);
            t += 256;
            blocksWritten.fetch_add (1);
            if (t % 4096 == 0)
                std::this_thread::yield();
        }
    });

    int takes = 0;
    for (int round = 0; round < 300; ++round)
    {
        // The writer gets 20 blocks between two reads, as a host's callbacks would.
        const auto target = blocksWritten.load() + 20;
        while (blocksWritten.load() < target)
            std::this_thread::yield();
        if (round % 50 == 49)
            ring.prepare (round % 100 == 49 ? 1000.0 : 2000.0);
        Clip clip;
        if (ring.take (round % 2 == 0 ? 30.0 : 0.5 + round % 7, clip))
        {
            ++takes;
            ASSERT_TRUE (whole (clip)) << "round " << round;
            EXPECT_GT (clip.sampleRate, 0.0);
        }
        EXPECT_GE (ring.storedSeconds(), 0.0);
        EXPECT_LE (ring.storedSeconds(), 30.0);
    }
    stop.store (true);
    audio.join();
    EXPECT_GT (takes, 250);
}
}
