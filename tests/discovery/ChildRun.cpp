/*
 * Starts a program with pipes on its standard input and output, so a test can read its lines,
 * signal it by closing its input and collect its wait status. The constructor spawns the child and
 * keeps the parent's two pipe ends. Reading buffers output between calls, and waiting reaps the
 * child once and remembers the status, which the destructor relies on.
 */
#include "tests/discovery/ChildRun.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dorvel::testing
{
ChildRun::ChildRun (const std::vector<std::string>& arguments)
{
    int in[2] = { -1, -1 };
    int out[2] = { -1, -1 };
    // Close-on-exec keeps the original pipe ends out of the child; holding its own input's write
    // end, it would never see end of file. The copies dup2 makes on 0 and 1 lack the flag and
    // survive.
    if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);

    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    pid_t pid = -1;
    if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        childPid = pid;
    posix_spawn_file_actions_destroy (&actions);

    ::close (in[0]);
    ::close (out[1]);
    input = in[1];
    output = out[0];
}

ChildRun::~ChildRun()
{
    // After reaping, the id may belong to another process, so it must not be signalled.
    if (childPid > 0 && ! reaped)
    {
        ::kill (childPid, SIGKILL);
        wait (60000);
    }
    closeInput();
    if (output >= 0)
        ::close (output);
}

std::string ChildRun::readLine (int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        // One read may bring more than a line: "12\nab" yields "12" and leaves "ab" for the next
        // call.
        const auto end = pending.find ('\n');
        if (end != std::string::npos)
        {
            auto line = pending.substr (0, end);
            pending.erase (0, end + 1);
            return line;
        }

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || output < 0)
            return {};

        pollfd fd { output, POLLIN, 0 };
        // A time-out or an interrupted poll goes back to the deadline check.
        if (::poll (&fd, 1, (int) left.count()) <= 0)
            continue;

        char buffer[256];
        const auto got = ::read (output, buffer, sizeof (buffer));
        if (got <= 0)
            return {};
        pending.append (buffer, (size_t) got);
    }
}

void ChildRun::closeInput()
{
    if (input >= 0)
        ::close (input);
    input = -1;
}

int ChildRun::wait (int timeoutMs)
{
    if (childPid <= 0 || reaped)
        return status;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        const auto done = ::waitpid (childPid, &status, WNOHANG);
        if (done == childPid || (done < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill (childPid, SIGKILL);
            ::waitpid (childPid, &status, 0);
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    reaped = true;
    // This is the raw status: on Linux exit code 3 gives 768, death by SIGKILL 9.
    return status;
}

int deadProcessId()
{
    ChildRun child ({ "/bin/true" });
    child.wait();
    return child.pid();
}
}
