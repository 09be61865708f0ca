/*
 * Appends a tab-separated line per recorded host callback, in two ways. note writes at once from
 * the calling thread, while markBlock and markNonRealtime store a time and a thread id in atomics,
 * which a later flush turns into lines. armFirstBlock has to come before the markBlock it should
 * catch.
 */
#include "rack/ThreadLog.h"

#include "rack/Clock.h"
#include "rack/DataDirectory.h"
#include "rack/FileLog.h"
#include "rack/OnMessageThread.h"
#include "rack/Platform.h"

#include <juce_events/juce_events.h>

#include <cstdio>

namespace dorvel
{
namespace
{
    juce::String timeText (juce::int64 epochMs)
    {
        return juce::Time (epochMs).toISO8601 (true);
    }
}

// The flag file is tested once, here: adding or removing it later does not change a live object.
ThreadLog::ThreadLog() : ThreadLog (flagFile().exists()) {}

ThreadLog::ThreadLog (bool on) : enabled (on) {}

juce::File ThreadLog::flagFile()
{
    return sonivaneDataDirectory().getChildFile ("debug-threads");
}

juce::File ThreadLog::logFile()
{
    return sonivaneLogsDirectory().getChildFile ("threads-" + juce::String (platform::processId()) + ".log");
}

// An earlier mark not yet written is overwritten, so a flush sees the latest.
void ThreadLog::Mark::record() noexcept
{
    timeMs.store (clock::epochMs(), std::memory_order_relaxed);
    thread.store (juce::Thread::getCurrentThreadId(), std::memory_order_relaxed);
    pending.store (true, std::memory_order_release); // after the fields it publishes
}

void ThreadLog::note (const juce::String& event, const juce::String& detail)
{
    if (! enabled)
        return;
    write (timeText (clock::epochMs()), event, onMessageThread(),
           juce::Thread::getCurrentThreadId(), detail);
}

void ThreadLog::armFirstBlock() noexcept
{
    if (! enabled)
        return;
    // Cleared before arming: the other way round, a block arriving in between would have its mark
    // erased.
    firstBlock.pending.store (false, std::memory_order_release);
    firstBlockArmed.store (true, std::memory_order_release);
}

void ThreadLog::markBlock() noexcept
{
    if (! enabled)
        return;
    // The exchange hands one arming to one block, even if two arrive together.
    if (firstBlockArmed.exchange (false, std::memory_order_acq_rel))
        firstBlock.record();
}

void ThreadLog::markNonRealtime (bool value) noexcept
{
    if (! enabled)
        return;
    const int now = value ? 1 : 0;
    // Starting from -1, the reports false, false, true record the first and the third.
    if (lastNonRealtime.exchange (now, std::memory_order_acq_rel) == now)
        return;
    nonRealtime.record();
}

void ThreadLog::writeMark (Mark& mark, const juce::String& event, const juce::String& detail)
{
    const auto time = mark.timeMs.load (std::memory_order_relaxed);
    const auto thread = mark.thread.load (std::memory_order_relaxed);
    // Comparing the recorded id with the current thread works as a test for the message thread
    // because flush runs there.
    write (timeText (time), event, thread == juce::Thread::getCurrentThreadId(), thread, detail);
}

void ThreadLog::flush()
{
    if (! enabled)
        return;
    // Each pending flag is cleared before its fields are read, so a mark recorded
    // meanwhile is written at the next flush rather than lost.
    if (firstBlock.pending.exchange (false, std::memory_order_acq_rel))
        writeMark (firstBlock, "processBlock", "first after prepareToPlay");
    // The value is read now, not when marked: true and then false between two flushes leave one
    // line, "false".
    if (nonRealtime.pending.exchange (false, std::memory_order_acq_rel))
        writeMark (nonRealtime, "setNonRealtime",
                   lastNonRealtime.load (std::memory_order_relaxed) == 1 ? "true" : "false");
}

void ThreadLog::write (const juce::String& time, const juce::String& event, bool onMessageThread,
                       juce::Thread::ThreadID thread, const juce::String& detail)
{
    auto line = time + "\t" + event + "\t" + (onMessageThread ? "message" : "other") + "\t"
                + juce::String::toHexString ((juce::pointer_sized_int) thread);
    if (detail.isNotEmpty())
        line << "\t" << detail;
    line << "\n";

    const juce::ScopedLock hold (lock);
    const auto file = logFile();
    // Without a folder the line is dropped silently.
    if (! FileLog::createFolder (file.getParentDirectory()))
        return;
    platform::appendText (file, line);
}
}
