#include "rack/LevelGuard.h"
#include "tests/rack/AudioTestSupport.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
    // Runs one block of a steady level through the guard; answers the block.
    juce::AudioBuffer<float> run (LevelGuard& guard, float level, float inputPeak, int samples = 100,
                                  int latency = 0)
    {
        auto block = testing::steadyBlock (2, samples, level);
        guard.process (block, inputPeak, latency);
        return block;
    }

    // The gains of a linear ramp from `from` to `to` over `length` samples, as
    // the guard's float ramp steps them.
    std::vector<float> rampGains (float from, float to, int length)
    {
        std::vector<float> gains;
        const auto step = (to - from) / (float) length;
        auto current = from;
        for (int i = 1; i <= length; ++i)
        {
            current = i == length ? to : current + step;
            gains.push_back (current);
        }
        return gains;
    }

    juce::String keysOf (const juce::var& v)
    {
        juce::StringArray keys;
        for (auto& p : v.getDynamicObject()->getProperties())
            keys.add (p.name.toString());
        return keys.joinIntoString (",");
    }
}

TEST (LevelGuard, EngagesOnlyOnAPeakAboveTwoThatTheInputDoesNotExplain)
{
    struct Case
    {
        float output, input;
        bool engages;
    };
    for (auto c : { Case { 4.0f, 0.5f, true }, Case { 4.0f, 4.0f, false }, Case { 2.0f, 0.5f, false },
                    Case { 2.0001f, 0.5f, true } })
    {
        LevelGuard guard;
        guard.prepare (44100.0);
        auto block = run (guard, c.output, c.input, 512);
        const auto s = guard.state (0);
        EXPECT_EQ (s.active, c.engages) << c.output << " over " << c.input;
        EXPECT_EQ (s.triggeredCount, c.engages ? 1u : 0u);
        if (! c.engages)
        {
            EXPECT_EQ (block.getSample (1, 511), c.output);
            continue;
        }

        // 5 ms at 44.1 kHz: the gain reaches 0.8912509 / peak in 220 samples, then holds.
        const auto target = LevelGuard::trimmedPeak / c.output;
        const auto gains = rampGains (1.0f, target, 220);
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < 220; ++i)
                ASSERT_EQ (block.getSample (ch, i), c.output * gains[(size_t) i]) << i;
            for (int i = 220; i < 512; ++i)
                ASSERT_EQ (block.getSample (ch, i), c.output * target) << i;
        }
        if (c.output == 4.0f)
        {
            EXPECT_NEAR (s.trimDb, 13.04, 0.01);
            EXPECT_NEAR (target, 0.22281f, 1e-5f);
        }
    }
}

