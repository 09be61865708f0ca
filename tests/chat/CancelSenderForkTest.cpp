#include "chat/HttpTransport.h"
#include "tests/support/MessageThread.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dorvel::testing
{
// The editor's web view forks the host without exec. The copy holds the process's
// cancel sender but not its thread: leaving must not wait for that thread.
TEST (CancelSender, AForkedCopyLeavesWithoutWaitingForTheSendersThread)
{
    std::atomic<bool> release { false };
    std::atomic<bool> running { false };
    ASSERT_TRUE (CancelSender::process().post ([&] (std::atomic<bool>& cancelled) {
        running = true;
        while (! release && ! cancelled)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }));
    ASSERT_TRUE (pumpUntil ([&] { return running.load(); }));

    const pid_t child = ::fork();
    if (child == 0)
        std::exit (0); // runs the static destructors, the sender's among them

    int status = -1;
    bool ended = false;
    for (int i = 0; i < 400 && ! ended; ++i) // 20 s, generous
    {
        ended = ::waitpid (child, &status, WNOHANG) == child;
        if (! ended)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    if (! ended)
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, &status, 0);
    }
    release = true;
    EXPECT_TRUE (ended) << "the forked copy waited for a thread it does not have";
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    EXPECT_TRUE (pumpUntil ([] { return CancelSender::process().pending() == 0; }));
}
}
