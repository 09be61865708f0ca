/*
 * Checks a delay line kept in a ring buffer whose size is a power of two. prepare() sets width,
 * delay and size; after that each block is written first and then read back in place, delayed.
 * Input blocks are counting ramps, so a wrong position shows up as a wrong number.
 */
#include "rack/DryDelay.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
    // A block whose samples count up from `start` (channel 1 negated).
    juce::AudioBuffer<float> ramp (int channels, int samples, int start)
    {
        juce::AudioBuffer<float> b (channels, samples);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
                b.setSample (ch, i, (float) (start + i) * (ch == 0 ? 1.0f : -1.0f));
        return b;
    }
}

TEST (DryDelay, SizesAreThePowerOfTwoAboveDelayPlusBlock)
{
    // Delay plus block is rounded up: 256 + 512 = 768 gives 1024, while exactly 512 stays 512.
    // Zero channels and a negative delay are raised to 1 and 0, and the smallest size is 2.
    struct Case
    {
        int channels, delay, block, size, width, delayAfter;
    };
    for (auto c : { Case { 2, 256, 512, 1024, 2, 256 }, Case { 2, 0, 512, 512, 2, 0 }, Case { 0, -5, 0, 2, 1, 0 },
                    Case { 1, 257, 256, 1024, 1, 257 } })
    {
        DryDelay line;
        line.prepare (c.channels, c.delay, c.block);
        EXPECT_EQ (line.size(), c.size) << c.delay << "/" << c.block;
        // For a power of two, size - 1 has all lower bits set, so masking a position wraps it.
        EXPECT_EQ (line.getMask(), c.size - 1);
        EXPECT_EQ (line.numChannels(), c.width);
        EXPECT_EQ (line.delay(), c.delayAfter);
    }

    DryDelay none;
    EXPECT_FALSE (none.hasStorage());
    EXPECT_FALSE (none.canHold (1));
}

TEST (DryDelay, ReadsTheInputOfDelaySamplesAgoAfterSilence)
{
    DryDelay line;
    line.prepare (2, 256, 512);
    // Four blocks make 2048 samples in a ring of 1024, so the positions wrap. As the delay is
    // shorter than the block, half of each output comes from the block just written.
    for (int b = 0; b < 4; ++b)
    {
        auto block = ramp (2, 512, 1 + b * 512);
        ASSERT_TRUE (line.canHold (512));
        line.write (block);
        line.read (block);
        for (int i = 0; i < 512; ++i)
        {
            const auto t = b * 512 + i; // samples since the start
            const auto expected = t < 256 ? 0.0f : (float) (1 + t - 256);
            ASSERT_EQ (block.getSample (0, i), expected) << t;
            ASSERT_EQ (block.getSample (1, i), -expected) << t;
        }
    }
}

TEST (DryDelay, ZeroDelayReturnsTheBlockAndPrepareAgainKeepsSamples)
{
    DryDelay line;
    line.prepare (1, 0, 512);
    auto block = ramp (1, 512, 7);
    line.write (block);
    // Clearing proves that the samples come back from the line: 7 up to 7 + 511 = 518.
    block.clear();
    line.read (block);
    EXPECT_EQ (block.getSample (0, 0), 7.0f);
    EXPECT_EQ (block.getSample (0, 511), 518.0f);

    line.prepare (1, 0, 512); // same size and width: the samples stay, the positions rewind
    EXPECT_EQ (line.storage().getSample (0, 3), 10.0f);
    // 600 + 512 = 1112 needs 2048 instead of 512, so new storage is made.
    line.prepare (1, 600, 512); // a new size starts from silence
    EXPECT_EQ (line.storage().getSample (0, 3), 0.0f);
}

TEST (DryDelay, SwapExchangesStorageAndDelay)
{
    DryDelay a, b;
    a.prepare (2, 100, 64);
    EXPECT_TRUE (a.hasStorage());
    a.swapWith (b);
    EXPECT_FALSE (a.hasStorage());
    EXPECT_EQ (b.delay(), 100);
    // 100 + 64 = 164 rounds up to 256, and this size moves over together with the delay.
    EXPECT_EQ (b.size(), 256);
    b.setDelay (-3);
    EXPECT_EQ (b.delay(), 0);
}
}
