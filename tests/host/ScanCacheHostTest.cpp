#include "discovery/PluginScanner.h"
#include "host/RackProject.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

// The scan cache seen from a rack in the stand-in host: the real scanner examines
// the fixture bundles through the plug-in scanner into a data directory, and a rack
// started with that data directory knows them from the cache alone.
namespace dorvel
{
namespace
{
namespace fx = dorvel::fixtures;
using dorvel::testing::ScratchFolder;

juce::StringArray restoreProblems (const juce::File& data, int pid)
{
    juce::StringArray problems;
    for (const auto& message : dorvel::testing::rackLogMessages (data, pid))
        if (message.contains ("project restore:"))
            problems.add (message);
    return problems;
}
}

// A project saved while the fixtures lay in one folder is opened after they moved to
// another. The rack finds them through the known plug-ins of its scan cache and
// loads them live from their new place; a rack without that cache keeps them as
// placeholders.
TEST (ScanCacheInHost, TheRackFindsMovedPluginsThroughItsScanCache)
{
    const ScratchFolder folder;
    const auto before = folder / "before";
    const auto after = folder / "after";
    const char* bundles[] = { fx::gainBundle, fx::latencyBundle };

    // The project, made while the bundles were in the first folder.
    juce::Array<juce::PluginDescription> chain;
    for (auto* bundle : bundles)
    {
        ASSERT_TRUE (dorvel::testing::fixtureBundle (bundle).copyDirectoryTo (before.getChildFile (bundle)));
        juce::PluginDescription d;
        ASSERT_EQ (host::describeBundle (before.getChildFile (bundle), d), "");
        chain.add (d);
    }
    const auto project = folder / "project.json";
    ASSERT_TRUE (project.replaceWithText (host::rackProjectJson (chain, 0.0, 0.0)));

    ASSERT_TRUE (before.moveFileTo (after));

    // The scanner that the rack carries in its bundle examines them where they are now.
    const auto bundledScanner = juce::File (DORVEL_SONIVANE_BUNDLE).getChildFile ("Contents/Resources/dorvel_scanner");
    ASSERT_TRUE (bundledScanner.existsAsFile());
    const auto data = folder / "data";
    {
        juce::AudioPluginFormatManager formats;
        formats.addDefaultFormats();
        PluginScanner scanner (formats, data);
        const juce::StringArray ids { after.getChildFile (fx::gainBundle).getFullPathName(),
                                      after.getChildFile (fx::latencyBundle).getFullPathName() };
        ASSERT_EQ (scanner.scanIdentifiersOutOfProcess ("VST3", ids, bundledScanner, 120000, false), 2);
        ASSERT_TRUE (scanner.save());
    }
    ASSERT_TRUE (data.getChildFile (PluginScanner::knownPluginsFile).existsAsFile());

    // A home of their own, so that the format's default folders hold no fixtures.
    const std::map<std::string, std::string> environment { { "HOME", (folder / "home").getFullPathName().toStdString() } };
    const auto play = [&] (const juce::File& dataDirectory, const juce::File& saved) {
        return dorvel::testing::runRackInHost (dataDirectory, { "--project", project.getFullPathName(), "--compensate",
                                                                "--seconds", "0.5", "--save-project", saved.getFullPathName() },
                                               environment);
    };

    // With the cache: both load from their new place, and the latency plug-in's delay
    // reaches the host.
    const auto found = play (data, folder / "found.json");
    ASSERT_TRUE (found.exitedWith (0)) << found.out << found.err;
    EXPECT_TRUE (found.out.contains ("latency: " + juce::String (fx::defaultLatencySamples) + " samples")) << found.out;
    EXPECT_TRUE (found.out.contains ("output equals input: yes")) << found.out;
    EXPECT_EQ (restoreProblems (data, found.pid), juce::StringArray());

    const auto log = dorvel::testing::rackLogMessages (data, found.pid);
    const auto savedAfter = juce::JSON::parse ((folder / "found.json").loadFileAsString());
    ASSERT_EQ (savedAfter["slots"].size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        const auto was = before.getChildFile (bundles[i]).getFullPathName();
        const auto now = after.getChildFile (bundles[i]).getFullPathName();
        EXPECT_TRUE (log.contains ("[RackPreset] " + chain[i].name + " was saved at " + was + "; loading it from " + now))
            << log.joinIntoString ("\n");

        juce::PluginDescription d;
        const auto xml = juce::parseXML (savedAfter["slots"][i]["plugin"].toString());
        ASSERT_TRUE (xml != nullptr && d.loadFromXml (*xml));
        EXPECT_EQ (d.fileOrIdentifier, now);
    }

    // Without it: nothing says where they went; the slots are kept as placeholders
    // and the chain plays without them.
    const auto empty = folder / "empty";
    const auto lost = play (empty, folder / "lost.json");
    ASSERT_TRUE (lost.exitedWith (0)) << lost.out << lost.err;
    EXPECT_TRUE (lost.out.contains ("latency: 0 samples")) << lost.out;
    const auto problems = restoreProblems (empty, lost.pid);
    ASSERT_EQ (problems.size(), 2) << problems.joinIntoString ("\n");
    EXPECT_TRUE (problems[0].startsWith (juce::String ("[Sonivane] project restore: slot 0 (") + fx::gainName + "): "));
    EXPECT_TRUE (problems[1].startsWith (juce::String ("[Sonivane] project restore: slot 1 (") + fx::latencyName + "): "));

    const auto made = juce::JSON::parse (project.loadFileAsString());
    const auto savedLost = juce::JSON::parse ((folder / "lost.json").loadFileAsString());
    EXPECT_EQ (juce::JSON::toString (savedLost["slots"], true), juce::JSON::toString (made["slots"], true));
}
}
