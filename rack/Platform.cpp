/*
 * Wraps POSIX calls for processes, files, memory pages, thread scheduling and sockets, and turns
 * their results into plain answers: a bool, an empty value or a null pointer. Page allocation
 * differs, as it reports a refusal by throwing. The longest path is the private write: pick a
 * fresh sibling name, create it exclusively, fill it through the retrying write loop, sync, close,
 * then rename it over the target. The one piece of state is an atomic page-refusal hook that
 * allocatePages consults for each non-zero size.
 */
#include "rack/Platform.h"

#include "rack/MacSystemStandIn.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvel
{
int platform::processId() noexcept
{
    return static_cast<int> (::getpid());
}

bool platform::processExists (int pid) noexcept
{
    if (pid < 1)
        return false; // 0 and negative ids would signal process groups
    // Signal 0 runs the existence and permission checks but delivers nothing. A process that has
    // ended but was not yet reaped still counts as existing.
    if (::kill (static_cast<pid_t> (pid), 0) == 0)
        return true;
    return errno == EPERM;
}

bool platform::secureRandom (void* buffer, std::size_t size) noexcept
{
    if (buffer == nullptr || size == 0)
        return false;
    // The C library reads the kernel's generator; when that is unusable it ends the
    // process rather than return, so coming back means the buffer is filled.
    ::arc4random_buf (buffer, size);
    return true;
}

bool platform::createPrivateFolder (const juce::File& folder)
{
    if (folder.isDirectory())
        return true;
    const auto parent = folder.getParentDirectory();
    // Recursion builds the path from the top down: for /a/b/c with only /a present, /a/b is made
    // before /a/b/c. It stops at the first existing folder, or at the root, which is its own
    // parent.
    if (parent != folder && ! createPrivateFolder (parent))
        return false;

    const auto path = folder.getFullPathName();
    if (::mkdir (path.toRawUTF8(), 0700) != 0)
        return folder.isDirectory(); // made by someone else meanwhile
    // The umask may have taken bits away that the owner needs.
    (void) ::chmod (path.toRawUTF8(), 0700);
    return true;
}

juce::String platform::canonicalPath (const juce::String& path)
{
    if (! path.startsWithChar ('/'))
        return path;

    if (char* resolved = ::realpath (path.toRawUTF8(), nullptr))
    {
        const auto result = juce::String::fromUTF8 (resolved);
        // realpath allocated this buffer with malloc because it was given a null one, so it must
        // go back through free.
        std::free (resolved);
        return result;
    }

    // Nothing resolved, so the path is tidied as text alone: "/lib/vst3/../x/./Bad.vst3" becomes
    // "/lib/x/Bad.vst3". Links in the folders that do exist stay unresolved here.
    juce::StringArray kept;
    for (const auto& part : juce::StringArray::fromTokens (path, "/", ""))
    {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
        {
            // A ".." with nothing left to drop stays at the root, so "/../a" gives "/a".
            if (! kept.isEmpty())
                kept.remove (kept.size() - 1);
            continue;
        }
        kept.add (part);
    }
    return "/" + kept.joinIntoString ("/");
}

bool platform::samePath (const juce::String& a, const juce::String& b)
{
    return a == b || canonicalPath (a) == canonicalPath (b);
}

void platform::restrictToOwner (const juce::File& file, bool executable)
{
    (void) ::chmod (file.getFullPathName().toRawUTF8(), executable ? 0700 : 0600);
}

bool platform::isExecutableFile (const juce::File& file)
{
    // The file test comes first because a folder's execute bit means it may be searched, and
    // access would accept that.
    return file.existsAsFile() && ::access (file.getFullPathName().toRawUTF8(), X_OK) == 0;
}

juce::File platform::privateTemporaryFor (const juce::File& file)
{
    const auto unique = juce::Uuid().toString().substring (0, 12);
    // Staying in the target's own folder keeps both names on one file system, which the later
    // rename needs.
    return file.getSiblingFile (file.getFileName() + "." + juce::String (processId()) + "." + unique + ".tmp");
}

bool platform::writePrivateFile (const juce::File& file, const juce::String& text)
{
    return writePrivateFileVia (file, privateTemporaryFor (file), text);
}

bool platform::writePrivateFileVia (const juce::File& file, const juce::File& temporary, const juce::String& text)
{
    const auto tempPath = temporary.getFullPathName();
    const int fd = ::open (tempPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false; // an existing file of that name is someone else's: leave it alone

    // Defined only after the exclusive open succeeded, so it can remove nothing but the file this
    // call created.
    const auto discard = [&tempPath] { (void) ::unlink (tempPath.toRawUTF8()); };

    // The umask also applies to the mode given to open and could have removed owner bits; the
    // descriptor is used so that no path is looked up again.
    if (::fchmod (fd, 0600) != 0)
    {
        ::close (fd);
        discard();
        return false;
    }

    bool ok = writeAll (fd, text.toRawUTF8(), text.getNumBytesAsUTF8());
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (ok && ::fsync (fd) != 0)
        ok = false;
    // Closes after a failed write too, so the descriptor never leaks, and catches write errors
    // that are reported only at this point.
    if (::close (fd) != 0)
        ok = false;

    if (! ok || ::rename (tempPath.toRawUTF8(), file.getFullPathName().toRawUTF8()) != 0)
    {
        discard();
        return false;
    }
    return true;
}

bool platform::writeAll (int fd, const void* data, std::size_t size) noexcept
{
    const auto* bytes = static_cast<const char*> (data);
    while (size > 0)
    {
        const auto written = ::write (fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of nothing counts as failure, since repeating it could loop forever.
        if (written <= 0)
            return false;
        // A short write is normal: of 10 bytes with 4 taken, the next round offers the remaining
        // 6.
        bytes += written;
        size -= static_cast<std::size_t> (written);
    }
    return true;
}

platform::FileStatus platform::fileStatus (const juce::File& file)
{
    struct stat info;
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return {};
    // Seconds and nanoseconds join as milliseconds: 5 s and 250000000 ns give 5250.
    return { (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) info.st_mtim.tv_nsec / 1000000,
             (juce::int64) info.st_size, true };
}

bool platform::replaceFile (const juce::File& from, const juce::File& to)
{
    // Fails when the two paths lie on different file systems, because rename does not copy.
    return ::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
}

juce::StringArray platform::commandLineArguments (int argc, const char* const* argv)
{
    juce::StringArray arguments;
    if (argv == nullptr)
        return arguments;
    // A null entry becomes an empty string instead of being skipped, so the indexes still match
    // argv.
    for (int i = 0; i < argc; ++i)
        arguments.add (argv[i] != nullptr ? juce::String::fromUTF8 (argv[i]) : juce::String());
    return arguments;
}

namespace
{
    std::atomic<platform::PageRefusal> pageRefusal { nullptr };
}

void platform::setPageRefusal (PageRefusal refusal) noexcept
{
    pageRefusal.store (refusal);
}

void* platform::allocatePages (std::size_t size)
{
    if (size == 0)
        return nullptr;
    // The hook is loaded once, so the pointer tested is the one called even if another thread
    // clears it in between.
    if (auto refuse = pageRefusal.load(); refuse != nullptr && refuse (size))
        throw std::bad_alloc();
    void* pages = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap signals failure with MAP_FAILED, which is not null.
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    return pages;
}

void platform::freePages (void* pages, std::size_t size) noexcept
{
    if (pages != nullptr && size > 0)
        (void) ::munmap (pages, size);
}

bool platform::lowerCurrentThread() noexcept
{
#if defined(__linux__)
    // The batch class accepts only priority 0, which the empty braces supply.
    const sched_param param {};
    return ::pthread_setschedparam (::pthread_self(), SCHED_BATCH, &param) == 0;
#else
    return false;
#endif
}

bool platform::raiseCurrentThreadToNormal() noexcept
{
#if defined(__linux__)
    int policy = 0;
    sched_param param {};
    // Only the two lower classes are reset here, so a real-time thread does not lose its class
    // through this branch.
    if (::pthread_getschedparam (::pthread_self(), &policy, &param) == 0 && (policy == SCHED_BATCH || policy == SCHED_IDLE))
    {
        const sched_param normal {};
        if (::pthread_setschedparam (::pthread_self(), SCHED_OTHER, &normal) == 0)
            return true;
    }
#endif
    // Where the system has no lower class to leave, or refuses the change: the
    // quality-of-service call's answer.
    return macsystem::setCurrentThreadToDefaultQualityOfService();
}

bool platform::safeModeKeysHeld() noexcept
{
    constexpr auto both = macsystem::shiftKeyFlag | macsystem::alternateKeyFlag;
    return (macsystem::combinedSessionModifierFlags() & both) == both;
}

std::FILE* platform::openForAppend (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and fclose closes both; on failure it is still
    // ours to close.
    if (auto* stream = ::fdopen (fd, "a"))
        return stream;
    ::close (fd);
    return nullptr;
}

bool platform::appendText (const juce::File& file, const juce::String& text)
{
    auto* stream = openForAppend (file);
    if (stream == nullptr)
        return false;
    const auto bytes = text.getNumBytesAsUTF8();
    const bool whole = std::fwrite (text.toRawUTF8(), 1, bytes, stream) == bytes;
    // fclose stands first so that it runs even after a short write; it also flushes, so a full
    // disk may show up only here.
    return std::fclose (stream) == 0 && whole;
}

juce::String platform::environment (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
}

bool platform::socketPeerHungUp (int socket) noexcept
{
    char byte = 0;
    const auto got = ::recv (socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0)
        return true;
    // Unread data counts as a live connection even if the peer has closed behind it; the hang-up
    // shows once that data has been read.
    if (got > 0)
        return false;
    // Other errors, such as a reset connection, count as hung up.
    return ! (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}
}
