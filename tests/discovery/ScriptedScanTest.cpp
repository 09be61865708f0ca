// The scan's handling of every way a scanner child can end, driven by a small shell
// program in place of the scanner, told per identifier what to write and how to end.
// The real scanner on real bundles is in RealScannerTest.

#include "discovery/PluginScanner.h"
#include "discovery/QuarantineAttributeStandIn.h"
#include "rack/Clock.h"
#include "tests/discovery/ScanRunSupport.h"
#include "tests/support/MessageThread.h"

#include <gtest/gtest.h>

#include <csignal>

namespace dorvel
{
namespace
{
    using namespace testing;

    // The stand-in scanner: checks its command line, notes it, appends the
    // identifier's prepared output and ends the way the identifier says.
    const char* const scannerScript = R"script(#!/bin/sh
[ "$#" -eq 5 ] && [ "$3" = "--no-hub" ] && [ "$4" = "--out" ] || exit 97
printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$5" "$(stat -c %a "$5")" >> "$(dirname "$0")/calls.log"
[ -f "$2/output" ] && cat "$2/output" >> "$5"
how=$(cat "$2/how" 2>/dev/null)
case "$how" in
    exit*) exit ${how#exit } ;;
    signal) kill -SEGV $$ ;;
    hang) echo $$ > "$2/pid"; exec sleep 600 ;;
esac
exit 96
)script";

    // Gives a test its own scratch folder with the shell scanner, plug-in folders and cache. A
    // plug-in's identifier is the path of its folder, in which the script finds "how" (the way to
    // end) and "output" (what to write). The script notes its calls in calls.log beside itself,
    // which calls() reads back. So a test prepares folders, runs scan() and compares the lists,
    // stamps, log and calls.
    struct ScriptedScan : ::testing::Test
    {
        ScriptedScan()
        {
            formats.addDefaultFormats();
            writeBytes (scanner, scannerScript);
            scanner.setExecutePermission (true);
        }

        // A bundle-like folder whose scan ends as `how` says ("exit N", "signal", "hang").
        juce::String plugin (const juce::String& name, const juce::String& how, const juce::String& output = {})
        {
            const auto bundle = makeFakeBundle (scratch / "plugins", name);
            writeBytes (bundle / "how", how.toStdString());
            if (output.isNotEmpty())
                writeBytes (bundle / "output", output.toStdString());
            return bundle.getFullPathName();
        }

        // Makes the line a scanner writes for one plug-in. It has to be a single line, as the scan
        // reads the output line by line. Distinct uids matter when two plug-ins share a file: the
        // known list tells them apart by identifier and ids, so 11 and 12 in one file stay two.
        static juce::String descriptionLine (const juce::String& id, const juce::String& name, int uid)
        {
            juce::PluginDescription d;
            d.pluginFormatName = "VST3";
            d.fileOrIdentifier = id;
            d.name = name;
            d.manufacturerName = "Maker";
            d.uniqueId = uid;
            d.deprecatedUid = uid;
            return d.createXml()->toString (juce::XmlElement::TextFormat().singleLine());
        }

        struct Call
        {
            juce::String format, id, out, mode; // the output file's mode as the child found it
        };

        // Splits each logged call at its tabs. No log file gives an empty list. The script exits
        // with 97 before it logs if its command line is wrong, so such a call is absent here.
        std::vector<Call> calls() const
        {
            std::vector<Call> result;
            for (auto& line : linesOf (scanner.getSiblingFile ("calls.log")))
            {
                const auto f = juce::StringArray::fromTokens (line, "\t", "");
                result.push_back ({ f[0], f[1], f[2], f[3] });
            }
            return result;
        }

        int scan (const juce::StringArray& ids, bool retry = false, int timeoutMs = 60000)
        {
            return cache.scanIdentifiersOutOfProcess ("VST3", ids, scanner, timeoutMs, retry);
        }

        ScratchFolder scratch;
        juce::File scanner = scratch / "bin" / "fake_scanner";
        juce::AudioPluginFormatManager formats;
        // Last because it is built from formats and scratch; it is also destroyed first, while
        // both still exist.
        PluginScanner cache { formats, scratch / "cache" };
    };
}

