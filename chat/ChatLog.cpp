#include "chat/ChatLog.h"

#include "rack/DataDirectory.h"
#include "rack/FileLog.h"
#include "rack/Platform.h"

#include <mutex>

namespace dorvel
{
namespace chatLog
{
namespace
{
    constexpr juce::int64 staleAfterMs = 24 * 60 * 60 * 1000;

    // Other processes' logs that nobody has written to for a day. Only the files this
    // system names itself: the folder may be one the user chose and holds other files.
    void removeStaleLogs (const juce::File& own)
    {
        const auto cutOff = juce::Time::getCurrentTime().toMilliseconds() - staleAfterMs;
        for (const auto& candidate : own.getParentDirectory().findChildFiles (juce::File::findFiles, false, "chat-*.log"))
        {
            if (candidate == own || ! isChatLogName (candidate.getFileName()))
                continue;
            if (candidate.getLastModificationTime().toMilliseconds() < cutOff)
                candidate.deleteFile();
        }
    }
}

bool isChatLogName (const juce::String& fileName)
{
    if (! fileName.startsWith ("chat-") || ! fileName.endsWith (".log"))
        return false;
    const auto digits = fileName.substring (5, fileName.length() - 4);
    return digits.isNotEmpty() && digits.containsOnly ("0123456789");
}

juce::File file()
{
    const auto name = "chat-" + juce::String (platform::processId()) + ".log";
    const auto folder = platform::environment ("DORVEL_CHAT_LOG_DIR");
    if (folder.isNotEmpty())
        return juce::File::isAbsolutePath (folder) ? juce::File (folder).getChildFile (name) : juce::File();
    return sonivaneLogsDirectory().getChildFile (name);
}

void write (const juce::String& text)
{
    juce::Logger::writeToLog (text);

    static std::mutex lock;
    const std::lock_guard<std::mutex> hold (lock);
    try
    {
        const auto target = file();
        if (target == juce::File())
            return;
        FileLog::createFolder (target.getParentDirectory());
        removeStaleLogs (target);

        const bool existed = target.exists();
        const auto line = juce::Time::getCurrentTime().toISO8601 (true) + "\t" + text + "\n";
        // Created owner-only: the log is never readable by others, not even for a moment.
        if (platform::appendText (target, line) && ! existed)
            platform::restrictToOwner (target, false);
    }
    catch (...)
    {
    }
}
}
}
