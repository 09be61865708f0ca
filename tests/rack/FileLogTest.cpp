/*
 * Checks the log file and the diagnostics report. ProcessLogger turns messages into lines with
 * time and process id and appends them; FileLog reads the end of such a file, cuts it down when it
 * is too large, and installs the logger for the process. Tests of install() run in child
 * processes, since the current logger is shared by the whole process, and the parent then inspects
 * the file left behind. The diagnostics tests compare whole texts built from plain facts.
 */
#include "rack/Clock.h"
#include "rack/DataDirectory.h"
#include "rack/Diagnostics.h"
#include "rack/FileLog.h"
#include "rack/Platform.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace dorvel
{
using testing::CapturingLogger;
using testing::permissionsOf;
using testing::ScopedEnv;
using testing::ScratchFolder;
using testing::textOf;

namespace
{
    // Writes the bytes exactly as given, without converting line ends, because the tests below
    // depend on exact sizes and on mixed line ends.
    void writeBytes (const juce::File& file, const std::string& bytes)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
    }

    // Numbered LF lines of 40 bytes up to at least `size` bytes; the start offset of
    // each line goes to `offsets`.
    std::string numberedLines (size_t size, std::vector<size_t>* offsets = nullptr)
    {
        // Each line has its own number, so searching for a line's text finds one place only. The
        // last line is always complete, which may take the text slightly past the requested size.
        std::string text;
        for (int n = 0; text.size() < size; ++n)
        {
            if (offsets != nullptr)
                offsets->push_back (text.size());
            char line[64];
            std::snprintf (line, sizeof (line), "line %06d ............................\n", n);
            text += line;
        }
        return text;
    }

    // The line end stays on each piece, so a check can tell a finished line from a cut one: "a\nb"
    // gives "a\n" and "b". Empty text gives no lines.
    std::vector<std::string> splitKeepingEnds (const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size())
        {
            auto end = text.find ('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            lines.push_back (text.substr (start, end - start));
            start = end;
        }
        return lines;
    }

    // Group 1 is the process id and group 2 the message. The dot matches neither CR nor LF, so a
    // line ending in CR LF or a message broken in two fails the match.
    const std::regex lineShape (R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\] (.*)\n$)");
}

TEST (FileLog, LineCarriesLocalTimeAndProcessId)
{
    const ScopedManualClock time (1000, 1'700'000'123'456LL);
    // The expected time goes through juce::Time as well, because the local time depends on the
    // zone of the machine. The format has whole seconds, so the 456 ms disappear.
    const auto expectedTime = juce::Time (1'700'000'123'456LL).formatted ("%Y-%m-%d %H:%M:%S");
    EXPECT_EQ (ProcessLogger::formatLine ("[RackChain] slot 1 loaded"),
               expectedTime + " [" + juce::String (platform::processId()) + "] [RackChain] slot 1 loaded\n");
}

TEST (FileLog, LoggerAppendsOwnerOnlyLinesAndDropsWhatItCannotWrite)
{
    ScratchFolder scratch;
    const auto file = scratch / "sonivane.log";
    ProcessLogger logger (file.getFullPathName());
    logger.logMessage ("[Sonivane] first");
    logger.logMessage ("[Sonivane] second");

    const auto lines = splitKeepingEnds (textOf (file));
    // Exactly two lines also means that the logger adds no banner or blank line of its own.
    ASSERT_EQ (lines.size(), 2u);
    std::smatch match;
    ASSERT_TRUE (std::regex_match (lines[0], match, lineShape)) << lines[0];
    EXPECT_EQ (match[1].str(), std::to_string (platform::processId()));
    EXPECT_EQ (match[2].str(), "[Sonivane] first");
    EXPECT_TRUE (std::regex_match (lines[1], match, lineShape));
    EXPECT_EQ (match[2].str(), "[Sonivane] second");
    EXPECT_EQ (permissionsOf (file), 0600);

    // The parent folder does not exist; the logger neither creates it nor reports the failure.
    ProcessLogger nowhere ((scratch / "missing/sonivane.log").getFullPathName());
    nowhere.logMessage ("lost"); // dropped quietly
    EXPECT_FALSE ((scratch / "missing").exists());
}