// Six identifiers with six ends in one scan. The log must have them in the order given, each with
// its outcome, and an identifier may be on no list but its own; the usage error lands on none.
TEST_F (ScriptedScan, EveryEndOfAChildLandsInItsList)
{
    const auto ok = plugin ("Ok.vst3", "exit 0");
    // Written after the bundle is made, since the descriptions need its path. The third line isn't
    // XML and has to be passed over without spoiling the two before it.
    writeBytes (juce::File (ok) / "output",
                (descriptionLine (ok, "First", 11) + "\n" + descriptionLine (ok, "Second", 12)
                 + "\nthis is not a description\n")
                    .toStdString());
    const auto none = plugin ("None.vst3", "exit 1", "nothing in here\n");
    const auto usage = plugin ("Usage.vst3", "exit 2", "unknown format\n");
    const auto crashed = plugin ("Crash.vst3", "signal", "about to crash\n");
    const auto failed = plugin ("Status5.vst3", "exit 5");
    // Ends by the same signal as Crash; the quarantine attribute alone turns the outcome from
    // crashed into quarantined and keeps it off the blacklist. The child is still started, because
    // the identifier isn't on the quarantine list yet.
    const auto quarantined = plugin ("Quarantined.vst3", "signal");
    ASSERT_TRUE (quarantineAttribute::set (juce::File (quarantined), "0081;5f000000;Safari;"));

    // What "None" held before is gone after its scan.
    juce::PluginDescription before;
    before.pluginFormatName = "VST3";
    before.fileOrIdentifier = none;
    before.name = "Old";
    before.uniqueId = 5;
    cache.knownList().addType (before);

    const auto difference = scan ({ ok, none, usage, crashed, failed, quarantined });
    EXPECT_EQ (difference, 1); // two added, one removed

    const auto log = readScanLog (scratch / "cache");
    // Asserted because the loop below uses the log's size to index the six expected rows.
    ASSERT_EQ (log.size(), 6u);
    // A child killed by a signal has no exit status and is logged as -1. Status 1 means nothing
    // found, 2 a usage error, and another one such as 5 counts as a crash.
    const std::tuple<juce::String, const char*, const char*> expected[] = {
        { ok, "ok", "exit=0" },           { none, "missing", "exit=1" },  { usage, "usage-error", "exit=2" },
        { crashed, "crashed", "exit=-1" }, { failed, "crashed", "exit=5" }, { quarantined, "quarantined", "exit=-1" },
    };
    for (size_t i = 0; i < log.size(); ++i)
    {
        SCOPED_TRACE (std::get<0> (expected[i]));
        EXPECT_EQ (log[i].id, std::get<0> (expected[i]));
        EXPECT_EQ (log[i].outcome, std::get<1> (expected[i]));
        EXPECT_EQ (log[i].exit, std::get<2> (expected[i]));
        EXPECT_TRUE (log[i].ms.endsWith ("ms") && log[i].ms.dropLastCharacters (2).containsOnly ("0123456789"));
    }
    // The detail is the start of the output, line breaks turned into blanks.
    const auto okText = juce::File (ok).getChildFile ("output").loadFileAsString();
    // The order of steps shows in the result: trimmed first, then each break or tab becomes one
    // blank, then cut at 200 characters.
    EXPECT_EQ (log[0].detail, okText.trim().replaceCharacters ("\r\n\t", "   ").substring (0, 200));
    EXPECT_EQ (log[1].detail, "nothing in here");
    EXPECT_EQ (log[2].detail, "unknown format");
    EXPECT_EQ (log[3].detail, "about to crash");

    juce::StringArray names;
    for (auto& t : cache.knownList().getTypes())
        names.add (t.name);
    names.sort (false);
    EXPECT_EQ (names, (juce::StringArray { "First", "Second" }));

    EXPECT_EQ (cache.missing(), (juce::StringArray { none }));
    EXPECT_EQ (cache.blacklist(), (juce::StringArray { crashed, failed }));
    EXPECT_TRUE (cache.knownList().getBlacklistedFiles().contains (crashed));
    EXPECT_EQ (cache.quarantine(), (juce::StringArray { quarantined }));
    EXPECT_TRUE (cache.timeouts().isEmpty());

    // Stamps: kept for ok, missing and crashed; erased for the usage error and quarantine.
    const auto stamps = cache.stamps();
    for (auto& id : { ok, none, crashed, failed })
        EXPECT_EQ (stamps.count (id), 1u) << id;
    for (auto& id : { usage, quarantined })
        EXPECT_EQ (stamps.count (id), 0u) << id;

    // One child per identifier with exactly the agreed command line, and each output
    // file, made owner-only before the child ran in an owner-only folder of the data
    // folder, is gone.
    const auto made = calls();
    // Six notes also prove the command line, as the script leaves none when it finds an argument
    // wrong.
    ASSERT_EQ (made.size(), 6u);
    EXPECT_EQ (permissionsOf (scratch / "cache" / "scans"), 0700);
    for (auto& c : made)
    {
        EXPECT_EQ (c.format, "VST3");
        const juce::File out (c.out);
        EXPECT_EQ (out.getParentDirectory(), scratch / "cache" / "scans");
        EXPECT_EQ (c.mode, "600");
        EXPECT_TRUE (out.getFileName().matchesWildcard ("sonivane-scan-*.txt", false)) << c.out;
        EXPECT_EQ (out.getFileNameWithoutExtension().fromFirstOccurrenceOf ("sonivane-scan-", false, false).length(), 32);
        EXPECT_FALSE (out.exists());
    }

    const auto p = cache.progress();
    EXPECT_EQ (p.done, 6);
    EXPECT_EQ (p.total, 6);
    EXPECT_FALSE (p.scanning);
}

