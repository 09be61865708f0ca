#include "rack/JsonWriter.h"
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
using dorvel::testing::fixtureBundle;
using dorvel::testing::ScratchFolder;
using dorvel::testing::readWav;

dorvel::testing::ChildResult runHost (const juce::File& data, const juce::StringArray& arguments,
                                      const std::map<std::string, std::string>& environment = {})
{
    return dorvel::testing::runRackInHost (data, arguments, environment);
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

// A fixture that kills its host while the rack loads it is named as the suspect by
// the next host process that restores the project; that host keeps it as a
// placeholder with the reason the rack gives (in the rack's log), plays the rest of
// the chain live, and saves the held slot back as it was.
TEST (RackProjectInHost, APluginThatKillsTheHostIsHeldAtTheNextRestore)
{
    struct Case
    {
        const char* how;
        int signal;
        bool crasherFirst;
        const char* reason;
        bool restoreOnly;
    };
    // Alone in the marker, the crasher is blamed outright; loaded after a plug-in that
    // was already set up, it is held in the next session only, and the other plug-in
    // gets only a history entry.
    const Case cases[] = {
        { "segv", SIGSEGV, true, "not loaded: the host crashed while it was loading or soon after (1 time)", false },
        { "abort", SIGABRT, false,
          "not loaded: the host crashed soon after this and other plugins were loaded; which one caused it is not known",
          true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.how);
        const ScratchFolder folder;
        const auto data = folder / "data";
        const auto crasher = fixtureBundle (fx::crashBundle).getFullPathName();
        const auto latency = fixtureBundle (fx::latencyBundle).getFullPathName();
        const auto chain = c.crasherFirst ? crasher + "," + latency : latency + "," + crasher;
        const int held = c.crasherFirst ? 0 : 1;
        const auto project = folder / "project.json";
        // The crasher stays armed in the second host too: loading it there would kill it.
        const std::map<std::string, std::string> crashing { { fx::crashAtVariable, "prepare" },
                                                            { fx::crashHowVariable, c.how } };

        const auto crashed = runHost (
            data, { "--chain", chain, "--write-project", project.getFullPathName(), "--seconds", "0.1" }, crashing);
        ASSERT_TRUE (crashed.started);
        ASSERT_FALSE (crashed.timedOut);
        EXPECT_EQ (crashed.signal, c.signal) << crashed.exitCode;
        ASSERT_TRUE (project.existsAsFile());
        EXPECT_FALSE (data.getChildFile ("suspect.json").exists());

        const auto next = runHost (data, { "--project", project.getFullPathName(), "--compensate", "--seconds", "0.5",
                                           "--save-project", (folder / "saved.json").getFullPathName() },
                                   crashing);
        ASSERT_TRUE (next.exitedWith (0)) << next.out << next.err;

        // The suspect, with the kind of blame the crash allows.
        const auto suspectText = data.getChildFile ("suspect.json").loadFileAsString();
        const auto suspects = juce::JSON::parse (suspectText);
        ASSERT_NE (suspects.getDynamicObject(), nullptr) << suspectText;
        EXPECT_EQ (suspects.getDynamicObject()->getProperties().size(), 1) << suspectText;
        const auto suspect = suspects[juce::Identifier (crasher)];
        EXPECT_EQ ((int) suspect["count"], 1) << suspectText;
        EXPECT_EQ (suspect["name"].toString(), fx::crashName);
        EXPECT_EQ ((bool) suspect["restore_only"], c.restoreOnly) << suspectText;
        const auto history = juce::JSON::parse (data.getChildFile ("crash_history.json").loadFileAsString());
        EXPECT_EQ (history.hasProperty (juce::Identifier (latency)), c.restoreOnly);
        EXPECT_EQ (data.getChildFile ("loading").getNumberOfChildFiles (juce::File::findFiles), 0); // judged, gone

        // The rack of the second host held the crasher as a placeholder, and said why.
        juce::StringArray restoreProblems;
        for (const auto& message : dorvel::testing::rackLogMessages (data, next.pid))
            if (message.contains ("project restore:"))
                restoreProblems.add (message);
        EXPECT_EQ (restoreProblems, (juce::StringArray { "[Sonivane] project restore: slot " + juce::String (held) + " ("
                                                         + fx::crashName + "): " + c.reason }));

        // The rest of the chain is live: the latency plug-in's delay reaches the host,
        // and with it compensated the signal comes through unchanged.
        EXPECT_TRUE (next.out.contains ("latency: " + juce::String (fx::defaultLatencySamples) + " samples")) << next.out;
        EXPECT_TRUE (next.out.contains ("output equals input: yes")) << next.out;

        // The held slot is saved back exactly as the project had it.
        const auto made = juce::JSON::parse (project.loadFileAsString());
        const auto saved = juce::JSON::parse ((folder / "saved.json").loadFileAsString());
        ASSERT_EQ (saved["slots"].size(), 2);
        EXPECT_EQ (juce::JSON::toString (saved["slots"][held], true), juce::JSON::toString (made["slots"][held], true));
        EXPECT_TRUE (saved["slots"][1 - held]["plugin"].toString().contains (fx::latencyName));
    }
}
}

