#pragma once

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

namespace dorvel
{
// True on the framework's message thread; false on every other thread and
// while no message manager exists.
inline bool onMessageThread() noexcept
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

// A "message thread only" entry reached from another thread, in a build that
// checks threads: says which entry it was and ends the process, so that the
// test that made the call fails at the call instead of racing the message thread.
[[noreturn]] inline void calledOffMessageThread (const char* entry) noexcept
{
    std::fprintf (stderr, "%s was called off the message thread\n", entry);
    std::fflush (stderr);
    std::abort();
}
}

// The thread check of a "message thread only" entry, as the framework checks its
// own (JUCE_ASSERT_MESSAGE_THREAD): an assertion in debug builds, nothing at all in
// release builds. Builds with DORVEL_THREAD_CHECKS (every build with the tests, see
// the top CMakeLists.txt) make it a hard stop whatever their optimisation, since
// the tests run in release configurations where a framework assertion is silent.
#if DORVEL_THREAD_CHECKS
 #define DORVEL_ASSERT_MESSAGE_THREAD(entry) \
     do { if (! ::dorvel::onMessageThread()) ::dorvel::calledOffMessageThread (entry); } while (false)
#else
 #define DORVEL_ASSERT_MESSAGE_THREAD(entry) jassert (::dorvel::onMessageThread())
#endif
