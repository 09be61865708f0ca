/*
 * Searches crash reports for a process id by scanning raw bytes. A caller collects the existing
 * folders, then the folder search opens each recent enough report and stops at the first match.
 * The per-report search reads pieces into one buffer and hands every key it finds to a small
 * matcher for the number behind it. No state outlives a call.
 */
#include "discovery/MacCrashReportsStandIn.h"

#include <algorithm>
#include <limits>
#include <string>

namespace dorvel::crashreports
{
namespace
{
    // The quotes belong to the key, so a longer name such as "ppid" does not match.
    constexpr char quotedPid[] = "\"pid\"";
    constexpr size_t quotedPidLength = 5;
    constexpr size_t windowEnd = 40; // the value is looked for in bytes 5 to 40 after the key's start

    bool isBlank (char c) noexcept
    {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    }

    // The key found at `at`: does the value after it name `pid`?
    bool valueNames (const std::string& bytes, size_t at, int pid)
    {
        const auto end = std::min (bytes.size(), at + windowEnd);
        auto i = at + quotedPidLength;

        while (i < end && isBlank (bytes[i]))
            ++i;
        if (i >= end || bytes[i] != ':')
            return false;
        ++i;
        while (i < end && isBlank (bytes[i]))
            ++i;

        juce::int64 value = 0;
        bool any = false;
        for (; i < end && bytes[i] >= '0' && bytes[i] <= '9'; ++i)
        {
            // Without this flag a value with no digits, such as null, would count as process id 0.
            any = true;
            value = value * 10 + (bytes[i] - '0');
            // Checked after each digit, so the 64-bit value cannot overflow however long the digit
            // run is.
            if (value > std::numeric_limits<int>::max())
                return false;
        }
        return any && value == pid;
    }
}

std::vector<juce::File> systemFolders()
{
    std::vector<juce::File> folders;
    const juce::File candidates[] = {
        juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/DiagnosticReports"),
        juce::File ("/Library/Logs/DiagnosticReports"),
    };
    for (const auto& folder : candidates)
        if (folder.isDirectory())
            folders.push_back (folder);
    return folders;
}

bool reportNamesProcess (const juce::File& report, int pid)
{
    juce::FileInputStream in (report);
    if (in.failedToOpen())
        return false;

    constexpr size_t pieceSize = 64 * 1024;
    std::string bytes;
    size_t from = 0;
    bool atEnd = false;

    for (;;)
    {
        for (;;)
        {
            const auto at = bytes.find (quotedPid, from, quotedPidLength);
            if (at == std::string::npos)
            {
                // Keep the tail: the key may continue in the next piece.
                if (bytes.size() >= quotedPidLength)
                    from = std::max (from, bytes.size() - (quotedPidLength - 1));
                break;
            }
            // Near the buffer's end the digits may be cut, and 123 of 12345 would look like a
            // whole id. The key waits for more bytes unless the file has ended.
            if (! atEnd && at + windowEnd > bytes.size())
            {
                from = at; // its value is still to come
                break;
            }
            if (valueNames (bytes, at, pid))
                return true;
            from = at + quotedPidLength;
        }

        if (atEnd)
            return false;

        // Drops what has been searched, so at most 39 bytes are carried over to the next piece.
        bytes.erase (0, std::min (from, bytes.size()));
        from = 0;

        const auto kept = bytes.size();
        bytes.resize (kept + pieceSize);
        const auto got = in.read (bytes.data() + kept, (int) pieceSize);
        bytes.resize (kept + (size_t) std::max (got, 0));
        // A read error counts as the end too; one last pass then judges a key that was still
        // waiting.
        if (got <= 0)
            atEnd = true;
    }
}

bool anyReportNames (const std::vector<juce::File>& folders, int pid, juce::int64 notBeforeMs)
{
    for (const auto& folder : folders)
    {
        if (! folder.isDirectory())
            continue;

        for (const auto& report : folder.findChildFiles (juce::File::findFiles, false, "*.ips",
                                                         juce::File::FollowSymlinks::yes))
        {
            // Tested before opening, so older reports cost no reading.
            if (report.getLastModificationTime().toMilliseconds() < notBeforeMs)
                continue;
            if (reportNamesProcess (report, pid))
                return true;
        }
    }
    return false;
}
}
