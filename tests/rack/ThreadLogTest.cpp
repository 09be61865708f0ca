/*
 * Checks a diagnostic log that records which thread made which call. Notes are written at once,
 * whereas marks for audio blocks and the offline switch reach the file only through flush(), which
 * the cases call themselves. Each case reads the file back as tab-separated fields: time, event,
 * thread kind, thread id and, where there is one, a detail. The last case runs marks and flushes
 * on two threads at once and checks that the lines stay whole.
 */
#include "rack/Clock.h"
#include "rack/ThreadLog.h"
#include "tests/support/Scratch.h"
#include "tests/support/MessageThread.h"

#include <gtest/gtest.h>

#include <thread>

namespace dorvel
{
using testing::permissionsOf;
using testing::ScopedEnv;
using testing::ScratchFolder;

namespace
{
    juce::String hexId (juce::Thread::ThreadID id)
    {
        return juce::String::toHexString ((juce::pointer_sized_int) id);
    }

    juce::StringArray fields (std::initializer_list<juce::String> items)
    {
        juce::StringArray result;
        for (const auto& item : items)
            result.add (item);
        return result;
    }

    // Each line of the thread log as its tab-separated fields.
    std::vector<juce::StringArray> readLog()
    {
        // A text that does not end in a line break would mean a half-written line, so that is
        // checked on every read. The empty quote set makes the split go by tabs alone.
        std::vector<juce::StringArray> lines;
        const auto text = ThreadLog::logFile().loadFileAsString();
        EXPECT_TRUE (text.isEmpty() || text.endsWith ("\n"));
        for (const auto& line : juce::StringArray::fromLines (text.trimCharactersAtEnd ("\n")))
            if (line.isNotEmpty())
                lines.push_back (juce::StringArray::fromTokens (line, "\t", ""));
        return lines;
    }
}

// Every case gets its own data directory, and with it its own logs folder.
class ThreadLogTest : public ::testing::Test
{
protected:
    // Must stay above dataDir, whose initialiser uses its path; it is also destroyed after the
    // variable has been put back.
    ScratchFolder scratch;
    ScopedEnv dataDir { "DORVEL_DATA_DIR", scratch.file().getFullPathName().toStdString() };
};

TEST_F (ThreadLogTest, OffUnlessTheFlagFileExists)
{
    EXPECT_EQ (ThreadLog::flagFile(), scratch / "debug-threads");
    EXPECT_EQ (ThreadLog::logFile(), scratch / ("Logs/threads-" + juce::String (::getpid()) + ".log"));
    EXPECT_FALSE (ThreadLog().isEnabled());

    ASSERT_TRUE (ThreadLog::flagFile().create().wasOk());
    EXPECT_TRUE (ThreadLog().isEnabled());

    // The flag file exists by now, so the false passed here has to outweigh it. Not even the Logs
    // folder may be created.
    ThreadLog off (false);
    off.note ("constructor");
    off.armFirstBlock();
    off.markBlock();
    off.markNonRealtime (true);
    off.flush();
    EXPECT_FALSE ((scratch / "Logs").exists());
}

TEST_F (ThreadLogTest, NotesNameTheCallingThread)
{
    // A fixed clock gives both lines the same time, and its 250 ms show that milliseconds are
    // kept.
    const ScopedManualClock time (1000, 1'700'000'000'250LL);
    ThreadLog log (true);
    log.note ("constructor");

    juce::Thread::ThreadID hostThread = nullptr;
    std::thread host ([&] {
        hostThread = juce::Thread::getCurrentThreadId();
        log.note ("prepareToPlay", "48000 Hz, 512 samples");
    });
    // The join comes before the file and hostThread are read, so the other thread has finished
    // with both.
    host.join();

    const auto lines = readLog();
    ASSERT_EQ (lines.size(), 2u);
    const auto when = juce::Time (1'700'000'000'250LL).toISO8601 (true);
    // A note without a detail has four fields, with no empty fifth one; the next line, with a
    // detail, has five.
    EXPECT_EQ (lines[0], fields ({ when, "constructor", "message", hexId (juce::Thread::getCurrentThreadId()) }));
    EXPECT_EQ (lines[1], fields ({ when, "prepareToPlay", "other", hexId (hostThread), "48000 Hz, 512 samples" }));
    EXPECT_TRUE (when.contains (".250")) << when;

    EXPECT_EQ (permissionsOf (scratch / "Logs"), 0700);
    EXPECT_EQ (permissionsOf (ThreadLog::logFile()), 0600);
}

TEST_F (ThreadLogTest, FirstBlockAfterEachPreparationIsRecordedOnce)
{
    ScopedManualClock time (1000, 1'700'000'000'000LL);
    ThreadLog log (true);

    log.markBlock(); // not armed: nothing
    log.flush();
    EXPECT_TRUE (readLog().empty());

    // Arming once lets one mark through: of the three blocks below only the first makes a line,
    // and the second flush adds nothing.
    log.armFirstBlock();
    juce::Thread::ThreadID audio = nullptr;
    std::thread audioThread ([&] {
        audio = juce::Thread::getCurrentThreadId();
        for (int i = 0; i < 3; ++i)
            log.markBlock();
    });
    audioThread.join();
    time.advance (5000); // the line carries the block's time, not the flush's

    log.flush();
    log.flush();
    auto lines = readLog();
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0], fields ({ juce::Time (1'700'000'000'000LL).toISO8601 (true), "processBlock", "other",
                                              hexId (audio), "first after prepareToPlay" }));

    log.armFirstBlock();
    log.markBlock(); // a host that runs blocks on the message thread
    log.markBlock();
    log.flush();
    lines = readLog();
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[1][2], "message");
}

