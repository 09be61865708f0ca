#include "analysis/AnalysisEngine.h"
#include "analysis/CaptureBuffer.h"
#include "analysis/ShadowRender.h"
#include "discovery/CrashPedal.h"

#include <gtest/gtest.h>

#include <set>

namespace dorvel
{
TEST (AnalysisEngine, InstancePhasesAreEvenDistinctAndInRange)
{
    std::set<int> seen;
    for (int i = 0; i < 16; ++i)
    {
        const auto phase = AnalysisEngine::nextInstancePhase();
        EXPECT_EQ (phase % 2, 0);
        EXPECT_GE (phase, 0);
        EXPECT_LE (phase, 2046);
        seen.insert (phase);
    }
    EXPECT_EQ (seen.size(), 16u);
}

TEST (AnalysisEngine, DefaultsLatencyAndWake)
{
    AnalysisEngine engine (42);
    EXPECT_EQ (engine.instancePhase(), 42);
    const auto s = engine.settings();
    EXPECT_EQ (s.sampleRate, 48000.0);
    EXPECT_EQ (s.channels, 2);
    EXPECT_EQ (s.windowSeconds, 3);
    EXPECT_TRUE (engine.isAwake());

    engine.setOutputLatency (-5);
    EXPECT_EQ (engine.outputLatency(), 0);
    engine.setOutputLatency (480);
    EXPECT_EQ (engine.outputLatency(), 480);

    engine.prepare (44100.0, 1, 3, true);
    EXPECT_EQ (engine.settings().sampleRate, 44100.0);
    EXPECT_EQ (engine.settings().channels, 1);
    EXPECT_TRUE (engine.settings().liveMode);
    EXPECT_FALSE (engine.snapshot()["ok"]);
}

TEST (AnalysisEngine, OutputSideFollowsOnlyAnInputTakenAwakeAndNotReprepared)
{
    AnalysisEngine engine (0);
    juce::AudioBuffer<float> block (2, 64);
    block.clear();

    engine.pushInput (block);
    engine.pushOutput (block);
    EXPECT_EQ (engine.inputBlocks(), 1u);
    EXPECT_EQ (engine.outputBlocks(), 1u);

    engine.pushOutput (block); // no input of its own
    EXPECT_EQ (engine.outputBlocks(), 1u);

    engine.pushInput (block);
    engine.prepare (48000.0, 2, 3, true);
    engine.pushOutput (block);
    EXPECT_EQ (engine.outputBlocks(), 1u);

    engine.setAwake (false);
    engine.pushInput (block);
    engine.pushOutput (block);
    EXPECT_EQ (engine.inputBlocks(), 2u);
    EXPECT_EQ (engine.outputBlocks(), 1u);
}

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
