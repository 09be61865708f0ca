#include "discovery/ChildProcessRunner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace dorvel
{
namespace
{
    // A descriptor that becomes readable when the process ends, so that waiting for a
    // child needs no polling. Older kernels lack it; waiting then polls.
    int openPidDescriptor (int pid)
    {
#ifdef SYS_pidfd_open
        const auto fd = static_cast<int> (::syscall (SYS_pidfd_open, pid, 0));
        return fd >= 0 ? fd : -1;
#else
        juce::ignoreUnused (pid);
        return -1;
#endif
    }

    // Owns the spawn attributes and file actions for the length of one start.
    struct SpawnSetup
    {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        bool actionsReady = false, attributesReady = false;

        ~SpawnSetup()
        {
            if (actionsReady)
                posix_spawn_file_actions_destroy (&actions);
            if (attributesReady)
                posix_spawnattr_destroy (&attributes);
        }

        int prepare()
        {
            if (const auto e = posix_spawn_file_actions_init (&actions))
                return e;
            actionsReady = true;
            if (const auto e = posix_spawnattr_init (&attributes))
                return e;
            attributesReady = true;

            int e = posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            if (e == 0)
                e = posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            if (e == 0)
                e = posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            if (e == 0)
                e = posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);
            if (e != 0)
                return e;

            sigset_t none, all;
            sigemptyset (&none);
            sigfillset (&all);
            e = posix_spawnattr_setsigmask (&attributes, &none);
            if (e == 0)
                e = posix_spawnattr_setsigdefault (&attributes, &all);
            if (e == 0)
                e = posix_spawnattr_setpgroup (&attributes, 0);
            if (e == 0)
                e = posix_spawnattr_setflags (&attributes,
                                              POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
            return e;
        }
    };
}

ChildProcessRunner::~ChildProcessRunner()
{
    kill();
    closePidDescriptor();
}

juce::String ChildProcessRunner::start (const juce::StringArray& arguments)
{
    if (current != State::idle || pid != 0)
        return "a child was already started";
    if (arguments.isEmpty() || arguments[0].isEmpty())
        return "no program to start";

    std::vector<std::string> storage;
    storage.reserve ((size_t) arguments.size());
    for (auto& a : arguments)
        storage.emplace_back (a.toStdString());

    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    SpawnSetup setup;
    if (const auto e = setup.prepare())
        return juce::String ("cannot prepare the child: ") + juce::String (std::strerror (e));

    pid_t child = 0;
    // posix_spawn reports a failed exec (missing file, no execute permission) here,
    // before any child runs.
    if (const auto e = posix_spawn (&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ))
        return juce::String ("cannot start ") + arguments[0] + ": " + juce::String (std::strerror (e));

    pid = child;
    current = State::running;
    pidDescriptor = openPidDescriptor (pid);
    return {};
}

bool ChildProcessRunner::reap (bool block)
{
    if (current != State::running)
        return true;

    int status = 0;
    for (;;)
    {
        const auto r = ::waitpid (pid, &status, block ? 0 : WNOHANG);
        if (r == pid)
            break;
        if (r == 0)
            return false;
        if (errno == EINTR)
            continue;
        // Someone else reaped it (or it never was ours): its end is unknown.
        current = State::unknown;
        closePidDescriptor();
        return true;
    }

    if (WIFEXITED (status))
    {
        current = State::exited;
        code = WEXITSTATUS (status);
    }
    else if (WIFSIGNALED (status))
    {
        current = State::signalled;
        signal = WTERMSIG (status);
    }
    else
    {
        return false; // stopped or continued: still alive
    }

    closePidDescriptor();
    return true;
}

bool ChildProcessRunner::waitForEnd (int timeoutMs)
{
    if (current != State::running)
        return true;
    if (reap (false))
        return true;

    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds (juce::jmax (0, timeoutMs));
    auto pause = milliseconds (1);
    bool descriptorFired = false;

    for (;;)
    {
        const auto left = duration_cast<milliseconds> (deadline - steady_clock::now()).count();
        if (left <= 0)
            return reap (false);

        if (pidDescriptor >= 0 && ! descriptorFired)
        {
            pollfd p { pidDescriptor, POLLIN, 0 };
            const auto r = ::poll (&p, 1, (int) juce::jmin<long long> (left, 1000 * 1000));
            if (r < 0 && errno != EINTR)
                closePidDescriptor(); // fall back to polling below
            // Ended, yet not ours to reap yet (a tracer holds it): the descriptor stays
            // readable, so from now on the wait sleeps between looks.
            descriptorFired = r > 0;
        }
        else
        {
            std::this_thread::sleep_for (juce::jmin (pause, milliseconds (left)));
            pause = juce::jmin (pause * 2, milliseconds (10));
        }

        if (reap (false))
            return true;
    }
}

void ChildProcessRunner::kill()
{
    if (current != State::running || killGaveUp)
        return;

    // The child leads its own process group; ending the group also ends anything the
    // plug-in under examination started.
    ::kill (-pid, SIGKILL);
    ::kill (pid, SIGKILL);
    // A child stuck in the kernel may not end at once; the caller must not hang with it.
    if (! waitForEnd (killWaitMs))
        killGaveUp = true;
}

void ChildProcessRunner::closePidDescriptor()
{
    if (pidDescriptor >= 0)
    {
        ::close (pidDescriptor);
        pidDescriptor = -1;
    }
}
}
