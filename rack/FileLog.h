#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

namespace dorvel
{
// The process's logger: every juce::Logger::writeToLog of any part ends as one line
// "<local time> [<pid>] <message>" appended to the log file. Any thread may log; a line
// that cannot be written is dropped, never raised.
class ProcessLogger : public juce::Logger
{
public:
    explicit ProcessLogger (juce::String logFilePath);

    void logMessage (const juce::String& message) override;

    // The line as written, including the final line feed.
    static juce::String formatLine (const juce::String& message);

    const juce::String& path() const noexcept { return filePath; }

private:
    juce::String filePath;
    std::mutex mutex;
};

// The one file log of the host process.
struct FileLog
{
    // Log files larger than this are cut to their last whole lines of this size.
    static constexpr juce::int64 keptBytes = 524288;

    // Installs the file log once per process (later calls do nothing): unless some
    // other logger is already current, creates the log's folder (owner-only when new),
    // cuts an oversized file, makes a ProcessLogger current and writes the banner as
    // its first line. An empty file means defaultFile(). Never fails loudly: without a
    // folder the process simply has no file log.
    static void install (const juce::String& banner, const juce::File& logFile = {});

    // "sonivane.log" in the logs directory.
    static juce::File defaultFile();

    // The last lines (at most maximumLines) of the file's last 512 KiB: split at LF,
    // CR LF or CR, the first line dropped when the read starts inside the file (it may
    // be cut), empty lines dropped. Empty when the file cannot be read or the maximum
    // is 0 or less.
    static juce::StringArray tail (const juce::File& file, int maximumLines);

    // Cuts a file larger than 512 KiB to the whole lines of its last 512 KiB, rewritten
    // owner-only with CR LF line ends. True when the file was cut.
    static bool trim (const juce::File& file);

    // The lock file that keeps appends of all processes apart from a cut.
    static juce::File lockFileFor (const juce::File& file);

    // Makes sure a logs folder exists; a folder it creates is owner-only (0700).
    static bool createFolder (const juce::File& folder);
};
}
