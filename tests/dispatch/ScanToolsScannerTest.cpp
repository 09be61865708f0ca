/*
 * Takes scan_plugins from the call to the finished listing with real child processes, and checks
 * the answers against the scanner's own lists and its scan log. Tests that look inside a running
 * scan hold the child at its start with ChildGate, or note its pid through onChildStarted, before
 * they go on to waitForScan. Racks built on one rig share a cache folder, so a scan by one holds
 * off the other and its results reach the other through the files there.
 */
#include "tests/dispatch/ScanToolsSupport.h"
#include "tests/discovery/ScanRunSupport.h"

#include "rack/Clock.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

// scan_plugins through the dispatcher's call with the real dorvel_scanner child
// and fixture bundles installed in a scratch home's ".vst3" folder, where the
// VST3 format looks for plug-ins.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Answers the status of the first row with this name. The fallback is no status the tool
    // gives, so a row that is absent cannot pass for one with a status.
    juce::String statusOf (const juce::var& result, const juce::String& name)
    {
        for (const auto& row : *result["plugins"].getArray())
            if (row["name"].toString() == name)
                return row["status"].toString();
        return "(not listed)";
    }

    // Builds the arguments through the JSON writer, so quotes and backslashes in an id are
    // escaped; one id a gives {"ids": ["a"]}.
    juce::String idsArgument (const juce::StringArray& ids)
    {
        juce::Array<juce::var> array;
        for (const auto& id : ids)
            array.add (id);
        return "{\"ids\": " + juce::JSON::toString (juce::var (array), true) + "}";
    }
}

