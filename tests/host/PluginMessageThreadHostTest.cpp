#include "tests/host/HeldHost.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <chrono>

// The rack's own message thread (the framework's plug-in message thread, which runs
// while the host does not drive the plug-in's run loop) in a host that holds the
// rack asleep with the transport stopped.
namespace dorvel::testing
{
namespace
{
    constexpr auto messageThreadName = "JUCE Plugin Mes"; // Linux keeps 15 bytes of a thread's name

    // The ids of the host's threads of that name.
    juce::StringArray messageThreads (pid_t pid)
    {
        juce::StringArray ids;
        const juce::File tasks ("/proc/" + juce::String (pid) + "/task");
        for (const auto& task : tasks.findChildFiles (juce::File::findDirectories, false))
            if (task.getChildFile ("comm").loadFileAsString().trim() == messageThreadName)
                ids.add (task.getFileName());
        return ids;
    }

    // The times a thread of the host went to sleep of its own accord so far; -1 when it is gone.
    long long voluntarySwitches (pid_t pid, const juce::String& tid)
    {
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/" + juce::String (pid) + "/task/" + tid + "/status").loadFileAsString());
        for (const auto& line : lines)
            if (line.startsWith ("voluntary_ctxt_switches:"))
                return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
        return -1;
    }
}

// The thread sleeps until its next event (a message, a timer, a descriptor) rather
// than waking every millisecond to look: over a few seconds it wakes far fewer than
// the 1000 times a second of a 1 ms loop (the figure itself is the idle benchmark's).
// When the host removes the rack, the thread ends instead of sleeping on.
TEST (PluginMessageThreadInHost, SleepsUntilItsNextEventAndEndsWithTheRack)
{
    ScratchFolder scratch;
    HeldHost host (scratch.file(),
                   { { "DORVEL_DATA_DIR", (scratch / "data").getFullPathName().toStdString() },
                     { "DORVEL_NO_HUB", "1" } },
                   { "--stopped" });
    ASSERT_GT (host.pid, 0);
    ASSERT_TRUE (pumpUntil ([&] { return host.said().contains ("holding"); }, 60000)) << host.said();

    juce::StringArray threads;
    ASSERT_TRUE (pumpUntil ([&] { return (threads = messageThreads (host.pid)).size() == 1; }, 30000))
        << threads.joinIntoString (",");
    const auto tid = threads[0];

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto wakesBefore = voluntarySwitches (host.pid, tid);
    ASSERT_GE (wakesBefore, 0);
    pumpUntil ([&] { return clock::now() - start >= std::chrono::seconds (3); }, 60000);
    const auto wakes = voluntarySwitches (host.pid, tid) - wakesBefore;
    const auto seconds = std::chrono::duration<double> (clock::now() - start).count();
    EXPECT_LT ((double) wakes / seconds, 300.0) << wakes << " wakes in " << seconds << " s";

    ASSERT_TRUE (host.send ("remove-plugin"));
    EXPECT_TRUE (pumpUntil ([&] { return host.said().contains ("plug-in removed") && messageThreads (host.pid).isEmpty(); },
                            30000))
        << host.said();
    EXPECT_EQ (host.stop(), 0) << host.said();
}
}
