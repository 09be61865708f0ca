#include "analysis/AnalysisEngine.h"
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
