#pragma once

#include "tests/support/FixtureBundles.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <map>
#include <string>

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

// Runs `program` with `arguments` and the extra environment variables, waits at
// most `timeoutMs` (real time, generous) and kills it after that.
ChildResult runChild (const juce::String& program, const juce::StringArray& arguments,
                      const std::map<std::string, std::string>& environment = {}, int timeoutMs = 120000);

// The stand-in host with the built Sonivane bundle, its rack keeping its files in
// `dataDirectory` and allowed to judge crash records (DORVEL_NO_HUB empty). The
// fixtures are disarmed unless the environment says when to crash.
ChildResult runRackInHost (const juce::File& dataDirectory, const juce::StringArray& arguments,
                           std::map<std::string, std::string> environment = {});

// The messages that the process with this id wrote to the rack's file log in the data
// directory ("Logs/sonivane.log", one "<time> [<pid>] <message>" per line), in order.
juce::StringArray rackLogMessages (const juce::File& dataDirectory, int pid);

// 32-bit float WAV files, read and written whole; reading a bad file gives an empty buffer.
bool writeFloatWav (const juce::File&, const juce::AudioBuffer<float>&, double sampleRate);
juce::AudioBuffer<float> readWav (const juce::File&, double* sampleRate = nullptr);

// A repeatable noise signal.
juce::AudioBuffer<float> noise (int channels, int samples, float amplitude = 0.25f, juce::int64 seed = 7);
}
