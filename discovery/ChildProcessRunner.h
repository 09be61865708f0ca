#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// One child program, started from an argument array and waited for with its exact
// end: the exit status it returned, or the signal that killed it. The framework's own
// child process class reports a child killed by a signal as exit status 0 and leaves a
// killed child unreaped, which would hide every crash of a scanned plug-in.
//
// The child gets /dev/null as its standard input, output and error, no other
// descriptor of this process, default signal handling with nothing blocked, and a
// process group of its own (so that `kill` also ends what it started). A runner that
// is destroyed while its child runs kills the child and reaps it.
//
// One thread uses a runner at a time.
class ChildProcessRunner
{
public:
    enum class State
    {
        idle,      // not started, or the start failed
        running,
        exited,    // ended by returning; see exitCode
        signalled, // ended by a signal (also after kill); see signalNumber
        unknown    // gone, but its status was not available: something else reaped it
                   // (a host that ignores SIGCHLD or reaps children itself)
    };

    ChildProcessRunner() = default;
    ~ChildProcessRunner();

    // Starts arguments[0] (a path; the search path is not used) with the rest as its
    // arguments. Empty on success, else why it could not be started (also when the
    // file is missing or not executable). A runner starts one child in its life.
    juce::String start (const juce::StringArray& arguments);

    // Waits at most timeoutMs (0: only looks) for the child to end. True once it has
    // ended (or was never started); the end is then in state, exitCode and signalNumber.
    bool waitForEnd (int timeoutMs);

    // Ends a running child and its process group with SIGKILL and reaps it, waiting
    // at most killWaitMs for the end; a child still there then is left behind and
    // killTimedOut answers true.
    void kill();
    bool killTimedOut() const noexcept { return killGaveUp; }

    static constexpr int killWaitMs = 5000;

    State state() const noexcept { return current; }
    bool isRunning() const noexcept { return current == State::running; }
    int exitCode() const noexcept { return code; }       // valid when exited
    int signalNumber() const noexcept { return signal; } // valid when signalled
    int processId() const noexcept { return pid; }       // 0 before start

    ChildProcessRunner (const ChildProcessRunner&) = delete;
    ChildProcessRunner& operator= (const ChildProcessRunner&) = delete;

private:
    bool reap (bool block);
    void closePidDescriptor();

    State current = State::idle;
    int pid = 0;
    int pidDescriptor = -1;
    int code = 0;
    int signal = 0;
    bool killGaveUp = false;
};
}