// Follows the crashing fixture through four scans: it crashes and is blacklisted, is skipped by a
// plain rescan, passes when asked for by id while disarmed, and crashes again in a full rescan.
TEST (ScanToolScanner, ARescanAnswersAtOnceThenListsWhatTheScannerFound)
{
    ScanRig rig;
    auto& rack = *rig.rack;
    const auto gain = rig.install (fixtures::gainBundle);
    const auto crash = rig.install (fixtures::scanCrashBundle);
    // Set before the scan starts, so that the first child is already held. The scanner's callback
    // keeps a pointer to the gate, so scans have to be over before the gate goes out of scope.
    ChildGate gate (rack.scanner);

    const auto started = resultOf (rack.call ("scan_plugins", R"({"rescan": true})"));
    EXPECT_TRUE ((bool) started["scan_started"]);
    EXPECT_TRUE ((bool) started["scan_in_progress"]);
    // The total is known in the first answer, before a child has finished: two bundles are
    // installed, and neither is in the known list yet.
    EXPECT_EQ (oneLineJson (started["progress"]), R"({"done": 0, "total": 2})");
    EXPECT_EQ (started["plugins"].size(), 0);

    // From here the scan thread waits inside the callback, so the count stays at 0 of 2 and the
    // refusals below can be compared word for word.
    ASSERT_TRUE (pumpUntil ([&] { return gate.started.load() == 1; }));
    EXPECT_EQ (oneLineJson (rack.call ("scan_plugins", R"({"rescan": true, "full": true})")),
               oneLineJson (ToolDispatcher::fail (
                   "scan already running (0/2 done); call scan_plugins without arguments to see progress")));
    EXPECT_EQ (oneLineJson (rack.call ("scan_plugins", idsArgument ({ gain }))),
               oneLineJson (ToolDispatcher::fail (
                   "scan already running (0/2 done); call scan_plugins without arguments to see progress")));
    EXPECT_TRUE ((bool) resultOf (rack.call ("scan_plugins"))["scan_in_progress"]);
    EXPECT_EQ (oneLineJson (rack.dispatcher.scanStatus()), R"({"done": 0, "total": 2, "running": true})");
    // The rack's timer leaves the list alone while its own scan runs.
    rack.dispatcher.refreshPluginList();

    // The event is a manual-reset one: once signalled it stays open, so the second bundle's child
    // and those of the later scans pass without stopping.
    gate.open.signal();
    auto listed = rack.waitForScan();
    EXPECT_EQ (statusOf (listed, fixtures::gainName), "ok");
    EXPECT_EQ (statusOf (listed, fixtures::scanCrashName), "(not listed)"); // it never told its name
    EXPECT_EQ ((int) listed["blacklisted"], 1);
    EXPECT_EQ (rack.scanner.blacklist(), (juce::StringArray { crash }));
    EXPECT_EQ (oneLineJson (listed["progress"]), R"({"done": 2, "total": 2})");
    EXPECT_FALSE (rack.scanner.scanClaimed());
    EXPECT_TRUE (rig.cacheFolder.getChildFile (PluginScanner::knownPluginsFile).existsAsFile());

    // Nothing changed on disk: a rescan has nothing to examine and a whole-format scan skips the blacklisted one.
    listed = resultOf (rack.call ("scan_plugins", R"({"rescan": true})"));
    EXPECT_EQ ((int) listed["progress"]["total"], 0);
    EXPECT_EQ ((int) listed["progress"]["done"], 0); // never the last scan's count
    rack.waitForScan();
    // Still a single entry, so the plain rescan did not start a child for the blacklisted bundle.
    EXPECT_EQ (outcomesFor (readScanLog (rig.cacheFolder), crash), (juce::StringArray { "crashed" }));

    // Asked for by id, a blacklisted plug-in is tried again: disarmed, it now passes.
    {
        // The wait for the scan belongs inside this block, because the variable is set only until
        // the closing brace and the child has to start while it is.
        const ScopedEnv disarmed (fixtures::disarmVariable, "1");
        const auto byId = resultOf (rack.call ("scan_plugins", idsArgument ({ crash })));
        EXPECT_TRUE ((bool) byId["scan_started"]);
        EXPECT_EQ (oneLineJson (byId["rejected_ids"]), "[]");
        EXPECT_EQ ((int) byId["progress"]["total"], 1);
        listed = rack.waitForScan();
    }
    EXPECT_EQ (statusOf (listed, fixtures::scanCrashName), "ok");
    EXPECT_EQ ((int) listed["blacklisted"], 0);

    // A full rescan examines everything again; armed, the crash puts it back on the blacklist.
    resultOf (rack.call ("scan_plugins", R"({"rescan": true, "full": true})"));
    listed = rack.waitForScan();
    EXPECT_EQ (statusOf (listed, fixtures::gainName), "ok");
    // The first crash left the plug-in unlisted, but the disarmed pass has since put its type in
    // the known list, so now there is a row to carry the status.
    EXPECT_EQ (statusOf (listed, fixtures::scanCrashName), "blacklisted");
    EXPECT_EQ (outcomesFor (readScanLog (rig.cacheFolder), crash), (juce::StringArray { "crashed", "ok", "crashed" }));
}

TEST (ScanToolScanner, AFullScanOfOneFormatPrunesOnlyThatFormat)
{
    ScanRig rig;
    auto& rack = *rig.rack;
    rig.install (fixtures::gainBundle);
    auto& known = rack.scanner.knownList();
    juce::PluginDescription unit, gone;
    unit.name = "Unit Delay";
    unit.pluginFormatName = "AudioUnit";
    unit.fileOrIdentifier = "AudioUnit:aufx,Dlay,Acme";
    gone = unit;
    gone.name = "Gone Verb";
    // The copy becomes a VST3 type whose bundle was never installed, while the Audio Unit type
    // stays as it is; only the former should be pruned.
    gone.pluginFormatName = "VST3";
    gone.fileOrIdentifier = rig.vst3Folder.getChildFile ("Gone.vst3").getFullPathName();
    known.addType (unit);
    known.addType (gone);

    const auto started = resultOf (rack.call ("scan_plugins", R"({"rescan": true, "full": true, "format": "VST3"})"));
    // Only the installed gain bundle counts; the known type without a file adds nothing to the
    // total.
    EXPECT_EQ ((int) started["progress"]["total"], 1);
    for (const auto& row : *started["plugins"].getArray())
        EXPECT_EQ (row["format"].toString(), "VST3"); // the format filters the listing
    // This polls without a format, so both formats are listed again and the surviving Audio Unit
    // type can be seen.
    const auto listed = rack.waitForScan();
    auto names = namesOf (listed["plugins"]);
    names.sort (false);
    EXPECT_EQ (names, (juce::StringArray { fixtures::gainName, "Unit Delay" }));
}