TEST (LevelGuard, ALouderPeakDeepensTheTrimWithoutANewEngagement)
{
    LevelGuard guard;
    guard.prepare (1000.0); // 5 ms = 5 samples
    run (guard, 4.0f, 0.5f);
    auto block = run (guard, 8.0f, 0.5f);
    const auto from = LevelGuard::trimmedPeak / 4.0f;
    const auto to = LevelGuard::trimmedPeak / 8.0f;
    const auto gains = rampGains (from, to, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (block.getSample (0, i), 8.0f * gains[(size_t) i]);
    EXPECT_EQ (block.getSample (0, 99), 8.0f * to);
    EXPECT_EQ (guard.state (0).triggeredCount, 1u);

    run (guard, 3.0f, 0.5f); // quieter than the trim allows for: nothing changes
    EXPECT_EQ (guard.targetGainNow(), to);
}

TEST (LevelGuard, LetsGoAfterTenQuietSecondsOverHalfASecond)
{
    LevelGuard guard;
    guard.prepare (1000.0);
    run (guard, 4.0f, 0.5f);
    const auto trim = guard.targetGainNow();

    for (int b = 0; b < 99; ++b) // 9.9 s below 1.0
        run (guard, 0.5f, 0.5f);
    run (guard, 1.0f, 1.0f); // exactly 1.0 restarts the count
    for (int b = 0; b < 99; ++b)
        run (guard, 0.5f, 0.5f);
    EXPECT_TRUE (guard.state (0).active);
    EXPECT_EQ (guard.currentGain(), trim);

    // The block that completes 10 s starts the 500-sample release within itself.
    auto block = run (guard, 0.5f, 0.5f);
    EXPECT_FALSE (guard.state (0).active);
    const auto gains = rampGains (trim, 1.0f, 500);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ (block.getSample (0, i), 0.5f * gains[(size_t) i]) << i;
    for (int b = 0; b < 4; ++b)
        run (guard, 0.5f, 0.5f);
    EXPECT_EQ (guard.currentGain(), 1.0f);
    EXPECT_EQ (run (guard, 0.5f, 0.5f).getSample (1, 50), 0.5f);
}

TEST (LevelGuard, AReleaseRequestRampsBackAndHoldsOffForTheGracePeriod)
{
    LevelGuard guard;
    guard.prepare (1000.0);
    run (guard, 4.0f, 0.1f);
    guard.requestRelease (false, 5000);
    EXPECT_TRUE (guard.state (5999).releasing);
    EXPECT_FALSE (guard.state (6000).releasing); // at most 1000 ms after the request

    // Latency 100 at 1 kHz: a grace of min(250, 100) + 50 = 150 samples, 50 per block.
    for (int b = 0; b < 3; ++b)
    {
        run (guard, 4.0f, 0.1f, 50, 100);
        EXPECT_FALSE (guard.state (5000).active) << b;
        EXPECT_FALSE (guard.state (5000).releasing);
    }
    EXPECT_EQ (guard.state (0).triggeredCount, 1u);
    run (guard, 4.0f, 0.1f, 50, 100);
    EXPECT_TRUE (guard.state (0).active);
    EXPECT_EQ (guard.state (0).triggeredCount, 2u);

    // At once: the very next sample is at unity.
    guard.requestRelease (true, 0);
    auto block = run (guard, 0.5f, 0.5f);
    EXPECT_EQ (block.getSample (0, 0), 0.5f);
    EXPECT_EQ (guard.currentGain(), 1.0f);
    EXPECT_FALSE (guard.releaseAtOnce.load());
}

TEST (LevelGuard, NonFiniteBlocksAreSilencedAndCounted)
{
    LevelGuard guard;
    guard.prepare (48000.0);
    EXPECT_EQ (keysOf (guard.toVar()), "active,trim_db,triggered_count,releasing");

    auto block = testing::steadyBlock (2, 64, 0.25f);
    block.setSample (1, 10, std::numeric_limits<float>::infinity());
    guard.process (block, 0.25f, 0);
    EXPECT_TRUE (block.hasBeenCleared());
    EXPECT_EQ (block.getSample (0, 0), 0.0f);
    EXPECT_EQ (keysOf (guard.toVar()), "active,trim_db,triggered_count,releasing,non_finite_blocks");
    EXPECT_EQ ((int) guard.toVar()["non_finite_blocks"], 1);
}

TEST (LevelGuard, TheAlignedInputPeakCoversTheLatencyWindow)
{
    // Blocks of 512 samples with input peaks 4, 3, 2, 1, the newest last.
    struct Case
    {
        juce::int64 window;
        float aligned;
    };
    for (auto c : { Case { 512, 1.0f }, Case { 513, 2.0f }, Case { 1536, 3.0f }, Case { 1537, 4.0f },
                    Case { 100000, 4.0f }, Case { 0, 0.0f } })
    {
        LevelGuard guard;
        float answer = -1.0f;
        for (int peak = 4; peak >= 1; --peak)
            answer = guard.inputPeakOver ((float) peak, 512, c.window);
        EXPECT_EQ (answer, c.aligned) << c.window;
    }

    // In the guard: a loud input within the latency explains a loud output now.
    LevelGuard guard;
    guard.prepare (1000.0);
    run (guard, 0.1f, 4.0f, 100, 150);
    run (guard, 0.1f, 0.1f, 100, 150);
    run (guard, 4.0f, 0.1f, 100, 150); // the 250-sample window still reaches the loud input
    EXPECT_FALSE (guard.state (0).active);
    run (guard, 4.0f, 0.1f, 100, 150);
    EXPECT_TRUE (guard.state (0).active);
}

TEST (LevelGuard, PrepareKeepsTheTrimAndForgetsTheInputHistory)
{
    LevelGuard guard;
    guard.prepare (1000.0);
    run (guard, 4.0f, 0.5f, 2); // part of the way down only
    const auto target = guard.targetGainNow();
    EXPECT_GT (guard.currentGain(), target);

    guard.prepare (48000.0);
    auto block = run (guard, 0.5f, 0.5f);
    EXPECT_EQ (block.getSample (0, 0), 0.5f * target); // jumped, no ramp
    EXPECT_TRUE (guard.state (0).active);

    // A loud input before a prepare no longer explains a loud output after it.
    run (guard, 0.5f, 8.0f, 100, 1000);
    guard.prepare (48000.0);
    run (guard, 8.0f, 0.1f, 100, 1000);
    EXPECT_EQ (guard.targetGainNow(), LevelGuard::trimmedPeak / 8.0f);
}
}
