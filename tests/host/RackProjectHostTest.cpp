#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <csignal>

// The built Sonivane bundle in the real stand-in host, with rack projects whose
// chains hold the fixture bundles: a project restored, played with the latency
// the rack reports, saved, and restored again in a new host process.
namespace dorvel
{
namespace
{
namespace fx = dorvel::fixtures;
using dorvel::testing::ChildResult;
using dorvel::testing::fixtureBundle;
using dorvel::testing::ScratchFolder;
using dorvel::testing::readWav;
using dorvel::testing::runChild;

ChildResult runHost (const juce::File& data, const juce::StringArray& arguments,
                     std::map<std::string, std::string> environment = {})
{
    environment[fx::disarmVariable] = environment.count (fx::crashAtVariable) ? "" : "1";
    environment["DORVEL_DATA_DIR"] = data.getFullPathName().toStdString();
    environment["DORVEL_NO_HUB"] = "";
    juce::StringArray all { "--plugin", DORVEL_SONIVANE_BUNDLE };
    all.addArray (arguments);
    return runChild (DORVEL_HOST_BINARY, all, environment);
}

float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, float scaleA = 1.0f)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return 1.0e9f;
    float largest = 0.0f;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max (largest, std::abs (a.getSample (ch, i) * scaleA - b.getSample (ch, i)));
    return largest;
}
}

TEST (RackProjectInHost, PlaysRestoresAndSavesAcrossProcesses)
{
    const ScratchFolder folder;
    const auto data = folder / "data";
    const auto in = folder / "in.wav";
    const auto input = dorvel::testing::noise (2, 24000);
    ASSERT_TRUE (dorvel::testing::writeFloatWav (in, input, 48000.0));
    const auto chain = fixtureBundle (fx::gainBundle).getFullPathName() + ","
                       + fixtureBundle (fx::latencyBundle).getFullPathName();

    const auto first = runHost (data, { "--chain", chain, "--output-gain", "-6", "--compensate", "--in", in.getFullPathName(),
                                        "--out", (folder / "first.wav").getFullPathName(), "--save-state",
                                        (folder / "project.state").getFullPathName(), "--save-project",
                                        (folder / "saved.json").getFullPathName(), "--write-project",
                                        (folder / "made.json").getFullPathName() });
    ASSERT_TRUE (first.exitedWith (0)) << first.out << first.err;
    EXPECT_TRUE (first.out.contains ("latency: " + juce::String (fx::defaultLatencySamples) + " samples")) << first.out;
    EXPECT_TRUE (first.out.contains ("latency compensated: 64 samples")) << first.out;

    // The rack played the chain with -6 dB after it, lined up by the reported latency.
    const auto half = std::pow (10.0f, -6.0f / 20.0f);
    const auto firstOut = readWav (folder / "first.wav");
    EXPECT_LT (largestDifference (input, firstOut, half), 1.0e-6f);

    // What it saved is its own project text with both slots, the gain and the name.
    const auto saved = juce::JSON::parse ((folder / "saved.json").loadFileAsString());
    ASSERT_EQ (saved["slots"].size(), 2) << (folder / "saved.json").loadFileAsString();
    EXPECT_TRUE (saved["slots"][0]["plugin"].toString().contains (fx::gainName));
    EXPECT_TRUE (saved["slots"][1]["plugin"].toString().contains (fx::latencyName));
    EXPECT_NEAR ((double) saved["output_gain_db"], -6.0, 1.0e-6);
    EXPECT_EQ (saved["instance_name"].toString(), "Rack");

    // A new host process restores the saved state and plays the same.
    const auto second = runHost (data, { "--load-state", (folder / "project.state").getFullPathName(), "--compensate",
                                         "--in", in.getFullPathName(), "--out", (folder / "second.wav").getFullPathName() });
    ASSERT_TRUE (second.exitedWith (0)) << second.out << second.err;
    EXPECT_TRUE (second.out.contains ("latency: 64 samples")) << second.out;
    EXPECT_EQ (largestDifference (firstOut, readWav (folder / "second.wav")), 0.0f);

    // So does the project the first run made, given as a file.
    const auto third = runHost (data, { "--project", (folder / "made.json").getFullPathName(), "--compensate", "--in",
                                        in.getFullPathName(), "--out", (folder / "third.wav").getFullPathName() });
    ASSERT_TRUE (third.exitedWith (0)) << third.out << third.err;
    EXPECT_EQ (largestDifference (firstOut, readWav (folder / "third.wav")), 0.0f);
}

TEST (RackProjectInHost, APluginThatKillsTheHostIsHeldAtTheNextRestore)
{
    const ScratchFolder folder;
    const auto data = folder / "data";
    const auto crasher = fixtureBundle (fx::crashBundle).getFullPathName();
    const auto chain = crasher + "," + fixtureBundle (fx::gainBundle).getFullPathName();
    const auto project = folder / "project.json";

    const auto crashed = runHost (data, { "--chain", chain, "--write-project", project.getFullPathName(), "--seconds", "0.1" },
                                  { { fx::crashAtVariable, "prepare" } });
    ASSERT_TRUE (crashed.started);
    EXPECT_EQ (crashed.signal, SIGSEGV) << crashed.out << crashed.err;
    ASSERT_TRUE (project.existsAsFile());

    // The next host to restore that project names the plug-in and holds it back:
    // it lives to the end, and the held slot is still in the saved project.
    const auto next = runHost (data, { "--project", project.getFullPathName(), "--seconds", "0.1", "--save-project",
                                       (folder / "saved.json").getFullPathName() },
                               { { fx::crashAtVariable, "prepare" } });
    ASSERT_TRUE (next.exitedWith (0)) << next.out << next.err;
    EXPECT_TRUE (next.out.contains ("output equals input: yes")) << next.out;

    const auto suspects = juce::JSON::parse (data.getChildFile ("suspect.json").loadFileAsString());
    EXPECT_TRUE (suspects.hasProperty (juce::Identifier (crasher))) << data.getChildFile ("suspect.json").loadFileAsString();
    const auto saved = juce::JSON::parse ((folder / "saved.json").loadFileAsString());
    ASSERT_EQ (saved["slots"].size(), 2);
    EXPECT_TRUE (saved["slots"][0]["plugin"].toString().contains (fx::crashName));
}
}
