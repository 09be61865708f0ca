#include "discovery/ChildProcessRunner.h"
#include "tests/discovery/ScanTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dorvel
{
namespace
{
    juce::StringArray shell (const juce::String& script) { return { "/bin/sh", "-c", script }; }

    bool processAlive (int pid) { return ::kill (pid, 0) == 0; }
}

TEST (ChildProcessRunner, ReportsTheExactEnd)
{
    struct Case
    {
        const char* script;
        ChildProcessRunner::State state;
        int code;
        int signal;
    };
    const Case cases[] = {
        { "exit 0", ChildProcessRunner::State::exited, 0, 0 },
        { "exit 1", ChildProcessRunner::State::exited, 1, 0 },
        { "exit 2", ChildProcessRunner::State::exited, 2, 0 },
        { "exit 139", ChildProcessRunner::State::exited, 139, 0 },
        { "kill -SEGV $$", ChildProcessRunner::State::signalled, 0, SIGSEGV },
        { "kill -ABRT $$", ChildProcessRunner::State::signalled, 0, SIGABRT },
        { "kill -KILL $$", ChildProcessRunner::State::signalled, 0, SIGKILL },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        ChildProcessRunner child;
        ASSERT_EQ (child.start (shell (c.script)), juce::String());
        ASSERT_TRUE (child.waitForEnd (30000));
        EXPECT_EQ (child.state(), c.state);
        if (c.state == ChildProcessRunner::State::exited)
            EXPECT_EQ (child.exitCode(), c.code);
        else
            EXPECT_EQ (child.signalNumber(), c.signal);
    }
}

TEST (ChildProcessRunner, PassesArgumentsUnchangedWithoutAShell)
{
    testing::ScratchFolder scratch;
    const auto out = scratch / "args.txt";
    // Blanks, quotes and shell characters reach the program as they are.
    ChildProcessRunner child;
    ASSERT_EQ (child.start ({ "/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.getFullPathName(), "a b", "'q'",
                              "$HOME", "; exit 9", juce::String::fromUTF8 ("\xc3\xa9t\xc3\xa9") }),
               juce::String());
    ASSERT_TRUE (child.waitForEnd (30000));
    EXPECT_EQ (child.exitCode(), 0);
    EXPECT_EQ (out.loadFileAsString(), juce::String::fromUTF8 ("a b|'q'|$HOME|; exit 9|\xc3\xa9t\xc3\xa9|"));
}

TEST (ChildProcessRunner, InheritsNoDescriptorAndDefaultSignals)
{
    // A descriptor without close-on-exec must not leak into the child.
    const int leaked = ::open ("/dev/null", O_RDONLY);
    ASSERT_GE (leaked, 3);
    // An ignored SIGTERM in the parent must not stay ignored in the child.
    auto* previous = std::signal (SIGTERM, SIG_IGN);

    ChildProcessRunner child;
    ASSERT_EQ (child.start (shell ("if [ -e /proc/self/fd/" + juce::String (leaked) + " ]; then exit 7; fi; "
                                   "kill -TERM $$; exit 8")),
               juce::String());
    ASSERT_TRUE (child.waitForEnd (30000));
    std::signal (SIGTERM, previous);
    ::close (leaked);

    EXPECT_EQ (child.state(), ChildProcessRunner::State::signalled);
    EXPECT_EQ (child.signalNumber(), SIGTERM);
}

TEST (ChildProcessRunner, StartFailuresAreReportedNotRun)
{
    testing::ScratchFolder scratch;
    const auto notExecutable = scratch / "plain.sh";
    testing::writeBytes (notExecutable, "#!/bin/sh\nexit 0\n");

    for (auto path : { (scratch / "absent").getFullPathName(), notExecutable.getFullPathName(), juce::String() })
    {
        SCOPED_TRACE (path);
        ChildProcessRunner child;
        EXPECT_NE (child.start ({ path }), juce::String());
        EXPECT_EQ (child.state(), ChildProcessRunner::State::idle);
        EXPECT_TRUE (child.waitForEnd (0));
    }
}

TEST (ChildProcessRunner, KillEndsAndReapsAHangingChildAndWhatItStarted)
{
    testing::ScratchFolder scratch;
    const auto pidFile = scratch / "grandchild";
    ChildProcessRunner child;
    ASSERT_EQ (child.start (shell ("sleep 300 & echo $! > '" + pidFile.getFullPathName() + "'; wait")), juce::String());

    for (int i = 0; i < 3000 && pidFile.loadFileAsString().trim().isEmpty(); ++i)
        juce::Thread::sleep (10);
    const int grandchild = pidFile.loadFileAsString().trim().getIntValue();
    ASSERT_GT (grandchild, 0);

    EXPECT_FALSE (child.waitForEnd (50));
    EXPECT_TRUE (child.isRunning());
    const auto pid = child.processId();

    child.kill();
    EXPECT_EQ (child.state(), ChildProcessRunner::State::signalled);
    EXPECT_EQ (child.signalNumber(), SIGKILL);
    // Reaped: the id no longer names a process (not even a zombie of ours).
    EXPECT_FALSE (processAlive (pid));
    // The grandchild got the kill too (it may linger briefly until its parent, init, reaps it).
    bool gone = false;
    for (int i = 0; i < 3000 && ! gone; ++i)
    {
        gone = ! processAlive (grandchild)
            || juce::File ("/proc/" + juce::String (grandchild) + "/stat").loadFileAsString().contains (") Z ");
        if (! gone)
            juce::Thread::sleep (10);
    }
    EXPECT_TRUE (gone);
}

TEST (ChildProcessRunner, DestroyingARunnerEndsItsChild)
{
    int pid = 0;
    {
        ChildProcessRunner child;
        ASSERT_EQ (child.start (shell ("sleep 300")), juce::String());
        pid = child.processId();
        EXPECT_TRUE (processAlive (pid));
    }
    EXPECT_FALSE (processAlive (pid));
}

TEST (ChildProcessRunner, WaitReturnsSoonAfterTheChildEnds)
{
    ChildProcessRunner child;
    ASSERT_EQ (child.start (shell ("exit 3")), juce::String());
    // Generous: the point is that a long wait does not run to its end.
    const auto before = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (child.waitForEnd (120000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, 60000u);
    EXPECT_EQ (child.exitCode(), 3);
}

// In a host that ignores SIGCHLD the system reaps the child itself: its end is
// reported as unknown, never as some signal.
TEST (ChildProcessRunner, AnEndReapedElsewhereIsUnknown)
{
    const testing::IgnoredChildSignal ignored;

    for (auto* script : { "exit 0", "kill -SEGV $$" })
    {
        SCOPED_TRACE (script);
        ChildProcessRunner child;
        ASSERT_EQ (child.start (shell (script)), juce::String());
        ASSERT_TRUE (child.waitForEnd (30000));
        EXPECT_EQ (child.state(), ChildProcessRunner::State::unknown);
    }
}

// A child that another process traces cannot be reaped until its tracer lets go:
// the kill gives up after its limit instead of hanging the scan.
TEST (ChildProcessRunner, AKillWaitsOnlySoLong)
{
    ChildProcessRunner child;
    ASSERT_EQ (child.start (shell ("sleep 60")), juce::String());
    const auto target = child.processId();

    int ready[2];
    ASSERT_EQ (::pipe (ready), 0);
    const auto tracer = ::fork();
    ASSERT_GE (tracer, 0);
    if (tracer == 0)
    {
        const char ok = ::ptrace (PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 'y' : 'n';
        (void) ::write (ready[1], &ok, 1);
        for (;;)
            ::pause(); // never waits for its tracee
    }
    ::close (ready[1]);
    char ok = 'n';
    (void) ::read (ready[0], &ok, 1);
    ::close (ready[0]);
    if (ok != 'y')
    {
        ::kill (tracer, SIGKILL);
        ::waitpid (tracer, nullptr, 0);
        GTEST_SKIP() << "this system does not allow tracing";
    }

    const auto started = juce::Time::getMillisecondCounterHiRes();
    child.kill();
    const auto took = juce::Time::getMillisecondCounterHiRes() - started;
    EXPECT_TRUE (child.killTimedOut());
    EXPECT_GE (took, ChildProcessRunner::killWaitMs - 100);
    EXPECT_LT (took, ChildProcessRunner::killWaitMs + 20000);

    // Once the tracer is gone the child can be reaped.
    ::kill (tracer, SIGKILL);
    ::waitpid (tracer, nullptr, 0);
    ::waitpid (target, nullptr, 0);
}
}