TEST (ScanToolScanner, ASecondRackOnTheSameCacheWaitsForTheFirst)
{
    ScanRig rig;
    auto& first = *rig.rack;
    rig.install (fixtures::gainBundle);
    ChildGate gate (first.scanner);
    // Only the first rack's scanner is gated; the second shares nothing with it but the formats
    // and the cache folder.
    ScanRack second (rig.formats, rig.cacheFolder);

    resultOf (first.call ("scan_plugins", R"({"rescan": true})"));
    ASSERT_TRUE (pumpUntil ([&] { return gate.started.load() == 1; }));

    EXPECT_EQ (oneLineJson (second.call ("scan_plugins", R"({"rescan": true})")),
               oneLineJson (ToolDispatcher::fail (
                   "another Sonivane in this project is already scanning; its results appear here when it is done - "
                   "call scan_plugins without arguments until scan_in_progress is false")));
    const auto meanwhile = resultOf (second.call ("scan_plugins"));
    EXPECT_TRUE ((bool) meanwhile["scan_in_progress"]);
    // The second rack counts only its own scan, which never began, so it reports 0 of 0 even
    // though the other rack's claim makes scan_in_progress true.
    EXPECT_EQ (oneLineJson (meanwhile["progress"]), R"({"done": 0, "total": 0})");
    EXPECT_EQ (oneLineJson (second.dispatcher.scanStatus()), R"({"done": 0, "total": 0, "running": true})");
    EXPECT_FALSE (seam (second.dispatcher).scanRunning());

    gate.open.signal();
    first.waitForScan();
    // The second rack sees the first one's results through the cache files.
    const auto after = second.waitForScan();
    EXPECT_EQ (statusOf (after, fixtures::gainName), "ok");
}

TEST (ScanToolScanner, AnAudioUnitIdReachesTheScannerAsOneArgument)
{
    // The extra format lets the dispatcher accept an id that starts with AudioUnit, so the id gets
    // as far as the child process.
    ScanRig rig (true);
    auto& rack = *rig.rack;
    const auto planted = rig.scratch / "planted";
    const auto outside = rig.scratch / "Outside.vst3";
    outside.createDirectory();
    const auto gain = rig.install (fixtures::gainBundle);
    // Blanks, both kinds of quotes, a semicolon and a command substitution: if a shell ever read
    // this id, one of the touch commands could create the planted file.
    const juce::String odd = "AudioUnit:aufx,D l y,\"Ac'me\"; touch " + planted.getFullPathName() + " $(touch "
                             + planted.getFullPathName() + ")";
    // Put there beforehand so that the comparison at the end shows the scan neither added an entry
    // nor removed one.
    rack.scanner.addToBlacklist (gain);

    // Begins with the searched folder but climbs from home/.vst3 back to the scratch folder, so it
    // names the same existing directory as outside. Both are refused for where they lie, not for
    // being absent.
    const auto climbing = rig.vst3Folder.getFullPathName() + "/../../Outside.vst3";
    const auto answer = resultOf (rack.call (
        "scan_plugins", "{\"ids\": [" + juce::JSON::toString (odd) + ", " + juce::JSON::toString (outside.getFullPathName())
                            + ", " + juce::JSON::toString (climbing) + ", 5]}"));
    EXPECT_EQ (oneLineJson (answer["rejected_ids"]), "[" + juce::JSON::toString (outside.getFullPathName()) + ", "
                                                        + juce::JSON::toString (climbing) + R"(, "5"])");
    EXPECT_EQ ((int) answer["progress"]["total"], 1);
    rack.waitForScan();

    EXPECT_FALSE (planted.exists());
    const auto log = readScanLog (rig.cacheFolder);
    EXPECT_EQ (outcomesFor (log, odd), (juce::StringArray { "usage-error" })); // this scanner knows no Audio Units
    // Had the id been split at its blanks or commas, a fragment of it would show up here as an id
    // of its own.
    for (const auto& line : log)
        EXPECT_TRUE (line.id == odd || line.id.isEmpty()) << line.id;
    EXPECT_EQ (rack.scanner.blacklist(), (juce::StringArray { gain }));
    EXPECT_TRUE (rack.scanner.timeouts().isEmpty());
    EXPECT_TRUE (rack.scanner.missing().isEmpty());
}

