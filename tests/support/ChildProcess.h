#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <string>
#include <vector>

namespace dorvel::testing
{
// How a child process ended. The framework's ChildProcess reports a child that
// died by a signal as exit code 0, so the tests spawn and wait themselves.
struct ChildResult
{
    bool started = false;
    int pid = 0;
    bool timedOut = false; // still running at the deadline; it was killed
    int exitCode = -1;     // when it exited
    int signal = 0;        // when a signal ended it (not counting our own kill)
    juce::String out;
    juce::String err;

    bool exitedWith (int code) const { return started && ! timedOut && signal == 0 && exitCode == code; }
};

// This process's environment with the given variables set (replacing any of the
// same name), as "NAME=value" entries for a child.
std::vector<std::string> childEnvironment (const std::map<std::string, std::string>& environment);

// Runs `program` with `arguments` and the extra environment variables, waits at
// most `timeoutMs` (real time, generous) and kills it after that.
ChildResult runChild (const juce::String& program, const juce::StringArray& arguments,
                      const std::map<std::string, std::string>& environment = {}, int timeoutMs = 120000);
}
