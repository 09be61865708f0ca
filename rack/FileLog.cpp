#include "rack/FileLog.h"

#include "rack/Clock.h"
#include "rack/DataDirectory.h"
#include "rack/FileLock.h"
#include "rack/Platform.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace dorvel
{
namespace
{
    // Log files are written by this product, but a damaged or foreign file must still
    // read as text: bytes that are not UTF-8 become "?".
    juce::String lineFromBytes (const char* begin, const char* end)
    {
        const auto size = static_cast<size_t> (end - begin);
        if (juce::CharPointer_UTF8::isValidString (begin, static_cast<int> (size)))
            return juce::String (juce::CharPointer_UTF8 (begin), juce::CharPointer_UTF8 (end));

        std::string ascii (begin, end);
        for (auto& c : ascii)
            if (static_cast<unsigned char> (c) >= 0x80 || c == '\0')
                c = '?';
        return juce::String (ascii.c_str());
    }
}

ProcessLogger::ProcessLogger (juce::String logFilePath) : filePath (std::move (logFilePath)) {}

juce::String ProcessLogger::formatLine (const juce::String& message)
{
    return juce::Time (clock::epochMs()).formatted ("%Y-%m-%d %H:%M:%S") + " [" + juce::String (platform::processId())
           + "] " + message + "\n";
}

void ProcessLogger::logMessage (const juce::String& message)
{
    const auto line = formatLine (message);
    const juce::File file (filePath);

    std::lock_guard<std::mutex> hold (mutex);
    // Kept apart from another host process's cut of the same file, which would drop it.
    const FileLock cut (FileLog::lockFileFor (file), FileLock::shared);
    platform::appendText (file, line);
}

juce::File FileLog::defaultFile()
{
    return sonivaneLogsDirectory().getChildFile ("sonivane.log");
}

juce::StringArray FileLog::tail (const juce::File& file, int maximumLines)
{
    if (maximumLines <= 0)
        return {};

    juce::FileInputStream in (file);
    if (in.failedToOpen())
        return {};

    const auto length = in.getTotalLength();
    const auto start = juce::jmax ((juce::int64) 0, length - keptBytes);
    if (length <= 0 || ! in.setPosition (start))
        return {};

    std::string bytes (static_cast<size_t> (length - start), '\0');
    const auto got = in.read (bytes.data(), static_cast<int> (bytes.size()));
    bytes.resize (static_cast<size_t> (juce::jmax (0, got)));

    std::vector<std::pair<const char*, const char*>> lines;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    const char* lineStart = p;
    while (p < end)
    {
        if (*p == '\n' || *p == '\r')
        {
            lines.emplace_back (lineStart, p);
            if (*p == '\r' && p + 1 < end && p[1] == '\n')
                ++p;
            lineStart = ++p;
        }
        else
        {
            ++p;
        }
    }
    if (lineStart < end)
        lines.emplace_back (lineStart, end);

    // A read that starts inside the file may start inside a line.
    if (start > 0 && ! lines.empty())
        lines.erase (lines.begin());

    std::vector<std::pair<const char*, const char*>> kept;
    for (const auto& line : lines)
        if (line.first != line.second)
            kept.push_back (line);

    juce::StringArray result;
    const auto first = kept.size() > static_cast<size_t> (maximumLines) ? kept.size() - static_cast<size_t> (maximumLines) : 0;
    for (auto i = first; i < kept.size(); ++i)
        result.add (lineFromBytes (kept[i].first, kept[i].second));
    return result;
}

juce::File FileLog::lockFileFor (const juce::File& file)
{
    return file.getSiblingFile (file.getFileName() + ".lock");
}

bool FileLog::trim (const juce::File& file)
{
    // Other hosts append to the same file: the cut reads and replaces it while none of
    // them writes. A link is never read through.
    const FileLock cut (lockFileFor (file));
    if (file.isSymbolicLink() || file.getSize() <= keptBytes)
        return false;

    // The whole lines of the last 512 KiB, written like the framework's whole-file
    // writer does (CR LF line ends), but owner-only from the start.
    const auto lines = tail (file, 1048576);
    const auto text = lines.isEmpty() ? juce::String() : lines.joinIntoString ("\r\n") + "\r\n";
    return platform::writePrivateFile (file, text);
}

bool FileLog::createFolder (const juce::File& folder)
{
    return platform::createPrivateFolder (folder);
}

namespace
{
    // The installed logger. When this module's statics go, the framework stops
    // using the logger before it is deleted, so nothing logs into a dead object
    // and nothing is left behind when a host unloads the plug-in.
    struct InstalledLogger
    {
        std::unique_ptr<ProcessLogger> logger;

        ~InstalledLogger()
        {
            if (logger != nullptr && juce::Logger::getCurrentLogger() == logger.get())
                juce::Logger::setCurrentLogger (nullptr);
        }
    };

    InstalledLogger& installedLogger()
    {
        static InstalledLogger slot;
        return slot;
    }
}

void FileLog::install (const juce::String& banner, const juce::File& logFile)
{
    static std::once_flag once;
    std::call_once (once, [&] {
        if (juce::Logger::getCurrentLogger() != nullptr)
            return;

        const auto file = logFile == juce::File() ? defaultFile() : logFile;
        if (! createFolder (file.getParentDirectory()))
            return;

        trim (file);
        // A log from an earlier run may be readable by others. A link is left alone: it
        // points at something the user chose, whose permissions are not ours to change.
        if (file.existsAsFile() && ! file.isSymbolicLink())
            platform::restrictToOwner (file, false);

        // Kept until the code that installed it goes (the process ends, or the host
        // unloads the plug-in): any thread may log until then.
        auto& slot = installedLogger();
        slot.logger = std::make_unique<ProcessLogger> (file.getFullPathName());
        juce::Logger::setCurrentLogger (slot.logger.get());
        slot.logger->logMessage (banner);
    });
}
}
