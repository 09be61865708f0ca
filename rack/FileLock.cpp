#include "rack/FileLock.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace dorvel
{
FileLock::FileLock (const juce::File& lockFile, Mode mode, int timeoutMs)
{
    const int file = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0)
        return;

    // Each holder opens the file itself: locks taken through separate opens keep
    // threads of one process apart as well as processes.
    const int operation = (mode == shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + juce::jmax (0, timeoutMs);
    for (;;)
    {
        if (::flock (file, operation) == 0)
        {
            fd = file;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    ::close (file);
}

FileLock::~FileLock()
{
    if (fd >= 0)
        ::close (fd); // closing the last descriptor of the open drops the lock
}
}