// Four threads share one logger without any lock in the test, so keeping lines whole is up to
// logMessage. Text from two threads mixed within a line would break the pattern, the sscanf or the
// count of 800.
TEST (FileLogThreaded, ConcurrentWritersKeepEveryLineWhole)
{
    ScratchFolder scratch;
    const auto file = scratch / "sonivane.log";
    ProcessLogger logger (file.getFullPathName());

    constexpr int threads = 4, perThread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back ([&logger, t] {
            for (int i = 0; i < perThread; ++i)
                logger.logMessage ("[Test] writer " + juce::String (t) + " line " + juce::String (i));
        });
    for (auto& w : writers)
        w.join();

    const auto lines = splitKeepingEnds (textOf (file));
    ASSERT_EQ (lines.size(), size_t (threads * perThread));
    // Holds the next line number expected from each writer. Lines of different writers may
    // alternate freely, but a lost, repeated or swapped line of one writer breaks its count.
    std::vector<int> next (threads, 0);
    for (const auto& line : lines)
    {
        std::smatch match;
        ASSERT_TRUE (std::regex_match (line, match, lineShape)) << line;
        int t = -1, i = -1;
        ASSERT_EQ (std::sscanf (match[2].str().c_str(), "[Test] writer %d line %d", &t, &i), 2);
        // The number was read from the file, so it is checked before it serves as an index.
        ASSERT_TRUE (t >= 0 && t < threads);
        EXPECT_EQ (i, next[(size_t) t]++); // each writer's lines in its own order
    }
}

