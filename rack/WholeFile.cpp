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
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out (temporary.getFile());
        if (out.failedToOpen())
            return false;
        if (! out.writeText (text, false, false, "\r\n"))
            return false;
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    return platform::replaceFile (temporary.getFile(), target);
}

juce::String readWholeFile (const juce::File& file, juce::int64 limit, juce::MemoryBlock& out, Links links)
{
    out.reset();
    const auto path = file.getFullPathName();
    if (path.isEmpty())
        return "no file was named";

    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
    int fd = -1;
    do
        fd = ::open (path.toRawUTF8(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        const auto error = errno;
        if (error == ENOENT)
            return path + " does not exist";
        if (error == ELOOP && links == Links::refuse)
            return path + " is a symbolic link, which is not read";
        return "could not open " + path + ": " + juce::String (std::strerror (error));
    }
    struct Descriptor
    {
        int fd;
        ~Descriptor() { ::close (fd); }
    } const held { fd };

    struct stat status {};
    if (::fstat (fd, &status) != 0)
        return "could not read " + path + ": " + juce::String (std::strerror (errno));
    if (! S_ISREG (status.st_mode))
        return path + " is not a regular file";
    const auto size = (juce::int64) status.st_size;
    const auto largest = juce::jmin (limit, (juce::int64) std::numeric_limits<int>::max());
    if (size < 0 || size > largest)
        return path + " is larger than " + juce::String (largest) + " bytes";

    // One byte more than the size said: a file that holds more is refused.
    const auto wanted = (size_t) size + 1;
    out.setSize (wanted);
    size_t got = 0;
    while (got < wanted)
    {
        const auto n = ::read (fd, static_cast<char*> (out.getData()) + got, wanted - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const auto error = errno;
            out.reset();
            return "could not read " + path + ": " + juce::String (std::strerror (error));
        }
        if (n == 0)
            break;
        got += (size_t) n;
    }
    if (got > (size_t) size)
    {
        out.reset();
        return path + " holds more than its size says (it grew while it was read)";
    }
    out.setSize (got);
    return {};
}

bool readAtMost (const juce::File& file, juce::int64 limit, juce::MemoryBlock& out, Links links)
{
    return readWholeFile (file, limit, out, links).isEmpty();
}
}
