/*
 * Replaces text files as a whole and reads regular files within a size limit. Writing goes through
 * a temporary file that takes the target's place only once its contents are written without an
 * error. The readers share two steps: one opens the path and checks the descriptor it got, the
 * other reads up to a byte count. They answer an empty string on success and otherwise a message
 * for the user.
 */
#include "rack/WholeFile.h"

#include "rack/Platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvel
{
bool writeWholeText (const juce::File& target, const juce::String& text)
{
    // Its destructor deletes the temporary file, so the early returns below leave nothing behind
    // and the target as it was.
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    {
        // The inner block closes the stream before the file is moved into place.
        juce::FileOutputStream out (temporary.getFile());
        if (out.failedToOpen())
            return false;
        if (! out.writeText (text, false, false, "\r\n"))
            return false;
        // The stream buffers its writes, so a full disk may only show up in the status after the
        // flush.
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    return platform::replaceFile (temporary.getFile(), target);
}

namespace
{
// A descriptor that closes itself.
struct Descriptor
{
    int fd = -1;
    Descriptor() = default;
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
};

// Opens a regular file without waiting (a FIFO or device never blocks the caller)
// and checks it on the opened descriptor, so nothing can swap it in between. Answers
// "" with `held` open and `status` filled, or why not.
juce::String openRegular (const juce::String& path, Links links, Descriptor& held, struct stat& status)
{
    if (path.isEmpty())
        return "no file was named";

    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
    do
        held.fd = ::open (path.toRawUTF8(), flags);
    while (held.fd < 0 && errno == EINTR);
    if (held.fd < 0)
    {
        // Saved first, because building the message may change errno.
        const auto error = errno;
        if (error == ENOENT)
            return path + " does not exist";
        // When links are followed, ELOOP means too many of them in the path, so that case gets the
        // general message.
        if (error == ELOOP && links == Links::refuse)
            return path + " is a symbolic link, which is not read";
        return "could not open " + path + ": " + juce::String (std::strerror (error));
    }
    if (::fstat (held.fd, &status) != 0)
        return "could not read " + path + ": " + juce::String (std::strerror (errno));
    if (! S_ISREG (status.st_mode))
        return path + " is not a regular file";
    return {};
}

// Reads up to `wanted` bytes into `out` (sized to what came); "" or why not.
juce::String readUpTo (const juce::String& path, int fd, size_t wanted, juce::MemoryBlock& out)
{
    out.setSize (wanted);
    size_t got = 0;
    while (got < wanted)
    {
        // A read may deliver less than asked for, so each turn continues behind the bytes already
        // there.
        const auto n = ::read (fd, static_cast<char*> (out.getData()) + got, wanted - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const auto error = errno;
            out.reset();
            return "could not read " + path + ": " + juce::String (std::strerror (error));
        }
        // End of file before `wanted` bytes is no error; the block is cut to what came.
        if (n == 0)
            break;
        got += (size_t) n;
    }
    out.setSize (got);
    return {};
}
}

juce::String readWholeFile (const juce::File& file, juce::int64 limit, juce::MemoryBlock& out, Links links)
{
    out.reset();
    const auto path = file.getFullPathName();
    Descriptor held;
    struct stat status {};
    if (const auto refused = openRegular (path, links, held, status); refused.isNotEmpty())
        return refused;
    const auto size = (juce::int64) status.st_size;
    const auto largest = juce::jmin (limit, (juce::int64) std::numeric_limits<int>::max());
    // Refused on the reported size, before memory of that size is allocated. A file of exactly
    // `largest` bytes passes.
    if (size < 0 || size > largest)
        return path + " is larger than " + juce::String (largest) + " bytes";

    // One byte more than the size said: a file that holds more is refused.
    if (const auto failed = readUpTo (path, held.fd, (size_t) size + 1, out); failed.isNotEmpty())
        return failed;
    // For a size of 100, 101 bytes were asked for; getting all 101 shows that the file grew. Fewer
    // than 100 are accepted as they came.
    if (out.getSize() > (size_t) size)
    {
        out.reset();
        return path + " holds more than its size says (it grew while it was read)";
    }
    return {};
}

juce::String readFileHead (const juce::File& file, int count, juce::MemoryBlock& out, Links links)
{
    out.reset();
    const auto path = file.getFullPathName();
    Descriptor held;
    struct stat status {};
    if (const auto refused = openRegular (path, links, held, status); refused.isNotEmpty())
        return refused;
    // A negative count reads nothing, and a file shorter than count gives all it has.
    return readUpTo (path, held.fd, (size_t) juce::jmax (0, count), out);
}

bool readAtMost (const juce::File& file, juce::int64 limit, juce::MemoryBlock& out, Links links)
{
    // Drops the reason; after a failure `out` is empty.
    return readWholeFile (file, limit, out, links).isEmpty();
}
}
