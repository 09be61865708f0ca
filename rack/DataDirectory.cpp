#include "rack/DataDirectory.h"

#include "rack/ComponentLog.h"
#include "rack/Platform.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvel
{
namespace
{
    constexpr ComponentLog log { "DataDirectory" };

    // Where this system keeps the user's application data: the user's configuration
    // folder (~/.config). The product's data, its logs and the earlier product's data
    // all live under it; nothing else in the product names these places.
    juce::File userApplicationData()
    {
        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    }

    juce::File defaultDataFolder() { return userApplicationData().getChildFile ("Sonivane"); }
    juce::File defaultLogsFolder() { return defaultDataFolder().getChildFile ("Logs"); }
    juce::File earlierDataFolder() { return userApplicationData().getChildFile ("Dorvel"); }

    bool copyFileKeepingMode (const juce::File& source, const juce::File& target, mode_t mode)
    {
        const int in = ::open (source.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return false;
        // Created owner-only, so a private file (the chat configuration carries an
        // access token) is never readable by others, not even while it is copied.
        const int out = ::open (target.getFullPathName().toRawUTF8(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0)
        {
            ::close (in);
            return false;
        }

        bool ok = true;
        char buffer[65536];
        for (;;)
        {
            const auto got = ::read (in, buffer, sizeof (buffer));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                ok = got == 0;
                break;
            }
            if (! platform::writeAll (out, buffer, static_cast<size_t> (got)))
            {
                ok = false;
                break;
            }
        }

        if (ok && ::fchmod (out, mode & 0777) != 0)
            ok = false;
        if (::close (out) != 0)
            ok = false;
        ::close (in);
        return ok;
    }

    // Copies a file or a folder tree, each copy keeping the permission bits of its
    // original (the framework's copies would make every file readable by others).
    // Links to files are copied as the file; a link to a folder is followed only for
    // the entry itself, so links inside a tree can never lead the copy round in
    // circles. Special files are skipped.
    bool copyKeepingModes (const juce::File& source, const juce::File& target, int depth = 0)
    {
        if (depth > 64)
            return false;

        const auto path = source.getFullPathName();
        struct stat info {};
        if (::lstat (path.toRawUTF8(), &info) != 0)
            return false;
        const bool link = S_ISLNK (info.st_mode);
        if (link && ::stat (path.toRawUTF8(), &info) != 0)
            return true; // a dangling link inside a tree holds nothing

        if (S_ISREG (info.st_mode))
            return copyFileKeepingMode (source, target, info.st_mode);

        if (! S_ISDIR (info.st_mode) || (link && depth > 0))
            return true;

        if (::mkdir (target.getFullPathName().toRawUTF8(), 0700) != 0)
            return false;

        for (const auto& child : source.findChildFiles (juce::File::findFilesAndDirectories, false))
            if (! copyKeepingModes (child, target.getChildFile (child.getFileName()), depth + 1))
                return false;

        // Set last: a read-only original folder must not stop its contents arriving.
        return ::chmod (target.getFullPathName().toRawUTF8(), info.st_mode & 0777) == 0;
    }

    std::once_flag migrationOnce;
}

const juce::StringArray& legacyEntryNames()
{
    static const juce::StringArray names { "RackPresets",     "cards",       "chat.json",
                                           "known_plugins.xml", "blacklist.txt", "quarantined.txt",
                                           "timed_out.txt",   "missing.txt" };
    return names;
}

const juce::String& migrationLockName()
{
    static const juce::String name ("com.vqtr.sonivane.data-migration");
    return name;
}

bool dataDirectoryOverridden()
{
    const auto value = platform::environment ("DORVEL_DATA_DIR");
    return value.isNotEmpty() && juce::File::isAbsolutePath (value);
}

juce::File sonivaneDataDirectory()
{
    migrateLegacyDataDirectory();
    return dataDirectoryOverridden() ? juce::File (platform::environment ("DORVEL_DATA_DIR")) : defaultDataFolder();
}

juce::File sonivaneLogsDirectory()
{
    return dataDirectoryOverridden() ? juce::File (platform::environment ("DORVEL_DATA_DIR")).getChildFile ("Logs")
                                     : defaultLogsFolder();
}

juce::File legacyDataDirectory()
{
    return earlierDataFolder();
}

void migrateLegacyDataDirectory()
{
    std::call_once (migrationOnce, [] {
        // A data directory chosen by the variable is never filled from the earlier one.
        if (dataDirectoryOverridden())
            return;
        const auto from = legacyDataDirectory();
        if (migrateLegacyDataDirectory (from, defaultDataFolder(), 10000))
            log ("carried rack presets, plugin cards or the chat configuration over from " + from.getFullPathName());
    });
}

bool migrateLegacyDataDirectory (const juce::File& from, const juce::File& to, int lockTimeoutMs)
{
    if (! from.isDirectory())
        return false;

    juce::InterProcessLock lock (migrationLockName());
    if (! lock.enter (lockTimeoutMs))
    {
        log ("another process is copying the old data across; the next launch checks again");
        return false;
    }

    bool carried = false;
    for (const auto& name : legacyEntryNames())
    {
        const auto source = from.getChildFile (name);
        const auto target = to.getChildFile (name);

        // Never overwrite: an entry already in the new folder is newer than the old one.
        if (! source.exists() || target.exists())
            continue;

        if (! to.createDirectory())
        {
            log ("could not create " + to.getFullPathName());
            break;
        }

        // The copy lands under a temporary name and moves in one step, so the entry is
        // either complete under its final name or absent.
        const auto temporary = target.getSiblingFile (name + ".migrating");
        temporary.deleteRecursively();

        if (copyKeepingModes (source, temporary) && ! target.exists() && temporary.moveFileTo (target))
        {
            carried = true;
        }
        else
        {
            temporary.deleteRecursively();
            log ("could not copy " + source.getFullPathName() + " across; the next launch tries again");
        }
    }

    lock.exit();
    return carried;
}
}
