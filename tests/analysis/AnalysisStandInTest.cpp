/*
 * Checks that a ShadowRender starts without a crash pedal, returns the pointer it was given, and
 * reports following turned off and shutdown.
 */
#include "analysis/ShadowRender.h"
#include "discovery/CrashPedal.h"

#include <gtest/gtest.h>

namespace dorvel
{
TEST (ShadowRender, KeepsTheCrashPedalFollowsTheAnalysisAndShutsDown)
{
    juce::AudioPluginFormatManager formats;
    ShadowRender shadow (formats);
    EXPECT_EQ (shadow.crashPedal(), nullptr);

    CrashPedal pedal (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("unused"));
    shadow.setCrashPedal (&pedal);
    EXPECT_EQ (shadow.crashPedal(), &pedal);
    // The pedal, declared after shadow, is destroyed first; clearing it here leaves shadow no
    // dangling pointer.
    shadow.setCrashPedal (nullptr);
    EXPECT_EQ (shadow.crashPedal(), nullptr);

    shadow.followAnalysis (false);
    EXPECT_FALSE (shadow.followsAwake());
    shadow.shutdown();
    EXPECT_TRUE (shadow.isShutDown());
}
}