// Exit 0 logs "ok", but without a description there is no result to keep. Neither a well-formed
// element of another kind nor empty output earns a stamp, so both identifiers are offered for
// probing again.
TEST_F (ScriptedScan, ASuccessWithoutAUsableDescriptionIsTriedAgain)
{
    const auto empty = plugin ("Empty.vst3", "exit 0", "<NOT_A_PLUGIN/>\n");
    const auto silent = plugin ("Silent.vst3", "exit 0");
    EXPECT_EQ (scan ({ empty, silent }), 0);

    const auto log = readScanLog (scratch / "cache");
    EXPECT_EQ (outcomesFor (log, empty), (juce::StringArray { "ok" }));
    EXPECT_EQ (outcomesFor (log, silent), (juce::StringArray { "ok" }));
    EXPECT_TRUE (cache.stamps().empty());
    EXPECT_EQ (cache.idsToProbe ("VST3", { empty, silent }), (juce::StringArray { empty, silent }));
}

TEST_F (ScriptedScan, MalformedOutputLinesAreSkippedAndTheGoodOnesRead)
{
    // The framework's XML parser loops for ever on the first bad line and reads past
    // the end of the second.
    const auto mixed = plugin ("Mixed.vst3", "exit 0");
    // The replacements open up the single self-closing element: the first line gets a processing
    // instruction and text inside, the second stops in the middle of a character reference and has
    // no end tag. The good line comes last, so that it is reached only if both bad ones are
    // skipped.
    writeBytes (juce::File (mixed) / "output",
                (descriptionLine (mixed, "Looping", 1).replace ("/>", "><?pi?>x</PLUGIN>") + "\n"
                 + descriptionLine (mixed, "Cut", 2).replace ("/>", ">&#x") + "\n"
                 + descriptionLine (mixed, "Good", 3) + "\n")
                    .toStdString());

    EXPECT_EQ (scan ({ mixed }), 1);
    ASSERT_EQ (cache.knownList().getNumTypes(), 1);
    EXPECT_EQ (cache.knownList().getTypes()[0].name, "Good");
    EXPECT_EQ (outcomesFor (readScanLog (scratch / "cache"), mixed), (juce::StringArray { "ok" }));
}

TEST_F (ScriptedScan, OnlyTheFirst16MiBOfTheOutputAreRead)
{
    const auto big = plugin ("Big.vst3", "exit 0");
    std::string output = (descriptionLine (big, "Early", 1) + "\n").toStdString();
    // 16 MiB is 16,777,216 bytes, the same as this run of x. As the Early line stands in front,
    // the limit falls inside the run, short of its end by the length of that line. Late lies
    // beyond it and mustn't appear. The cut-off run isn't a description and is passed over.
    output += std::string (16 * 1024 * 1024, 'x');
    output += "\xc3\xa9\n" + (descriptionLine (big, "Late", 2) + "\n").toStdString();
    writeBytes (juce::File (big) / "output", output);

    EXPECT_EQ (scan ({ big }), 1);
    ASSERT_EQ (cache.knownList().getNumTypes(), 1);
    EXPECT_EQ (cache.knownList().getTypes()[0].name, "Early");
    EXPECT_EQ (outcomesFor (readScanLog (scratch / "cache"), big), (juce::StringArray { "ok" }));
}