namespace dorvel
{
namespace
{
    // A project without slots that holds this conversation, written as the rack writes it.
    juce::String projectWithConversation (const juce::String& conversationJson)
    {
        return R"({"version":1,"name":"session","output_gain_db":0.0,"pan":0.0,"slots":[],"instance_name":"Rack",)"
               R"("conversation":)" + conversationJson + "}";
    }

    juce::String savedConversationText (const juce::File& saved)
    {
        const auto text = saved.loadFileAsString();
        return text.fromFirstOccurrenceOf ("\"conversation\":", false, false).trimEnd().dropLastCharacters (1);
    }
}

// The conversation inside a project survives a restore and a save in a real host,
// messages and archived conversations alike; one this build cannot read goes back
// as it came.
TEST (RackProjectInHost, TheConversationSurvivesASaveAndRestore)
{
    const ScratchFolder folder;
    const auto data = folder / "data";
    const juce::String kept =
        R"({"version":1,"messages":[{"role":"user","text":"warmer \"please\"","ts":5},{"role":"ai","text":"Done.","ts":6}],)"
        R"("interrupted":false,"truncated":false,"conversations":[{"title":"Earlier","ts":3,)"
        R"("messages":[{"role":"user","text":"old question","ts":1},{"role":"tool","text":"loaded EQ","ts":2}]}]})";
    const juce::String newer = R"({"version":2,"messages":[{"role":"user","text":"hi","ts":5,"thread":"t1"}],"threads":[]})";

    for (const auto& written : { kept, newer })
    {
        // As the rack writes it, so the saved project can be compared byte for byte.
        const auto conversation = JsonWriter::toLine (juce::JSON::parse (written));
        SCOPED_TRACE (conversation.substring (0, 14));
        const auto project = folder / "project.json";
        const auto saved = folder / "saved.json";
        project.replaceWithText (projectWithConversation (conversation));
        saved.deleteFile();
        const auto run = runHost (data, { "--project", project.getFullPathName(), "--seconds", "0.1", "--save-project",
                                          saved.getFullPathName() });
        ASSERT_TRUE (run.exitedWith (0)) << run.out << run.err;
        EXPECT_EQ (savedConversationText (saved), conversation) << saved.loadFileAsString();

        // And once more through a second host.
        const auto again = folder / "again.json";
        const auto second = runHost (data, { "--project", saved.getFullPathName(), "--seconds", "0.1", "--save-project",
                                             again.getFullPathName() });
        ASSERT_TRUE (second.exitedWith (0)) << second.out << second.err;
        EXPECT_EQ (savedConversationText (again), conversation) << again.loadFileAsString();
    }
}
}

namespace dorvel
{
// A project whose conversation is far larger than the rack ever saves (readable or
// from a newer build alike) is restored in a real host without it: the rack's log
// says so, and the project the host saves next holds none of those bytes.
TEST (RackProjectInHost, AnOversizeConversationIsLeftOutAndSaidSo)
{
    const ScratchFolder folder;
    const auto data = folder / "data";
    const auto huge = juce::String::repeatedString ("x", 3 * 1024 * 1024);
    const juce::String versions[] = { "1", "2" };
    for (const auto& version : versions)
    {
        SCOPED_TRACE ("version " + version);
        const auto project = folder / "project.json";
        const auto saved = folder / "saved.json";
        project.replaceWithText (projectWithConversation (R"({"version":)" + version
                                                          + R"(,"messages":[{"role":"user","text":")" + huge
                                                          + R"(","ts":5}]})"));
        saved.deleteFile();
        const auto run = runHost (data, { "--project", project.getFullPathName(), "--seconds", "0.1", "--save-project",
                                          saved.getFullPathName() });
        ASSERT_TRUE (run.exitedWith (0)) << run.out << run.err;

        EXPECT_TRUE (saved.existsAsFile());
        EXPECT_LT (saved.getSize(), 100000) << "the oversize conversation went back to the host";
        juce::StringArray said;
        for (const auto& message : dorvel::testing::rackLogMessages (data, run.pid))
            if (message.contains ("saved conversation"))
                said.add (message);
        EXPECT_EQ (said.size(), 1) << said.joinIntoString ("\n");
        EXPECT_TRUE (said[0].contains ("was not restored")) << said[0];
    }
}
}