TEST (FileLog, TailReadsTheLastNonEmptyLines)
{
    ScratchFolder scratch;
    const auto file = scratch / "sonivane.log";
    // Mixes LF, CR LF and a lone CR as line ends, with empty lines between. Empty lines are
    // dropped before the limit counts, so a maximum of 2 gives "d" and " e ", and the spaces
    // around e are kept.
    writeBytes (file, "a\nb\r\nc\rd\n\n\r\n e \n");

    struct Case
    {
        int maximum;
        juce::StringArray expected;
    };
    for (const auto& c : { Case { 10, { "a", "b", "c", "d", " e " } }, Case { 2, { "d", " e " } }, Case { 0, {} },
                           Case { -1, {} } })
        EXPECT_EQ (FileLog::tail (file, c.maximum), c.expected) << c.maximum;

    EXPECT_TRUE (FileLog::tail (scratch / "missing.log", 10).isEmpty());
    EXPECT_TRUE (FileLog::tail (scratch.file(), 10).isEmpty()); // a folder

    // The first line is valid UTF-8 and must come through unchanged; in the second, each of the
    // two invalid bytes turns into one question mark.
    writeBytes (file, "caf\xc3\xa9\nbad \xff\xfe byte\n");
    juce::StringArray expected;
    // juce::String expects plain ASCII from a char pointer, so the UTF-8 bytes have to be named as
    // such.
    expected.add (juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")));
    expected.add ("bad ?? byte");
    EXPECT_EQ (FileLog::tail (file, 10), expected);
}

TEST (FileLog, TailOfALargeLogReadsOnlyItsLastHalfMegabyte)
{
    ScratchFolder scratch;
    const auto file = scratch / "sonivane.log";
    // 700 KiB is well above the 512 KiB that are read, while 200 short lines lie far inside them.
    const auto text = numberedLines (700 * 1024);
    writeBytes (file, text);

    const auto last = FileLog::tail (file, 200);
    ASSERT_EQ (last.size(), 200);
    const auto lines = splitKeepingEnds (text);
    EXPECT_EQ (last[199].toStdString() + "\n", lines.back());
    EXPECT_EQ (last[0].toStdString() + "\n", lines[lines.size() - 200]);

    // Without a limit: the whole lines that start inside the last 512 KiB.
    const auto all = FileLog::tail (file, 1 << 20);
    // 524288 bytes are 512 KiB, so this is the offset at which reading begins.
    const auto start = text.size() - 524288;
    ASSERT_GT (all.size(), 0);
    const auto firstKept = text.find (all[0].toStdString() + "\n");
    // The line that the offset falls into is incomplete and must be left out, so the first one
    // returned starts later.
    EXPECT_GT (firstKept, start);
    EXPECT_EQ (text.rfind ('\n', firstKept - 1) + 1, firstKept); // starts a line
    // The next line start lies within one line's length of the offset, so no whole line was lost
    // either.
    EXPECT_LT (firstKept - start, size_t (41));
}

TEST (FileLog, TrimCutsOnlyAboveHalfAMegabyte)
{
    ScratchFolder scratch;
    const auto file = scratch / "sonivane.log";

    // With the line feed the file has exactly 524288 bytes, which is still allowed.
    const std::string exact (524288 - 1, 'x');
    writeBytes (file, exact + "\n");
    EXPECT_FALSE (FileLog::trim (file));
    EXPECT_EQ (file.getSize(), 524288);

    // One byte more: the cut starts inside the first line, which goes.
    const std::string filler (524289 - 13 - 1, 'x');
    writeBytes (file, "first\nsecond\n" + filler + "\n");
    ASSERT_EQ (file.getSize(), 524289);
    EXPECT_TRUE (FileLog::trim (file));
    // Kept lines are rewritten with CR LF, whereas the logger ends its own lines with LF.
    EXPECT_EQ (textOf (file), "second\r\n" + filler + "\r\n");
    EXPECT_EQ (permissionsOf (file), 0600);
}

// Installing the file log is once per process, so each case runs in a child process.
TEST (FileLogDeathTest, InstallCutsAnOversizedLogAndWritesOneBanner)
{
    // The child repeats the set-up from the top of the test, so it writes the large file again
    // before it calls install(). The named scratch folder must be the same one in both processes,
    // as the parent reads the result.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    ScratchFolder scratch ("file-log-install");
    const auto file = scratch / "Logs/sonivane.log";
    std::vector<size_t> offsets;
    const auto original = numberedLines (600 * 1024, &offsets);
    writeBytes (file, original);

    EXPECT_EXIT (
        {
            FileLog::install ("Sonivane 0.2.4 VST3 in Unknown on Linux", file);
            FileLog::install ("second banner", file);
            DORVEL_CHILD_CHECK (dynamic_cast<ProcessLogger*> (juce::Logger::getCurrentLogger()) != nullptr);
            juce::Logger::writeToLog ("[Test] after the banner");
            DORVEL_CHILD_DONE();
        },
        ::testing::ExitedWithCode (0), "");

    // The kept lines: those that start after the cut point, now with CR LF.
    const auto cutPoint = original.size() - 524288;
    // Builds the expected text from the recorded offsets, independently of how the file was cut.
    // Each kept line loses its LF, hence the - 1, and gets CR LF; the last line has no following
    // offset and ends at the end of the text.
    std::string expectedKept;
    for (size_t i = 0; i < offsets.size(); ++i)
        if (offsets[i] > cutPoint)
        {
            const auto end = i + 1 < offsets.size() ? offsets[i + 1] : original.size();
            expectedKept += original.substr (offsets[i], end - offsets[i] - 1) + "\r\n";
        }

    const auto content = textOf (file);
    ASSERT_GE (content.size(), expectedKept.size());
    // Comparing the start of the file first separates the cut lines from those that the child
    // appended.
    EXPECT_EQ (content.substr (0, expectedKept.size()), expectedKept);

    const auto appended = splitKeepingEnds (content.substr (expectedKept.size()));
    // Two lines are the first banner and the message after it. The second install() added none, so
    // a repeated call in the same process has no effect on the log.
    ASSERT_EQ (appended.size(), 2u) << content.substr (expectedKept.size());
    std::smatch match;
    ASSERT_TRUE (std::regex_match (appended[0], match, lineShape)) << appended[0];
    EXPECT_EQ (match[2].str(), "Sonivane 0.2.4 VST3 in Unknown on Linux");
    ASSERT_TRUE (std::regex_match (appended[1], match, lineShape)) << appended[1];
    EXPECT_EQ (match[2].str(), "[Test] after the banner");
    // The file existed beforehand with ordinary permissions, so installing also has to tighten
    // them.
    EXPECT_EQ (permissionsOf (file), 0600);
}

TEST (FileLogDeathTest, InstallCreatesAnOwnerOnlyLogsFolder)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    ScratchFolder scratch ("file-log-default");
    // This folder is not created here, so install() has to make both it and Logs inside it.
    const auto data = scratch / "data";

    EXPECT_EXIT (
        {
            const ScopedEnv dataVar ("DORVEL_DATA_DIR", data.getFullPathName().toStdString());
            DORVEL_CHILD_CHECK (FileLog::defaultFile() == data.getChildFile ("Logs/sonivane.log"));
            FileLog::install ("banner");
            DORVEL_CHILD_DONE();
        },
        ::testing::ExitedWithCode (0), "");

    const auto file = data.getChildFile ("Logs/sonivane.log");
    // The folder needs the execute bit for its owner to be entered, hence 0700 beside 0600 for the
    // file.
    EXPECT_EQ (permissionsOf (file.getParentDirectory()), 0700);
    EXPECT_EQ (permissionsOf (file), 0600);
    const auto lines = splitKeepingEnds (textOf (file));
    ASSERT_EQ (lines.size(), 1u);
    std::smatch match;
    ASSERT_TRUE (std::regex_match (lines[0], match, lineShape));
    EXPECT_EQ (match[2].str(), "banner");
}

// A logger that is already current, such as the host's, wins: install() then neither replaces it
// nor opens a file.
TEST (FileLogDeathTest, InstallLeavesAnotherLoggerInPlace)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    ScratchFolder scratch ("file-log-other-logger");
    const auto file = scratch / "Logs/sonivane.log";

    EXPECT_EXIT (
        {
            CapturingLogger other;
            FileLog::install ("banner", file);
            juce::Logger::writeToLog ("to the other logger");
            DORVEL_CHILD_CHECK (other.messages() == juce::StringArray ("to the other logger"));
            DORVEL_CHILD_DONE();
        },
        ::testing::ExitedWithCode (0), "");

    // Not even the banner was written, and the Logs folder was not needed.
    EXPECT_FALSE (file.exists());
}

