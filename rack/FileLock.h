#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// An advisory lock over one lock file, shared by every process and thread that
// reads, changes and rewrites the same records in a data folder (several hosts
// may run the rack at once). Taken for the life of the object; the system drops
// it when its holder dies, so a crashed process never leaves it taken.
//
// The lock file's folder must exist (a missing one leaves the lock untaken).
//
// The wait is bounded: a holder that hangs must not hang every other host. When
// the wait runs out (or the lock file cannot be opened) the caller goes on
// without the lock, as before there was one, and `held` answers false.
// Not re-entrant: a holder that takes the same lock again waits for itself.
class FileLock
{
public:
    enum Mode
    {
        exclusive, // read-modify-write
        shared     // appends that only need to be kept apart from a rewrite
    };

    explicit FileLock (const juce::File& lockFile, Mode mode = exclusive, int timeoutMs = defaultTimeoutMs);
    ~FileLock();

    bool held() const noexcept { return fd >= 0; }

    static constexpr int defaultTimeoutMs = 5000;

private:
    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE (FileLock)
};
}