// Three reasons to start no child. The product's own bundle is logged as skipped; the blacklisted
// one, and the one that is listed as quarantined and still carries the attribute, leave no line.
// Once the attribute is gone, or with retry for the blacklisted one, they are scanned.
TEST_F (ScriptedScan, SkipsTheProductQuarantinedAndBlacklistedIdentifiers)
{
    const auto own = plugin ("Sonivane.vst3", "exit 0");
    const auto black = plugin ("Black.vst3", "exit 0", descriptionLine ("x", "Black", 3) + "\n");
    const auto quarantined = plugin ("Quarantined.vst3", "exit 0", descriptionLine ("y", "Quarantined", 4) + "\n");
    writeBytes (scratch / "cache" / "blacklist.txt", black.toStdString());
    writeBytes (scratch / "cache" / "quarantined.txt", quarantined.toStdString());
    ASSERT_TRUE (cache.load());
    ASSERT_TRUE (quarantineAttribute::set (juce::File (quarantined), "0081;x"));

    EXPECT_EQ (scan ({ own, black, quarantined }), 0);
    EXPECT_TRUE (calls().empty());
    auto log = readScanLog (scratch / "cache");
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0].id, own);
    EXPECT_EQ (log[0].outcome, "skipped-self");
    EXPECT_EQ (log[0].exit, "exit=0");
    EXPECT_EQ (log[0].ms, "0ms");
    EXPECT_EQ (cache.progress().done, 3);

    // The attribute removed: "unquarantined", then the child's own outcome. With retry,
    // the blacklisted one is scanned and leaves the blacklist for good when it succeeds.
    ASSERT_TRUE (quarantineAttribute::remove (juce::File (quarantined)));
    EXPECT_EQ (scan ({ black, quarantined }, true), 2);
    log = readScanLog (scratch / "cache");
    EXPECT_EQ (outcomesFor (log, quarantined), (juce::StringArray { "unquarantined", "ok" }));
    EXPECT_EQ (lastLineFor (log, quarantined)->exit, "exit=0");
    for (auto& line : log)
        EXPECT_TRUE (line.outcome != "unquarantined" || line.detail == "com.apple.quarantine is gone");
    EXPECT_EQ (outcomesFor (log, black), (juce::StringArray { "ok" }));
    EXPECT_TRUE (cache.blacklist().isEmpty());
    // The cache's own list and the framework's known list both hold blacklisted identifiers, and a
    // success must clear the two of them.
    EXPECT_TRUE (cache.knownList().getBlacklistedFiles().isEmpty());
    EXPECT_TRUE (cache.quarantine().isEmpty());
}

// Three identifiers start on one list apiece and go where the new outcome puts them: the crash
// comes back to the blacklist, the timed-out one exits with 1 and moves to missing, and the
// missing one succeeds and leaves its list.
TEST_F (ScriptedScan, ARetriedCrashReturnsToTheBlacklistAndRetriedListsAreLeft)
{
    const auto crash = plugin ("Crash.vst3", "signal");
    const auto slow = plugin ("Slow.vst3", "exit 1");
    const auto gone = plugin ("Gone.vst3", "exit 0", descriptionLine ("z", "Back", 9) + "\n");
    writeBytes (scratch / "cache" / "blacklist.txt", crash.toStdString());
    writeBytes (scratch / "cache" / "timed_out.txt", slow.toStdString());
    writeBytes (scratch / "cache" / "missing.txt", gone.toStdString());
    ASSERT_TRUE (cache.load());

    scan ({ crash, slow, gone }, true);
    EXPECT_EQ (cache.blacklist(), (juce::StringArray { crash }));
    EXPECT_TRUE (cache.knownList().getBlacklistedFiles().contains (crash));
    EXPECT_TRUE (cache.timeouts().isEmpty());
    EXPECT_EQ (cache.missing(), (juce::StringArray { slow }));
}