TEST (ScanToolScanner, APluginThatHangsIsKilledAtTheTimeLimit)
{
    // Comes before the rig, so the manual clock is in place before the scan starts and the limit
    // can be reached without waiting for real time.
    ScopedManualClock manualClock;
    ScanRig rig;
    auto& rack = *rig.rack;
    const auto hang = rig.install (fixtures::scanHangBundle);
    std::atomic<int> pid { 0 };
    rack.scanner.onChildStarted = [&] (int p, const juce::String&) { pid.store (p); };

    resultOf (rack.call ("scan_plugins", R"({"rescan": true})"));
    // The clock may move only once the child has started, so that the advances below fall within
    // its run. The pid is atomic because the callback runs on the scan thread.
    ASSERT_TRUE (pumpUntil ([&] { return pid.load() != 0; }));
    manualClock.advance (ToolDispatcherTestSeam::scanTimeoutMs - 1000);
    // One second short of the limit, real time is allowed to pass to show that the scan keeps
    // running; the next advance brings the clock exactly to the limit.
    pumpMessages (300);
    EXPECT_TRUE (seam (rack.dispatcher).scanRunning());
    manualClock.advance (1000);
    const auto listed = rack.waitForScan();
    EXPECT_EQ ((int) listed["timed_out"], 1);
    EXPECT_EQ (rack.scanner.timeouts(), (juce::StringArray { hang }));
    EXPECT_TRUE (processGone (pid.load()));
}

TEST (ScanToolScanner, ClosingTheRackMidScanKillsTheChildAndReleasesTheClaim)
{
    ScanRig rig;
    rig.install (fixtures::scanHangBundle);
    std::atomic<int> pid { 0 };
    rig.rack->scanner.onChildStarted = [&] (int p, const juce::String&) { pid.store (p); };

    resultOf (rig.rack->call ("scan_plugins", R"({"rescan": true})"));
    ASSERT_TRUE (pumpUntil ([&] { return pid.load() != 0; }));
    // Makes sure the child is alive before the rack closes, so that its absence afterwards is due
    // to the closing.
    ASSERT_FALSE (processGone (pid.load()));

    CapturingLogger logger;
    const auto start = juce::Time::getMillisecondCounter();
    rig.rack.reset();
    // Both readings are unsigned, so the difference is right even if the counter wraps between
    // them.
    const auto took = juce::Time::getMillisecondCounter() - start;
    EXPECT_LT (took, (juce::uint32) ToolDispatcherTestSeam::scanStopWaitMs);
    EXPECT_EQ (logger.countContaining ("did not stop"), 0);
    EXPECT_TRUE (processGone (pid.load()));

    // The claim is free again and the interrupted plug-in is examined by the next scan.
    ScanRack again (rig.formats, rig.cacheFolder);
    again.scanner.load();
    EXPECT_FALSE (again.scanner.scanClaimed());
    // A child killed by the closing rack is not recorded as timed out, which would have marked the
    // plug-in as one that hangs.
    EXPECT_TRUE (again.scanner.timeouts().isEmpty());
}
}
