/*
 * Runs a program to its end or its deadline and reports how it ended and what it printed. The
 * output goes to temporary files, so a child that prints a lot cannot stall on a full pipe while
 * the parent only polls. The files are read once the child has been waited for, then deleted.
 */
#include "tests/support/ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace dorvel::testing
{
std::vector<std::string> childEnvironment (const std::map<std::string, std::string>& environment)
{
    // An overridden name is left out here and appended below, so it occurs once: with FOO=1
    // inherited and FOO set to 2, only FOO=2 remains. The name ends at the first `=`, as a value
    // may hold more.
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        const auto name = entry.substr (0, entry.find ('='));
        if (environment.count (name) == 0)
            entries.push_back (entry);
    }
    for (const auto& [name, value] : environment)
        entries.push_back (name + "=" + value);
    return entries;
}

ChildResult runChild (const juce::String& program, const juce::StringArray& arguments,
                      const std::map<std::string, std::string>& environment, int timeoutMs)
{
    ChildResult result;

    const auto outFile = juce::File::createTempFile (".out");
    const auto errFile = juce::File::createTempFile (".err");

    std::vector<std::string> argStorage { program.toStdString() };
    for (const auto& a : arguments)
        argStorage.push_back (a.toStdString());
    // Pointers are taken only once `argStorage` is complete, since a later push_back could move
    // the strings. The list must end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : argStorage)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    auto envStorage = childEnvironment (environment);
    std::vector<char*> envp;
    for (auto& e : envStorage)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, outFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen (&actions, 2, errFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // Children that crash on purpose leave no core files behind: the limit the
    // child inherits is lowered for the moment of the spawn.
    rlimit coreLimit {};
    const bool haveCoreLimit = getrlimit (RLIMIT_CORE, &coreLimit) == 0;
    if (haveCoreLimit)
    {
        // Only the soft limit drops; lowering the hard one could not be undone without privileges.
        rlimit none = coreLimit;
        none.rlim_cur = 0;
        setrlimit (RLIMIT_CORE, &none);
    }

    pid_t pid = 0;
    const int spawned = posix_spawn (&pid, argStorage[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);

    if (haveCoreLimit)
        setrlimit (RLIMIT_CORE, &coreLimit);

    if (spawned == 0)
    {
        result.started = true;
        result.pid = (int) pid;
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        int status = 0;

        for (;;)
        {
            // WNOHANG returns 0 while the child runs, which lets the loop watch the deadline.
            const pid_t done = waitpid (pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (done < 0)
            {
                status = -1;
                break;
            }
            if (juce::Time::getMillisecondCounterHiRes() > deadline)
            {
                result.timedOut = true;
                kill (pid, SIGKILL);
                // Collects the killed child so that no zombie stays behind.
                waitpid (pid, &status, 0);
                break;
            }
            juce::Thread::sleep (10);
        }

        // After a timeout or a failed wait, `exitCode` stays -1 and `signal` 0.
        if (! result.timedOut && status != -1)
        {
            if (WIFEXITED (status))
                result.exitCode = WEXITSTATUS (status);
            else if (WIFSIGNALED (status))
                result.signal = WTERMSIG (status);
        }
    }

    result.out = outFile.loadFileAsString();
    result.err = errFile.loadFileAsString();
    outFile.deleteFile();
    errFile.deleteFile();
    return result;
}
}