// In a host that ignores SIGCHLD no wait learns how a child ended: the scanner's last
// line says it, and without that line the end is unknown and blames nothing.
TEST_F (ScriptedScan, WithoutAnExitStatusTheScannersLastLineDecides)
{
    // Two children write the status line as the scanner does, while Crash leaves half a line.
    // Crash starts on the blacklist with a stamp, so the test can see what an unknown end does to
    // both.
    const auto ok = plugin ("Ok.vst3", "exit 0", descriptionLine ("o", "Fine", 3) + "\nscanner exit status: 0\n");
    const auto none = plugin ("None.vst3", "exit 1", "scanner exit status: 1\n");
    const auto crash = plugin ("Crash.vst3", "signal", "half a line");
    writeBytes (scratch / "cache" / "blacklist.txt", crash.toStdString());
    writeBytes (scratch / "cache" / "scan_stamps.txt", (crash + "\told").toStdString());
    ASSERT_TRUE (cache.load());

    {
        const IgnoredChildSignal ignored;
        EXPECT_EQ (scan ({ ok, none, crash }, true), 1);
    }

    const auto log = readScanLog (scratch / "cache");
    ASSERT_EQ (log.size(), 3u);
    EXPECT_EQ (log[0].outcome, "ok");
    EXPECT_EQ (log[0].detail, descriptionLine ("o", "Fine", 3).substring (0, 200)); // without the status line
    EXPECT_EQ (log[1].outcome, "missing");
    EXPECT_EQ (log[2].outcome, "unknown");
    EXPECT_EQ (log[2].exit, "exit=-1");
    EXPECT_EQ (log[2].detail, "the exit status was not available; half a line");

    EXPECT_EQ (cache.knownList().getNumTypes(), 1);
    EXPECT_EQ (cache.missing(), (juce::StringArray { none }));
    // The unknown end puts the identifier back where it was and forgets its stamp.
    EXPECT_EQ (cache.blacklist(), (juce::StringArray { crash }));
    EXPECT_EQ (cache.stamps().count (crash), 0u);
    EXPECT_EQ (cache.stamps().count (ok), 1u);
}

TEST_F (ScriptedScan, AChildThatCannotStartIsBlacklistedWithoutAStamp)
{
    // The scanner exists and may be executed, but this start fails (no interpreter).
    writeBytes (scanner, "#!/nonexistent/interpreter\n");
    // Rewriting the file may not keep its mode. Without the execute bit the scan would refuse the
    // scanner beforehand and blame nothing, which is another case, tested below.
    scanner.setExecutePermission (true);
    const auto id = plugin ("Any.vst3", "exit 0");
    writeBytes (scratch / "cache" / "scan_stamps.txt", (id + "\told").toStdString());
    ASSERT_TRUE (cache.load());

    EXPECT_EQ (scan ({ id }), 0);
    const auto log = readScanLog (scratch / "cache");
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0].outcome, "failed");
    EXPECT_EQ (log[0].exit, "exit=-1");
    EXPECT_EQ (log[0].detail, "ChildProcess::start failed");
    EXPECT_EQ (cache.blacklist(), (juce::StringArray { id }));
    EXPECT_TRUE (cache.knownList().getBlacklistedFiles().contains (id));
    EXPECT_TRUE (cache.stamps().empty());
}

// The scanner is checked before anything is scanned. If it is absent, a folder or not executable,
// the call returns 0 with one message in the file log; no plug-in is blamed and no scan log begun.
// A folder is reported as not found, like an absent file.
TEST_F (ScriptedScan, AMissingOrUnusableScannerBlacklistsNothing)
{
    const auto id = plugin ("Any.vst3", "exit 0");

    for (auto kind : { "missing", "not executable", "a folder" })
    {
        SCOPED_TRACE (kind);
        CapturingLogger fileLog;
        juce::File exe;
        if (juce::String (kind) == "missing")
            exe = scratch / "bin" / "absent";
        else if (juce::String (kind) == "not executable")
        {
            exe = scratch / "bin" / "plain";
            writeBytes (exe, scannerScript);
        }
        else
            exe = scratch / "bin";

        EXPECT_EQ (cache.scanIdentifiersOutOfProcess ("VST3", { id }, exe, 60000, false), 0);
        ASSERT_EQ (fileLog.messages().size(), 1);
        EXPECT_TRUE (fileLog.messages()[0].startsWith (juce::String (kind) == "not executable"
                                                      ? "[PluginScanner] scanner executable cannot be run: "
                                                      : "[PluginScanner] scanner executable not found: "))
            << fileLog.messages()[0];
        EXPECT_TRUE (fileLog.messages()[0].endsWith (exe.getFullPathName()));
        EXPECT_FALSE (cache.progress().scanning);
        EXPECT_EQ (cache.progress().total, 0);
        EXPECT_TRUE (cache.blacklist().isEmpty());
    }
    EXPECT_FALSE ((scratch / "cache" / "scan_log.txt").exists());

    // The scanner is the working one here, so the format name is what stops the scan. The check on
    // calls covers the four attempts together.
    EXPECT_EQ (cache.scanIdentifiersOutOfProcess ("LV2", { id }, scanner, 60000, false), 0);
    EXPECT_TRUE (calls().empty());
}

