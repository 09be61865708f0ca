#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace dorvel::testing
{
// A real second process for tests that need one: started with pipes on its standard
// input and output, waited for with the status the system reports (the framework's
// ChildProcess loses the status of a child that a signal ended).
class ChildRun
{
public:
    explicit ChildRun (const std::vector<std::string>& arguments);
    ~ChildRun(); // kills and reaps a child that still runs

    pid_t pid() const noexcept { return childPid; }
    bool started() const noexcept { return childPid > 0; }

    // One line of the child's output without its line feed; empty after the time-out.
    std::string readLine (int timeoutMs = 30000);

    void closeInput();

    // Waits for the end (killing the child after the time-out) and reaps it, so that
    // its process id no longer exists. Answers the wait status.
    int wait (int timeoutMs = 60000);

    ChildRun (const ChildRun&) = delete;
    ChildRun& operator= (const ChildRun&) = delete;

private:
    pid_t childPid = -1;
    int input = -1;
    int output = -1;
    std::string pending;
    bool reaped = false;
    int status = 0;
};

// The id of a process that has ended and been reaped.
int deadProcessId();
}