// Facts left empty show the fallbacks: the host reads "unknown" and the chain "(empty)", while the
// held and notices sections are left out with their headings. The log heading stays, and the text
// ends without a line feed.
TEST (Diagnostics, ReportOfAnEmptyRack)
{
    DiagnosticFacts facts;
    facts.version = "0.2.4";
    facts.build = "VST3";
    facts.system = "Linux, Some CPU";
    EXPECT_EQ (diagnosticsText (facts), "Sonivane 0.2.4 (VST3)\n"
                                        "Host: unknown\n"
                                        "System: Linux, Some CPU\n"
                                        "Chain:\n"
                                        "  (empty)\n"
                                        "Log ("
                                            + FileLog::defaultFile().getFullPathName() + "):");
}

// With all lists filled, the order is chain, held plug-ins, notices, log. Entries arrive as
// finished lines, and the report only indents them by two spaces.
TEST (Diagnostics, ReportWithSlotsHeldPluginsAndLog)
{
    DiagnosticFacts facts;
    facts.version = "0.2.4";
    facts.build = "AudioUnit";
    facts.host = "Some Host";
    facts.system = "macOS, CPU";
    facts.chain = { "1. EQ (Maker, VST3 1.0)", "2. Comp (Maker, AudioUnit) bypassed" };
    facts.held = { "Crashy (2x, last 12-01 10:22)" };
    facts.notices = { "the render passed 2 slots dry: not prepared in time" };
    facts.log = { "2024-01-01 10:00:00 [12] [RackChain] one", "2024-01-01 10:00:01 [12] [RackChain] two" };
    EXPECT_EQ (diagnosticsText (facts), "Sonivane 0.2.4 (AudioUnit)\n"
                                        "Host: Some Host\n"
                                        "System: macOS, CPU\n"
                                        "Chain:\n"
                                        "  1. EQ (Maker, VST3 1.0)\n"
                                        "  2. Comp (Maker, AudioUnit) bypassed\n"
                                        "Held after a host crash:\n"
                                        "  Crashy (2x, last 12-01 10:22)\n"
                                        "Notices:\n"
                                        "  the render passed 2 slots dry: not prepared in time\n"
                                        "Log ("
                                            + FileLog::defaultFile().getFullPathName()
                                            + "):\n"
                                              "  2024-01-01 10:00:00 [12] [RackChain] one\n"
                                              "  2024-01-01 10:00:01 [12] [RackChain] two");
}

TEST (Diagnostics, SlotAndHeldLines)
{
    juce::PluginDescription eq;
    eq.name = "Fine EQ";
    eq.manufacturerName = "Maker";
    eq.pluginFormatName = "VST3";
    eq.version = "2.1.0";
    // Without a version the space before it must go too, giving "VST3)" and not "VST3 )".
    auto unversioned = eq;
    unversioned.version = {};

    struct Case
    {
        juce::PluginDescription description;
        bool bypassed, placeholder;
        juce::String status, expected;
    };
    // The index counts from 0 and the line from 1. A status follows after " - ", and a placeholder
    // gets that separator even when its status is empty; other slots with an empty status end
    // without it.
    for (const auto& c : {
             Case { eq, false, false, {}, "1. Fine EQ (Maker, VST3 2.1.0)" },
             Case { unversioned, true, false, {}, "1. Fine EQ (Maker, VST3) bypassed" },
             Case { eq, false, true, "held: it crashed the host", "1. Fine EQ (Maker, VST3 2.1.0) - held: it crashed the host" },
             Case { eq, false, true, {}, "1. Fine EQ (Maker, VST3 2.1.0) - " },
             Case { eq, true, false, "passes audio through dry: no layout",
                    "1. Fine EQ (Maker, VST3 2.1.0) bypassed - passes audio through dry: no layout" },
         })
        EXPECT_EQ (diagnosticSlotLine (0, c.description, c.bypassed, c.placeholder, c.status), c.expected);

    EXPECT_TRUE (diagnosticSlotLine (15, eq, false, false, {}).startsWith ("16. "));
    EXPECT_EQ (diagnosticHeldLine ("Crashy", 3, "01-02 03:04"), "Crashy (3x, last 01-02 03:04)");

    // The rest of the text depends on the machine, so only the system name and the separator are
    // compared.
    const auto system = diagnosticSystemText();
    EXPECT_TRUE (system.startsWith (juce::SystemStats::getOperatingSystemName() + ", ")) << system;
}
}
