#include "analysis/LevelWindow.h"
#include "tests/analysis/SignalSupport.h"

#include <gtest/gtest.h>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    std::vector<LevelFrame> framesOf (const LevelWindow& w, juce::uint32 generation, bool sameRestart = false)
    {
        std::vector<LevelFrame> out;
        w.copyFrames (out, generation, sameRestart, w.ringSize());
        return out;
    }
}

TEST (LevelWindow, SizesRingAndReadersAtFortyEightKilohertz)
{
    LevelWindow w;
    w.prepare (48000.0, 3.0);
    EXPECT_EQ (w.frameLength(), 4800);
    EXPECT_EQ (w.capacity(), 30);
    EXPECT_EQ (w.ringSize(), 50);

    const auto signal = sineSegments ({ { -20.0, 6.0 } });
    feed (signal, 512, [&] (const auto& b) { w.push (b, 1); });

    const auto all = framesOf (w, 1);
    ASSERT_EQ (all.size(), 50u);
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_EQ (all[i].index, all[i - 1].index + 1); // oldest first, consecutive
    EXPECT_EQ (all.back().index, 59);
    EXPECT_EQ (w.snapshot (1).frames, 30);
    EXPECT_EQ (w.samplesSinceRestart (1), 6 * 48000);

    // A stereo sine at -20 dBFS per channel: rms -23.01 dB, crest 3.01 dB, fully
    // correlated and with no side signal.
    const auto s = w.snapshot (1);
    EXPECT_NEAR (s.rmsDb, -20.0 - 3.0103, 0.01);
    EXPECT_NEAR (s.crestDb, 3.0103, 0.01);
    EXPECT_NEAR (s.correlation, 1.0, 1e-9);
    EXPECT_EQ (s.widthDb, -120.0);
}

TEST (LevelWindow, SummariesOfSilenceMonoAndOppositeChannels)
{
    LevelWindow w;
    w.prepare (48000.0, 1.0);
    feed (constant (2, 48000, 0.0f), 1000, [&] (const auto& b) { w.push (b, 3); });
    auto s = w.snapshot (3);
    EXPECT_EQ (s.frames, 10);
    EXPECT_EQ (s.rmsDb, -120.0);
    EXPECT_EQ (s.crestDb, 0.0);
    EXPECT_EQ (s.correlation, 1.0);
    EXPECT_EQ (s.widthDb, -120.0);

    // One channel is both L and R.
    feed (sineSegments ({ { -6.0, 1.0 } }, 440.0, 48000.0, 1), 480, [&] (const auto& b) { w.push (b, 4); });
    s = w.snapshot (4);
    EXPECT_NEAR (s.correlation, 1.0, 1e-9);
    EXPECT_EQ (s.widthDb, -120.0);

    // R = -L: all side, no mid.
    auto opposite = sineSegments ({ { -6.0, 1.0 } }, 440.0);
    juce::FloatVectorOperations::negate (opposite.getWritePointer (1), opposite.getReadPointer (1),
                                         opposite.getNumSamples());
    feed (opposite, 480, [&] (const auto& b) { w.push (b, 5); });
    s = w.snapshot (5);
    EXPECT_NEAR (s.correlation, -1.0, 1e-9);
    EXPECT_EQ (s.widthDb, 120.0);

    EXPECT_EQ (LevelWindow::summarize ({}).frames, 0);
    EXPECT_EQ (LevelFrame().rmsDb(), -120.0);
}

TEST (LevelWindow, FrameLengthRoundsHalvesUpAndTenthsFollowTheGrid)
{
    // 1005 Hz gives 100.5 samples per frame: 101, not the even 100. The tenths then
    // start at ceil(101 k / 10): 11 samples in the first, 10 in each other.
    LevelWindow w;
    w.prepare (1005.0, 1.0);
    ASSERT_EQ (w.frameLength(), 101);
    w.push (constant (1, 101, 1.0f), 1);
    const auto frames = framesOf (w, 1);
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].subEnergy[0], 11.0f);
    for (int k = 1; k < 10; ++k)
        EXPECT_EQ (frames[0].subEnergy[k], 10.0f) << k;
    EXPECT_EQ (frames[0].samples, 101);
    EXPECT_EQ (frames[0].channels, 1);

    LevelWindow fallback;
    fallback.prepare (std::nan (""), -1.0);
    EXPECT_EQ (fallback.frameLength(), 4410);
    EXPECT_EQ (fallback.capacity(), 1);
}

TEST (LevelWindow, OffsetShiftsTheGridAndAChangeAbandonsTheFrame)
{
    LevelWindow w;
    w.setOffset (1000);
    w.prepare (48000.0, 3.0);

    // An impulse at sample 1000 of the generation opens frame 0; what comes before
    // belongs to no frame.
    auto block = constant (2, 5800, 0.0f);
    block.setSample (0, 999, 0.5f);
    block.setSample (0, 1000, 1.0f);
    w.push (block, 1);
    auto frames = framesOf (w, 1);
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].index, 0);
    EXPECT_EQ (frames[0].peak, 1.0f);
    EXPECT_EQ (frames[0].energy, 1.0); // the sample at 999 lies before the grid
    EXPECT_EQ (frames[0].restart, 0);

    // Part way into frame 1 the offset moves to 500: that frame is lost, and the
    // next one starts where position - 500 is next a multiple of 4800 (10100).
    w.push (constant (2, 2200, 0.1f), 1); // position 8000, frame 1 half summed
    w.setOffset (500);
    w.push (constant (2, 2100, 0.1f), 1); // skipped up to the new boundary
    EXPECT_EQ (w.publishedRestart(), 1);
    EXPECT_TRUE (framesOf (w, 1, true).empty());
    w.push (constant (2, 4800, 0.1f), 1);
    frames = framesOf (w, 1, true);
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].index, 2);
    EXPECT_EQ (frames[0].restart, 1);
    EXPECT_EQ (frames[0].samples, 4800);
    EXPECT_EQ (framesOf (w, 1, false).size(), 2u); // the old restart's frame is still there
}

TEST (LevelWindow, BusyRingDropsOneFrameAndOtherGenerationsSeeNothing)
{
    LevelWindow w;
    w.prepare (48000.0, 3.0);
    {
        const juce::SpinLock::ScopedLockType held (w.ringLock());
        w.push (constant (2, 4800, 0.5f), 7);
    }
    EXPECT_EQ (w.droppedFrames(), 1);
    w.push (constant (2, 4800, 0.5f), 7);
    const auto frames = framesOf (w, 7);
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].index, 1);

    EXPECT_TRUE (framesOf (w, 6).empty());
    EXPECT_EQ (w.samplesSinceRestart (6), 0);
    EXPECT_EQ (w.samplesSinceRestart (7), 9600);

    // A new generation restarts the grid; the old frames are not mixed in.
    w.push (constant (2, 4800, 0.25f), 8);
    EXPECT_TRUE (framesOf (w, 7).empty());
    ASSERT_EQ (framesOf (w, 8).size(), 1u);
    EXPECT_EQ (framesOf (w, 8)[0].index, 0);

    w.release();
    EXPECT_EQ (w.ringSize(), 0);
    w.push (constant (2, 4800, 0.25f), 8); // unprepared: ignored
    EXPECT_TRUE (framesOf (w, 8).empty());
}
}