// The scan runs on its own thread while the test moves the clock or asks it to stop.
using ScriptedScanThreaded = ScriptedScan;

TEST_F (ScriptedScanThreaded, AHangIsKilledAtTheTimeOutAndTriedAgainNextTime)
{
    // 0xffffff00 is 256 ms short of the wrap, so a start there plus 60000 ms gives a deadline at
    // 59744. A plain comparison of now with the deadline would see the time-out at once.
    ScopedManualClock clock (0xffffff00u); // the deadline lies across the counter's wrap
    const auto hang = plugin ("Hang.vst3", "hang");
    const auto quarantinedHang = plugin ("QuarantinedHang.vst3", "hang");
    ASSERT_TRUE (quarantineAttribute::set (juce::File (quarantinedHang), "q"));
    writeBytes (scratch / "cache" / "scan_stamps.txt", (hang + "\told\n" + quarantinedHang + "\told").toStdString());
    ASSERT_TRUE (cache.load());

    std::atomic<int> started { 0 };
    std::vector<int> pids;
    std::mutex pidsMutex;
    cache.onChildStarted = [&] (int pid, const juce::String&) {
        const std::lock_guard<std::mutex> g (pidsMutex);
        pids.push_back (pid);
        // Raised after the pid is stored, so that once the test sees the new count, the pid is in
        // the list.
        ++started;
    };

    ScanThread thread ([&] { return scan ({ hang, quarantinedHang }, false, 60000); });
    thread.startThread();
    // One round per child: wait until it runs, show that real time alone doesn't end it, then move
    // the clock by exactly the time-out. The second child starts after the first has been ended.
    for (int expected = 1; expected <= 2; ++expected)
    {
        ASSERT_TRUE (pumpUntil ([&] { return started.load() >= expected; }, 30000));
        juce::Thread::sleep (250); // a wait slice or so: not timed out while the clock stands
        EXPECT_FALSE (thread.finished.load());
        clock.advance (60000);
    }
    ASSERT_TRUE (pumpUntil ([&] { return thread.finished.load(); }, 30000));

    const auto log = readScanLog (scratch / "cache");
    ASSERT_EQ (log.size(), 2u);
    EXPECT_EQ (log[0].outcome, "timeout");
    EXPECT_EQ (log[0].exit, "exit=-1");
    // Exact, because the scan measures with the manual clock, which moves only by the advance
    // above.
    EXPECT_EQ (log[0].ms, "60000ms");
    EXPECT_EQ (log[0].detail, "killed after timeout");
    EXPECT_EQ (log[1].outcome, "quarantined");
    EXPECT_EQ (log[1].detail, "killed after timeout");
    EXPECT_EQ (cache.timeouts(), (juce::StringArray { hang }));
    EXPECT_EQ (cache.quarantine(), (juce::StringArray { quarantinedHang }));
    EXPECT_TRUE (cache.stamps().empty());
    // A killed child that nobody has waited for would still answer signal 0, so this shows that
    // they were reaped too. The script's exec keeps the pid for the sleep, so no second process is
    // left behind.
    for (auto pid : pids)
        EXPECT_TRUE (processGone (pid)) << pid;

    // A timed-out identifier is examined again at the next scan.
    EXPECT_EQ (cache.idsToProbe ("VST3", { hang }), (juce::StringArray { hang }));
}

