// The real scanner executable on the real fixture bundles: its command line, and
// whole scans through it, including a plug-in that crashes while it is examined, one
// that hangs, and a path that holds nothing.

#include "discovery/PluginScanner.h"
#include "discovery/QuarantineAttributeStandIn.h"
#include "rack/Clock.h"
#include "tests/discovery/ScanRunSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/MessageThread.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
    using namespace testing;

    const juce::File scannerBinary { DORVEL_SCANNER_BINARY };

    // Runs the scanner with these arguments, its standard output and error kept apart.
    ChildResult runScanner (const juce::StringArray& arguments)
    {
        return runChild (scannerBinary.getFullPathName(), arguments);
    }

    // Compared whole with the scanner's standard error, so a change to its wording, spacing or
    // final newline has to be made here as well.
    const juce::String usage = "usage: dorvel_scanner <format> <fileOrIdentifier> [--no-hub] [--switches] [--out <file>]\n";
}

TEST (ScannerExecutable, UsageErrorsAndUnknownFormats)
{
    // Stops the test at once when the executable was not built; the expectations below would
    // otherwise fail for a reason that has nothing to do with the command line.
    ASSERT_TRUE (scannerBinary.existsAsFile());
    ScratchFolder scratch;
    const auto out = scratch / "out.txt";

    struct Case
    {
        juce::StringArray arguments;
        // What standard error and out.txt must hold after the run. For a case without "--out" the
        // file text is empty, because loadFileAsString gives an empty string for an absent file.
        juce::String err, file;
    };
    // Fewer than two operands give the usage text. With "--out" the message goes both to standard
    // error and to the file, where the exit status follows on its own line. Format names are
    // matched with case, so "vst3" is unknown although "VST3" is not.
    const Case cases[] = {
        { { "VST3" }, usage, {} },
        { {}, usage, {} },
        { { "VST", fixtureBundle (fixtures::gainBundle).getFullPathName(), "--out", out.getFullPathName() }, "unknown format\n", "unknown format\nscanner exit status: 2\n" },
        // Options come only after the two operands: this looks for a format "--no-hub".
        { { "--no-hub", "VST3", fixtureBundle (fixtures::gainBundle).getFullPathName() }, "unknown format\n", {} },
        // This build hosts no Audio Units.
        { { "AudioUnit", "AudioUnit:Effects/aufx,Dlay,Acme", "--out", out.getFullPathName() }, "unknown format\n", "unknown format\nscanner exit status: 2\n" },
        { { "vst3", fixtureBundle (fixtures::gainBundle).getFullPathName() }, "unknown format\n", {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        // The scanner appends to its out file. Without this, the fourth case, which has no
        // "--out", would still find the text the third one wrote.
        out.deleteFile();
        const auto run = runScanner (c.arguments);
        EXPECT_EQ (run.signal, 0);
        EXPECT_EQ (run.exitCode, 2);
        EXPECT_EQ (run.err, c.err);
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (out.loadFileAsString(), c.file);
    }
}

TEST (ScannerExecutable, DescribesEachTypeOnOneLine)
{
    const auto run = runScanner ({ "VST3", fixtureBundle (fixtures::gainBundle).getFullPathName(), "--no-hub" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (run.err, "");
    // The final newline is checked here and then trimmed, so that the line count below is the
    // number of types described.
    ASSERT_TRUE (run.out.endsWith ("\n"));
    juce::StringArray lines;
    lines.addLines (run.out.trimEnd());
    ASSERT_EQ (lines.size(), 1);

    // The line has to be a complete XML document by itself; parseXML returns null for anything cut
    // short.
    auto xml = juce::parseXML (lines[0]);
    ASSERT_NE (xml, nullptr);
    juce::PluginDescription d;
    ASSERT_TRUE (d.loadFromXml (*xml));
    EXPECT_EQ (d.name, fixtures::gainName);
    EXPECT_EQ (d.manufacturerName, fixtures::manufacturerName);
    EXPECT_EQ (d.pluginFormatName, "VST3");
    // The path must come back exactly as it was passed in, since the known list is later searched
    // by that path.
    EXPECT_EQ (d.fileOrIdentifier, fixtureBundle (fixtures::gainBundle).getFullPathName());
}

TEST (ScannerExecutable, AppendsToTheLastOutFileAndFindsNothingInAnEmptyBundle)
{
    ScratchFolder scratch;
    const auto first = scratch / "first.txt", second = scratch / "second.txt";
    // Text already in the file shows whether the scanner appends or overwrites.
    writeBytes (second, "earlier\n");

    // Of two "--out" options the last one wins, and an option the scanner does not know is passed
    // over without an error: the run still ends with 0.
    auto run = runScanner ({ "VST3", fixtureBundle (fixtures::latencyBundle).getFullPathName(), "--out", first.getFullPathName(), "--no-hub",
                             "--out", second.getFullPathName(), "--unknown-option" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (run.out, "");
    // The file named first is not even created, so a replaced "--out" leaves nothing behind.
    EXPECT_FALSE (first.exists());
    const auto lines = linesOf (second);
    // The earlier line, one description and the status line.
    ASSERT_EQ (lines.size(), 3);
    EXPECT_EQ (lines[0], "earlier");
    EXPECT_TRUE (lines[1].contains (fixtures::latencyName));
    EXPECT_EQ (lines[2], "scanner exit status: 0"); // the status, for a host that cannot wait for it
    EXPECT_TRUE (second.loadFileAsString().endsWith ("\n"));

    // "--out" as the last argument is ignored.
    run = runScanner ({ "VST3", fixtureBundle (fixtures::gainBundle).getFullPathName(), "--out" });
    EXPECT_EQ (run.exitCode, 0);
    EXPECT_TRUE (run.out.contains (fixtures::gainName));

    const auto empty = scratch / "Empty.vst3";
    // A bundle with a Contents folder but no code in it. It must end just like a path that does
    // not exist: exit status 1 and no message.
    empty.getChildFile ("Contents").createDirectory();
    for (auto& path : { empty.getFullPathName(), (scratch / "Absent.vst3").getFullPathName() })
    {
        run = runScanner ({ "VST3", path, "--out", first.getFullPathName() });
        EXPECT_EQ (run.exitCode, 1) << path;
        EXPECT_EQ (run.out + run.err, "");
        // The whole file is compared, so the status line is the one thing written when nothing was
        // found.
        EXPECT_EQ (first.loadFileAsString(), "scanner exit status: 1\n");
        // The next path writes to the same file; left in place, it would then hold two status
        // lines.
        first.deleteFile();
    }
}

TEST (ScannerExecutable, ListsTheSwitchesOfARealPlugin)
{
    // With "--switches" the output is one line of JSON in place of the XML description.
    const auto run = runScanner ({ "VST3", fixtureBundle (fixtures::gainBundle).getFullPathName(), "--switches", "--no-hub" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    ASSERT_TRUE (run.out.endsWith ("\n"));
    EXPECT_FALSE (run.out.trimEnd().containsChar ('\n'));
    const auto listing = juce::JSON::parse (run.out);
    EXPECT_EQ (listing["name"].toString(), fixtures::gainName);
    EXPECT_EQ ((int) listing["param_count"], 7); // six of its own and the wrapper's Bypass

    juce::StringArray names, firstTexts;
    for (auto& s : *listing["switches"].getArray())
        names.add (s["name"].toString() + "@" + s["index"].toString());
    // Name and index are joined so that one comparison covers both, and the order too. The indices
    // are places in the full list of seven parameters: the three switches keep 3, 4 and 6 and are
    // not renumbered 0, 1 and 2.
    EXPECT_EQ (names, (juce::StringArray { "Filter@3", "Band@4", "Bypass@6" }));
    const auto band = (*listing["switches"].getArray())[1];
    for (auto& t : *band["texts"].getArray())
        firstTexts.add (t.toString());
    EXPECT_EQ (firstTexts, (juce::StringArray { "Low", "Mid", "High" }));
    EXPECT_TRUE ((bool) band["named"]);
    // Agrees with the three texts read above, one for each step.
    EXPECT_EQ ((int) band["steps"], 3);
}

TEST (ScannerExecutable, APluginThatCrashesTakesOnlyTheScannerDown)
{
    const auto run = runScanner ({ "VST3", fixtureBundle (fixtures::scanCrashBundle).getFullPathName(), "--no-hub" });
    // The crash has to end the child by a signal, not by an ordinary exit status. Which signal it
    // is stays open.
    EXPECT_NE (run.signal, 0);
}

//==============================================================================
namespace
{
    struct RealScan : ::testing::Test
    {
        RealScan()
        {
            formats.addDefaultFormats();
            // Copies, so that a test may mark a bundle as quarantined.
            for (auto* name : { fixtures::gainBundle, fixtures::latencyBundle, fixtures::scanCrashBundle,
                                fixtures::scanHangBundle })
                fixtureBundle (name).copyDirectoryTo ((scratch / "plugins").getChildFile (name));
        }

        juce::String plugin (const char* bundle) const { return (scratch / "plugins" / bundle).getFullPathName(); }

        // Returns what the scanner returns, which the tests below use as the number of plug-ins
        // examined with success. The default limit is two minutes; the tests with a hanging
        // plug-in pass 60000 ms instead.
        int scan (const juce::StringArray& ids, int timeoutMs = 120000, bool retry = false)
        {
            return cache.scanIdentifiersOutOfProcess ("VST3", ids, scannerBinary, timeoutMs, retry);
        }

        // The order of these members matters: they are constructed from top to bottom, the cache
        // folder is made from scratch, and the scanner is given both formats and cacheFolder.
        ScratchFolder scratch;
        juce::AudioPluginFormatManager formats;
        juce::File cacheFolder = scratch / "cache";
        PluginScanner cache { formats, cacheFolder };
    };
}

TEST_F (RealScan, RecordsFixturesCrashesAndMissingPathsAndTheRackKnowsThemAfterwards)
{
    const auto gain = plugin (fixtures::gainBundle), latency = plugin (fixtures::latencyBundle),
               crash = plugin (fixtures::scanCrashBundle);
    const auto absent = (scratch / "plugins" / "Absent.vst3").getFullPathName();

    // Four identifiers, but the result is 2: the crash and the absent path add nothing to it, and
    // neither of them stops the scan of the others.
    EXPECT_EQ (scan ({ gain, crash, latency, absent }), 2);
    // The second rack further down knows only what is in the folder, so the lists have to be
    // written before it loads.
    EXPECT_TRUE (cache.save());

    const auto log = readScanLog (cacheFolder);
    EXPECT_EQ (outcomesFor (log, gain), (juce::StringArray { "ok" }));
    EXPECT_EQ (outcomesFor (log, latency), (juce::StringArray { "ok" }));
    EXPECT_EQ (outcomesFor (log, crash), (juce::StringArray { "crashed" }));
    // A process ended by a signal has no exit status of its own, and the log shows -1 in its
    // place.
    EXPECT_EQ (lastLineFor (log, crash)->exit, "exit=-1");
    EXPECT_EQ (outcomesFor (log, absent), (juce::StringArray { "missing" }));
    EXPECT_EQ (cache.blacklist(), (juce::StringArray { crash }));
    // An absent path goes on its own list and not on the blacklist.
    EXPECT_EQ (cache.missing(), (juce::StringArray { absent }));

    // The blacklist holds however the path is spelled: never probed, never scanned again.
    const auto respelled = scratch.file().getFullPathName() + "/./plugins//" + juce::File (crash).getFileName();
    // The path has an extra "/./" and a doubled slash, so a plain comparison of the text would
    // miss the entry.
    EXPECT_TRUE (cache.isBlacklisted (respelled));
    EXPECT_FALSE (cache.isBlacklisted (gain));
    EXPECT_TRUE (cache.idsToProbe ("VST3", { respelled }).isEmpty());

    // Another rack, in this process or another, knows the fixtures from the cache.
    juce::AudioPluginFormatManager otherFormats;
    otherFormats.addDefaultFormats();
    // It shares nothing with the first scanner but the folder, and has a format manager of its
    // own.
    PluginScanner rack (otherFormats, cacheFolder);
    ASSERT_TRUE (rack.load());
    juce::StringArray names;
    for (auto& t : rack.knownList().getTypes())
        names.add (t.name);
    // Sorted, so that the comparison does not depend on the order in which the types were added or
    // read back.
    names.sort (false);
    EXPECT_EQ (names, (juce::StringArray { fixtures::gainName, fixtures::latencyName }));
    EXPECT_TRUE (rack.knownList().getBlacklistedFiles().contains (crash));

    // Nothing changed on disk: the next scan examines nothing but the missing path
    // (which has no stamp) and leaves the crasher alone.
    EXPECT_EQ (rack.idsToProbe ("VST3", { gain, crash, latency, absent }), (juce::StringArray { absent }));

    // The listed descriptions load for real.
    juce::String error;
    auto instance = otherFormats.createPluginInstance (*rack.knownList().getTypeForFile (gain), 48000.0, 512, error);
    EXPECT_NE (instance, nullptr) << error;
}

// A host that ignores SIGCHLD: the scanner's own status line keeps a healthy plug-in
// off the blacklist and its description in the list; a crash stays unknown, never blamed.
TEST_F (RealScan, AScanInAHostThatIgnoresChildSignalsKeepsTheFixtureOffTheBlacklist)
{
    const auto gain = plugin (fixtures::gainBundle), crash = plugin (fixtures::scanCrashBundle);
    {
        // While SIGCHLD is ignored the system reaps children by itself and waiting for one yields
        // no exit status. What remains is the "scanner exit status" line, which a scanner that
        // crashes does not get to write.
        const IgnoredChildSignal ignored;
        // The healthy plug-in alone is counted.
        EXPECT_EQ (scan ({ gain, crash }), 1);
    }
    const auto log = readScanLog (cacheFolder);
    EXPECT_EQ (outcomesFor (log, gain), (juce::StringArray { "ok" }));
    EXPECT_EQ (outcomesFor (log, crash), (juce::StringArray { "unknown" }));
    // Without a status there is no proof of a crash, so "unknown" must not lead to the blacklist.
    EXPECT_TRUE (cache.blacklist().isEmpty());
    EXPECT_FALSE (cache.knownList().getBlacklistedFiles().contains (gain));
    ASSERT_NE (cache.knownList().getTypeForFile (gain), nullptr);
    EXPECT_EQ (cache.knownList().getTypeForFile (gain)->name, fixtures::gainName);
}

TEST_F (RealScan, AQuarantinedCrasherIsQuarantinedNotBlacklisted)
{
    const auto crash = plugin (fixtures::scanCrashBundle);
    // The mark is put on the bundle folder itself, in this test's own copy.
    ASSERT_TRUE (quarantineAttribute::set (juce::File (crash), "0081;5f000000;Safari;"));
    EXPECT_TRUE (PluginScanner::isQuarantined (crash));

    scan ({ crash });
    // The same bundle is logged as "crashed" when it has no mark; here the quarantine takes
    // precedence.
    EXPECT_EQ (outcomesFor (readScanLog (cacheFolder), crash), (juce::StringArray { "quarantined" }));
    EXPECT_EQ (cache.quarantine(), (juce::StringArray { crash }));
    EXPECT_TRUE (cache.blacklist().isEmpty());
    // No stamp is recorded, so the bundle does not pass for one already examined.
    EXPECT_TRUE (cache.stamps().empty());

    // Still quarantined: skipped without a line. Allowed by the user: examined again.
    scan ({ crash });
    EXPECT_EQ (readScanLog (cacheFolder).size(), 1u);
    ASSERT_TRUE (quarantineAttribute::remove (juce::File (crash)));
    scan ({ crash });
    EXPECT_EQ (outcomesFor (readScanLog (cacheFolder), crash),
               (juce::StringArray { "quarantined", "unquarantined", "crashed" }));
}

using RealScanThreaded = RealScan;

TEST_F (RealScanThreaded, AHangingPluginIsKilledAtTheTimeOut)
{
    // The scan's time limit runs on this clock, so a limit of 60000 ms can pass without the test
    // waiting for a minute.
    ScopedManualClock clock;
    const auto hang = plugin (fixtures::scanHangBundle);
    // Set from the callback while the scan runs on its own thread, and read here. Zero means that
    // no child has started yet.
    std::atomic<int> childPid { 0 };
    cache.onChildStarted = [&] (int pid, const juce::String&) { childPid = pid; };

    ScanThread thread ([&] { return scan ({ hang }, 60000); });
    thread.startThread();
    // The clock may be moved only once the child runs, so that the whole 60000 ms count against
    // it.
    ASSERT_TRUE (pumpUntil ([&] { return childPid.load() != 0; }, 30000));
    clock.advance (60000);
    ASSERT_TRUE (pumpUntil ([&] { return thread.finished.load(); }, 30000));

    const auto log = readScanLog (cacheFolder);
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0].outcome, "timeout");
    EXPECT_EQ (log[0].detail, "killed after timeout");
    EXPECT_EQ (cache.timeouts(), (juce::StringArray { hang }));
    // Giving up on the plug-in is not enough: its process must have ended too.
    EXPECT_TRUE (processGone (childPid.load()));
    // Unlike a crash, a time-out does not rule the plug-in out, and the next scan tries it again.
    EXPECT_EQ (cache.idsToProbe ("VST3", { hang }), (juce::StringArray { hang }));
}

TEST_F (RealScanThreaded, AStoppedScanEndsPromptly)
{
    const auto hang = plugin (fixtures::scanHangBundle), gain = plugin (fixtures::gainBundle);
    std::atomic<int> childPid { 0 };
    cache.onChildStarted = [&] (int pid, const juce::String&) { childPid = pid; };

    ScanThread thread ([&] { return scan ({ hang, gain }, 60000); });
    thread.startThread();
    ASSERT_TRUE (pumpUntil ([&] { return childPid.load() != 0; }, 30000));
    // Real time, to let the scan settle into waiting for the child before it is told to stop.
    juce::Thread::sleep (300);

    const auto asked = juce::Time::getMillisecondCounter();
    thread.signalThreadShouldExit();
    // Waits longer than the 20000 ms allowed below, so that a slow stop is reported with its
    // duration.
    ASSERT_TRUE (pumpUntil ([&] { return thread.finished.load(); }, 60000));
    // The unsigned difference stays right when the counter wraps: asked at 4294967290 and read
    // again at 10, it gives 16.
    EXPECT_LT (juce::Time::getMillisecondCounter() - asked, 20000u); // the aim is one 200 ms slice
    EXPECT_TRUE (processGone (childPid.load()));
    // Being stopped says nothing about the plug-in, so no outcome is logged for it.
    EXPECT_FALSE ((cacheFolder / "scan_log.txt").exists());
    // The healthy plug-in came second in the list and was not reached.
    EXPECT_EQ (cache.knownList().getNumTypes(), 0);
}

TEST_F (RealScan, TheProductItselfIsNeverStarted)
{
    const juce::String own { DORVEL_SONIVANE_BUNDLE };
    std::atomic<int> started { 0 };
    // Counts child processes, so the test shows that none was started and not just that the result
    // was 0.
    cache.onChildStarted = [&] (int, const juce::String&) { ++started; };
    EXPECT_EQ (scan ({ own }), 0);
    EXPECT_EQ (started.load(), 0);
    EXPECT_EQ (outcomesFor (readScanLog (cacheFolder), own), (juce::StringArray { "skipped-self" }));
}
}
