#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace dorvel
{
// An optional record of which thread the host uses for which callback, one file per
// process. It is on when the flag file exists as the rack is built; when off, every
// call does nothing. Lines: ISO 8601 time, event, "message" or "other", the thread id
// in lower-case hexadecimal and, when there is one, the detail, separated by tabs.
class ThreadLog
{
public:
    // On when flagFile() exists now.
    ThreadLog();
    explicit ThreadLog (bool enabled);

    bool isEnabled() const noexcept { return enabled; }

    // Records a host callback now, from the calling thread.
    void note (const juce::String& event, const juce::String& detail = {});

    // The next markBlock is recorded (called when the rack is prepared).
    void armFirstBlock() noexcept;

    // Called by the audio callback for every block: records the first block after
    // arming. Only atomic operations: never locks, allocates or touches the file.
    void markBlock() noexcept;

    // Called by the host's switch between real-time and offline operation: records a
    // change of the value (a repeat of the same value records nothing). Atomics only.
    void markNonRealtime (bool nonRealtime) noexcept;

    // Writes what markBlock and markNonRealtime recorded since the last flush. Called
    // on the message thread.
    void flush();

    // Appends one line to the log file, creating the logs folder when needed.
    void write (const juce::String& timeText, const juce::String& event, bool onMessageThread,
                juce::Thread::ThreadID thread, const juce::String& detail);

    // "debug-threads" in the data directory.
    static juce::File flagFile();
    // "threads-<pid>.log" in the logs directory.
    static juce::File logFile();

private:
    struct Mark
    {
        std::atomic<bool> pending { false };
        std::atomic<juce::int64> timeMs { 0 };
        std::atomic<juce::Thread::ThreadID> thread { nullptr };

        void record() noexcept;
    };

    void writeMark (Mark&, const juce::String& event, const juce::String& detail);

    const bool enabled;
    juce::CriticalSection lock;

    std::atomic<bool> firstBlockArmed { false };
    Mark firstBlock;

    std::atomic<int> lastNonRealtime { -1 }; // -1 before the first report, else 0 or 1
    Mark nonRealtime;
};
}
