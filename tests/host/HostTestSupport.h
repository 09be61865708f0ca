#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureBundles.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <map>
#include <string>

namespace dorvel::testing
{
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

// The two buffers hold the same channels and samples, bit for bit.
bool sameSamples (const juce::AudioBuffer<float>&, const juce::AudioBuffer<float>&);

// A repeatable noise signal.
juce::AudioBuffer<float> noise (int channels, int samples, float amplitude = 0.25f, juce::int64 seed = 7);
}
