#include "analysis/CaptureBuffer.h"
#include "analysis/ShadowRender.h"
#include "discovery/CrashPedal.h"

#include <gtest/gtest.h>

namespace dorvel
{
TEST (CaptureBuffer, PreparationSizesTheRingAndWritesFollowTheTransport)
{
    CaptureBuffer ring;
    juce::AudioBuffer<float> block (1, 100);
    block.clear();
    const juce::AudioPlayHead::PositionInfo position;

    ring.prepare (0.0);
    EXPECT_FALSE (ring.isPrepared());
    ring.write (block, true, 120.0, 0, position);
    EXPECT_EQ (ring.blocksSkipped(), 1u);

    ring.prepare (48000.0);
    ASSERT_TRUE (ring.isPrepared());
    EXPECT_EQ (ring.capacityFrames(), 1440000);

    ring.write (block, true, 120.0, 4800, position);
    ring.write (block, false, 120.0, 4900, position);
    EXPECT_EQ (ring.framesRecorded(), 100);
    EXPECT_EQ (ring.lastTempo(), 120.0);
    EXPECT_EQ (ring.lastHostSample(), 4800);

    ring.prepare (48000.0); // same rate: kept
    EXPECT_EQ (ring.framesRecorded(), 100);
    ring.prepare (44100.0);
    EXPECT_EQ (ring.capacityFrames(), 1323000);
    EXPECT_EQ (ring.framesRecorded(), 0);

    ring.prepare (0.01); // rounds to no frames: at least one
    EXPECT_EQ (ring.capacityFrames(), 1);
}

TEST (CaptureBuffer, ARingTooLargeToHoldIsRefusedAndLeftUnprepared)
{
    CaptureBuffer ring;
    EXPECT_THROW (ring.prepare (1.0e9), std::bad_alloc);
    EXPECT_FALSE (ring.isPrepared());
}

TEST (ShadowRender, KeepsTheCrashPedalFollowsTheAnalysisAndShutsDown)
{
    juce::AudioPluginFormatManager formats;
    ShadowRender shadow (formats);
    EXPECT_EQ (shadow.crashPedal(), nullptr);

    CrashPedal pedal (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("unused"));
    shadow.setCrashPedal (&pedal);
    EXPECT_EQ (shadow.crashPedal(), &pedal);
    shadow.setCrashPedal (nullptr);
    EXPECT_EQ (shadow.crashPedal(), nullptr);

    shadow.followAnalysis (false);
    EXPECT_FALSE (shadow.followsAwake());
    shadow.shutdown();
    EXPECT_TRUE (shadow.isShutDown());
}
}