// Hang starts on two lists and with a stamp, and its retry is under way when the stop comes. A
// stop says nothing about the plug-in, so lists and stamp must end up as before and the log
// unchanged.
TEST_F (ScriptedScanThreaded, AStopKillsTheChildAndPutsTheIdentifierBack)
{
    const auto hang = plugin ("Hang.vst3", "hang");
    const auto next = plugin ("Next.vst3", "exit 0");
    writeBytes (scratch / "cache" / "blacklist.txt", hang.toStdString());
    writeBytes (scratch / "cache" / "timed_out.txt", hang.toStdString());
    writeBytes (scratch / "cache" / "scan_stamps.txt", (hang + "\tkept").toStdString());
    std::string longLog;
    for (int i = 0; i < 2100; ++i)
        longLog += "old line\r\n";
    writeBytes (scratch / "cache" / "scan_log.txt", longLog);
    ASSERT_TRUE (cache.load());

    std::atomic<int> childPid { 0 };
    cache.onChildStarted = [&] (int pid, const juce::String&) { childPid = pid; };

    // Retry: the known crasher leaves the blacklist while its child runs.
    ScanThread thread ([&] { return scan ({ hang, next }, true); });
    thread.startThread();
    ASSERT_TRUE (pumpUntil ([&] { return childPid.load() != 0; }, 30000));
    EXPECT_FALSE (cache.blacklist().contains (hang));
    // The pid is reported when the child starts, before its script has noted the
    // call: the stop comes once the child hangs (it has written its pid file).
    ASSERT_TRUE (pumpUntil ([&] { return juce::File (hang).getChildFile ("pid").loadFileAsString().trim().isNotEmpty(); }, 30000));

    const auto asked = juce::Time::getMillisecondCounter();
    // Asks through the thread's exit flag. The scan notices it while it waits for the child, kills
    // the child and returns, after which finished is set.
    thread.signalThreadShouldExit();
    ASSERT_TRUE (pumpUntil ([&] { return thread.finished.load(); }, 60000));
    // Far below the 60 s time-out (the aim is one wait slice, 200 ms).
    EXPECT_LT (juce::Time::getMillisecondCounter() - asked, 20000u);

    EXPECT_TRUE (processGone (childPid.load()));
    EXPECT_EQ (calls().size(), 1u);                            // the next identifier was not started
    EXPECT_EQ (testing::linesOf (scratch / "cache" / "scan_log.txt").size(), 2100); // no line, no trimming
    EXPECT_EQ (cache.blacklist(), (juce::StringArray { hang }));
    EXPECT_TRUE (cache.knownList().getBlacklistedFiles().contains (hang));
    EXPECT_EQ (cache.timeouts(), (juce::StringArray { hang }));
    // A stop keeps the stamp, where an unknown end or a time-out erases it.
    EXPECT_EQ (cache.stamps().at (hang), "kept");
    EXPECT_FALSE (juce::File (calls()[0].out).exists());

    const auto p = cache.progress();
    EXPECT_FALSE (p.scanning);
    // The interrupted identifier counts as done; the one that wasn't started doesn't.
    EXPECT_EQ (p.done, 1);
    EXPECT_EQ (p.total, 2);
}

// An exception from the observer stays with its identifier: the child is killed, the lists are put
// back, the message goes to the file log instead of the scan log, and the next identifier is
// scanned.
TEST_F (ScriptedScan, AnIdentifierThatThrowsGoesBackOnItsListsAndTheScanGoesOn)
{
    // "hang" keeps the child asleep for 600 seconds, so it can be gone at the check below only if
    // the scan ended it when the exception came.
    const auto throws = plugin ("Throws.vst3", "hang");
    const auto next = plugin ("Next.vst3", "exit 0", descriptionLine ("n", "Next", 1) + "\n");
    // Being on the missing list doesn't keep an identifier from an ordinary scan, as the blacklist
    // does, so no retry is needed below.
    writeBytes (scratch / "cache" / "missing.txt", throws.toStdString());
    ASSERT_TRUE (cache.load());

    int pid = 0;
    cache.onChildStarted = [&] (int childPid, const juce::String& id) {
        if (id == throws)
        {
            pid = childPid;
            throw std::runtime_error ("observer failed");
        }
    };

    CapturingLogger fileLog;
    EXPECT_EQ (scan ({ throws, next }), 1);
    EXPECT_TRUE (processGone (pid));
    EXPECT_EQ (cache.missing(), (juce::StringArray { throws }));
    EXPECT_EQ (outcomesFor (readScanLog (scratch / "cache"), throws), juce::StringArray());
    EXPECT_EQ (outcomesFor (readScanLog (scratch / "cache"), next), (juce::StringArray { "ok" }));
    ASSERT_EQ (fileLog.messages().size(), 1);
    EXPECT_TRUE (fileLog.messages()[0].contains ("observer failed"));
    EXPECT_EQ (cache.progress().done, 2);
}
}
