#pragma once

#include "host/HostOptions.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace dorvel::host
{
// A generated signal: the sine and the impulse are the same on every channel,
// noise is independent per channel (from one seed). `levelDb` is the peak level.
juce::AudioBuffer<float> generateSignal (SignalKind kind, double sampleRate, int channels, juce::int64 samples,
                                         double frequency, double levelDb, juce::int64 seed);

struct AudioStats
{
    float peak = 0.0f; // largest magnitude over all channels
    double rms = 0.0;  // over all channels and samples
    bool finite = true;
};

AudioStats measure (const juce::AudioBuffer<float>&);

struct Difference
{
    bool equal = false;          // same shape and every sample bit for bit the same
    float largest = 0.0f;        // largest magnitude of a difference
    juce::int64 firstSample = -1; // where the first difference lies; -1 when none
};

Difference compare (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

// "-12.04 dBFS", or "-inf dBFS" for silence.
juce::String dbfsText (double gain);
}
