/*
 * Feeds blocks of constant 1.0 through the trim and duck stages, so that each output sample is the
 * gain applied to it. A test sets a request (gainDb or down), and the next process() call with
 * samples starts a linear ramp from the current gain towards it. Ramp state carries over from
 * block to block, so the order of the process() calls within a test matters.
 */
#include "rack/CompareStages.h"
#include "tests/rack/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace dorvel
{
namespace
{
    // Every channel of the block holds exactly these gains.
    void expectGains (const juce::AudioBuffer<float>& b, const std::vector<float>& expected)
    {
        // The length check comes first because the loop indexes expected by sample; on a mismatch
        // it leaves this helper, not the calling test.
        ASSERT_EQ (b.getNumSamples(), (int) expected.size());
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                EXPECT_NEAR (b.getSample (ch, i), expected[(size_t) i], 1.0e-6f) << "channel " << ch << " sample " << i;
    }
}

TEST (CompareStages, TrimRampsToSilenceAndBackOverItsLengthThenLeavesBlocksAlone)
{
    CompareTrim trim;
    // The first sample of a ramp still has the old gain: sample i gets 1 - i/4, so silence is
    // reached at sample 4, not 3.
    trim.rampLength = 4;

    trim.gainDb = -1000.0f;
    auto a = testing::steadyBlock (2, 10, 1.0f);
    trim.process (a);
    expectGains (a, { 1.0f, 0.75f, 0.5f, 0.25f, 0, 0, 0, 0, 0, 0 });

    auto b = testing::steadyBlock (2, 3, 1.0f);
    trim.process (b);
    expectGains (b, { 0, 0, 0 });

    trim.gainDb = 0.0f;
    auto c = testing::steadyBlock (2, 6, 1.0f);
    trim.process (c);
    expectGains (c, { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f });

    // At rest at unity the block is not touched at all (a value beyond the gain
    // range shows it is not even multiplied by 1).
    auto d = testing::steadyBlock (1, 2, 1.0f);
    d.setSample (0, 0, 3.0e38f);
    trim.process (d);
    EXPECT_EQ (d.getSample (0, 0), 3.0e38f);
    EXPECT_EQ (trim.rampLeft(), 0);
    EXPECT_FLOAT_EQ (trim.currentGain(), 1.0f);
}

TEST (CompareStages, TrimRampAcrossBlocksAndHeldGain)
{
    CompareTrim trim;
    trim.rampLength = 8;
    // The step is (1 - 0.5) / 8 = 0.0625, so the second block must go on at 1 - 4 * 0.0625 = 0.75.
    trim.gainDb = -6.0205999f; // 0.5

    auto a = testing::steadyBlock (1, 4, 1.0f);
    trim.process (a);
    expectGains (a, { 1.0f, 0.9375f, 0.875f, 0.8125f });
    auto b = testing::steadyBlock (1, 4, 1.0f);
    trim.process (b);
    expectGains (b, { 0.75f, 0.6875f, 0.625f, 0.5625f });
    auto c = testing::steadyBlock (1, 3, 1.0f);
    trim.process (c);
    expectGains (c, { 0.5f, 0.5f, 0.5f });
}

// With no rampLength set, the block's own length serves: 4 samples give steps of 0.25, 5 samples
// steps of 0.2. The target itself is reached just after the last sample.
TEST (CompareStages, BeforePreparationAChangeRampsOverExactlyOneBlock)
{
    CompareTrim trim;
    trim.gainDb = -1000.0f;
    auto a = testing::steadyBlock (2, 4, 1.0f);
    trim.process (a);
    expectGains (a, { 1.0f, 0.75f, 0.5f, 0.25f });
    EXPECT_EQ (trim.rampLeft(), 0);

    CompareDuck duck;
    duck.down = true;
    auto b = testing::steadyBlock (2, 5, 1.0f);
    duck.process (b);
    expectGains (b, { 1.0f, 0.8f, 0.6f, 0.4f, 0.2f });
}

TEST (CompareStages, BlocksWithoutSamplesChangeNothing)
{
    CompareTrim trim;
    trim.gainDb = -1000.0f;
    juce::AudioBuffer<float> empty (2, 0);
    trim.process (empty);
    // The new target is not even taken up here: a ramp begun on zero samples would have no length
    // to divide by.
    EXPECT_EQ (trim.rampLeft(), 0);
    EXPECT_FLOAT_EQ (trim.targetGain(), 1.0f);
    EXPECT_FLOAT_EQ (trim.currentGain(), 1.0f);

    CompareDuck duck;
    duck.down = true;
    duck.process (empty);
    EXPECT_EQ (duck.rampLeft(), 0);
    EXPECT_FLOAT_EQ (duck.targetGain(), 1.0f);

    // The next real block starts the ramp as if the empty one never came.
    auto a = testing::steadyBlock (1, 2, 1.0f);
    trim.process (a);
    expectGains (a, { 1.0f, 0.5f });
}

TEST (CompareStages, DuckFallsToSilenceMarksItClearAndComesBack)
{
    CompareDuck duck;
    duck.rampLength = 4;
    duck.down = true;

    auto a = testing::steadyBlock (2, 10, 1.0f);
    duck.process (a);
    expectGains (a, { 1.0f, 0.75f, 0.5f, 0.25f, 0, 0, 0, 0, 0, 0 });
    EXPECT_FALSE (a.hasBeenCleared()); // its ramped part is not silent

    auto b = testing::steadyBlock (2, 6, 1.0f);
    duck.process (b);
    // A block that lies wholly in the silent stretch is flagged as cleared, which lets later code
    // skip it.
    EXPECT_TRUE (b.hasBeenCleared());
    expectGains (b, { 0, 0, 0, 0, 0, 0 });

    duck.down = false;
    auto c = testing::steadyBlock (2, 6, 1.0f);
    duck.process (c);
    expectGains (c, { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f });
    auto d = testing::steadyBlock (2, 2, 1.0f);
    duck.process (d);
    expectGains (d, { 1.0f, 1.0f });
}

// Silence times a gain is still silence, so the flag must survive, but time passes all the same: 4
// of 8 ramp samples are used up and the gain stands halfway.
TEST (CompareStages, AClearedBlockStaysClearWhileTheRampAdvances)
{
    CompareTrim trim;
    trim.rampLength = 8;
    trim.gainDb = -1000.0f;
    juce::AudioBuffer<float> silent (2, 4);
    silent.clear();
    trim.process (silent);
    EXPECT_TRUE (silent.hasBeenCleared());
    EXPECT_EQ (trim.rampLeft(), 4);
    EXPECT_NEAR (trim.currentGain(), 0.5f, 1.0e-6f);
}

TEST (CompareStages, RestParksAtUnityWithoutTouchingTheRequest)
{
    CompareTrim trim;
    trim.rampLength = 4;
    trim.gainDb = -6.0f;
    auto a = testing::steadyBlock (1, 2, 1.0f);
    trim.process (a);
    // Called in mid-ramp, with 2 of 4 samples done; rest() drops the remainder and jumps to unity,
    // while gainDb keeps the requested -6.
    trim.rest();
    EXPECT_FLOAT_EQ (trim.currentGain(), 1.0f);
    EXPECT_FLOAT_EQ (trim.targetGain(), 1.0f);
    EXPECT_EQ (trim.rampLeft(), 0);
    EXPECT_FLOAT_EQ (trim.gainDb.load(), -6.0f);

    // Back in real time the trim ramps in from unity.
    auto b = testing::steadyBlock (1, 4, 1.0f);
    trim.process (b);
    const float half = std::pow (10.0f, -6.0f / 20.0f);
    expectGains (b, { 1.0f, 1.0f - (1.0f - half) / 4, 1.0f - 2 * (1.0f - half) / 4, 1.0f - 3 * (1.0f - half) / 4 });
}

// 1 + 1e-7 rounds to the float next to 1 and counts as equal, while 1e-6 is about eight floats
// away. Near zero a relative tolerance shrinks to nothing, so 1e-39 matches only through the
// absolute one.
TEST (CompareStages, GainsEqualUsesRelativeAndAbsoluteTolerance)
{
    EXPECT_TRUE (gainsEqual (1.0f, 1.0f + 1.0e-7f));
    EXPECT_FALSE (gainsEqual (1.0f, 1.0f + 1.0e-6f));
    EXPECT_TRUE (gainsEqual (0.0f, 1.0e-39f));
    EXPECT_FALSE (gainsEqual (0.0f, 1.0e-30f));
}
}
