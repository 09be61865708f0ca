#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdio>

namespace dorvel
{
// Small operating-system calls that several parts of the product need. None of them
// keeps state; all may run on any thread.
namespace platform
{
    // The id of this process.
    int processId() noexcept;

    // Whether a process with this id exists: false for ids below 1 (without asking the
    // system); true when signal 0 can be sent, or when it is refused only because the
    // process belongs to another user.
    bool processExists (int pid) noexcept;

    // Fills the buffer with bytes from the system's cryptographic generator. Answers
    // false, touching nothing, for a null buffer or a size of 0, so a caller never
    // mistakes an empty or unfilled buffer for random bytes.
    bool secureRandom (void* buffer, std::size_t size) noexcept;

    // Makes the folder and any missing folders above it, each created owner-only (0700)
    // whatever the process's umask; a folder already there is left as it is. True when
    // the folder exists afterwards.
    bool createPrivateFolder (const juce::File& folder);

    // An absolute path in one spelling, for comparisons of paths (a plug-in held back
    // must not load again as "/lib/vst3/./Bad.vst3"): links and "." and ".." resolved
    // when the path exists, else "." and ".." segments and repeated separators
    // removed. Any other text (an Audio Unit identifier) comes back unchanged.
    juce::String canonicalPath (const juce::String& path);

    // Whether the two texts name the same path by canonicalPath, or are equal.
    bool samePath (const juce::String& a, const juce::String& b);

    // Owner-only permissions: 0600, or 0700 when executable. Failures are ignored.
    void restrictToOwner (const juce::File& file, bool executable);

    // The path is a file (not a folder) that the current user may execute.
    bool isExecutableFile (const juce::File& file);

    // Writes the text (UTF-8, no terminator) to the file with owner-only permissions
    // from the moment it exists, replacing any earlier file in one step: the text goes
    // to a fresh temporary sibling (privateTemporaryFor) that is then renamed over the
    // target. A target that is a symbolic link is replaced, never written through. On
    // any failure the target is left as it was and false is answered.
    bool writePrivateFile (const juce::File& file, const juce::String& text);

    // The temporary sibling writePrivateFile uses: "<name>.<pid>.<12 hex digits>.tmp".
    juce::File privateTemporaryFor (const juce::File& file);

    // writePrivateFile through a given temporary file, which must not exist yet (it is
    // never followed, opened or removed when it does). Tests use it to name the file.
    bool writePrivateFileVia (const juce::File& file, const juce::File& temporary, const juce::String& text);

    // Writes all `size` bytes to the open file descriptor, again after an interrupted
    // call; false (errno left set) when a write fails or writes nothing.
    bool writeAll (int fd, const void* data, std::size_t size) noexcept;

    // A path's modification time in whole milliseconds (the framework reads only whole
    // seconds, which would let a rewrite within one second go unseen) and its size in
    // bytes, links followed; all zero and `exists` false when nothing is there.
    struct FileStatus
    {
        juce::int64 modifiedMs = 0;
        juce::int64 size = 0;
        bool exists = false;
    };
    FileStatus fileStatus (const juce::File& file);

    // Renames `from` over `to` in one step; true on success, errno left set on failure.
    bool replaceFile (const juce::File& from, const juce::File& to);

    // Every argument from the program path (index 0) to argc - 1, read as UTF-8.
    juce::StringArray commandLineArguments (int argc, const char* const* argv);

    // Page-backed, zero-filled memory. Null for a size of 0; throws std::bad_alloc
    // when the system refuses. Give it back with freePages and the same size.
    void* allocatePages (std::size_t size);
    void freePages (void* pages, std::size_t size) noexcept;

    // Test seam: while set, allocatePages asks it first and throws std::bad_alloc when
    // it answers true for the size, as when the system refuses. Null restores the
    // system's answer.
    using PageRefusal = bool (*) (std::size_t size);
    void setPageRefusal (PageRefusal refusal) noexcept;

    // Puts the calling thread in a scheduling class below normal work, one that it may
    // leave again without privilege (the batch class; leaving the idle class needs
    // some); true on success.
    bool lowerCurrentThread() noexcept;

    // Puts the calling thread back to the default scheduling class; true on success.
    // False as well for a thread that was never lowered.
    bool raiseCurrentThreadToNormal() noexcept;

    // Shift and Option are both held right now (the request for safe mode at load).
    bool safeModeKeysHeld() noexcept;

    // Opens the file for appending, creating it owner-only (0600) when missing; null on
    // failure, and for a symbolic link (a planted link must not send log lines into
    // some other file). The caller closes it with fclose.
    std::FILE* openForAppend (const juce::File& file);

    // Appends the text (UTF-8, no terminator) to the file through openForAppend; false
    // when the file cannot be opened or the whole text was not written and closed.
    // Callers that share a file serialise their calls.
    bool appendText (const juce::File& file, const juce::String& text);

    // The environment variable's value read as UTF-8; "" when it is not set.
    juce::String environment (const char* name);

    // Whether the peer has closed a connected socket. Peeks without waiting and
    // consumes nothing: waiting data or a would-block answer mean the connection lives.
    bool socketPeerHungUp (int socket) noexcept;
}
}