TEST_F (ThreadLogTest, OnlyChangesOfTheOfflineSwitchAreRecorded)
{
    ThreadLog log (true);
    // The first true counts as a change and so does the first false; the two repeats write
    // nothing, which leaves two lines out of four marks.
    for (bool value : { true, true, false, false })
    {
        log.markNonRealtime (value);
        log.flush();
    }

    const auto lines = readLog();
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[0][1], "setNonRealtime");
    EXPECT_EQ (lines[0][4], "true");
    EXPECT_EQ (lines[1][1], "setNonRealtime");
    EXPECT_EQ (lines[1][4], "false");
}

TEST_F (ThreadLogTest, ThreadedAudioMarksRaceWithFlushes)
{
    ThreadLog log (true);
    std::atomic<int> flips { 0 };
    testing::AudioThread audio ([&] {
        log.markBlock();
        // The switch flips every seven calls: calls 0 to 6 mark false, 7 to 13 true, and so on.
        log.markNonRealtime ((flips.fetch_add (1) / 7) % 2 == 1);
    });

    int arms = 0;
    for (int i = 0; i < 200; ++i)
    {
        if (i % 3 == 0)
        {
            log.armFirstBlock();
            ++arms;
        }
        log.flush();
        std::this_thread::yield();
    }
    // Once the audio side has stopped, one last flush can pick up whatever it left pending.
    audio.stop();
    log.flush();

    int blocks = 0;
    for (const auto& line : readLog())
    {
        // Both kinds of line carry a detail here, so a count other than five would mean lines that
        // were torn or mixed.
        ASSERT_EQ (line.size(), 5) << line.joinIntoString ("|");
        EXPECT_EQ (line[2], "other");
        if (line[1] == "processBlock")
            ++blocks;
        else
            EXPECT_TRUE (line[1] == "setNonRealtime" && (line[4] == "true" || line[4] == "false"));
    }
    // There are 67 arms, at i = 0, 3, ... 198. Fewer block lines are fine, because the log may be
    // armed again before a block has used the last arming.
    EXPECT_LE (blocks, arms);
}
}
