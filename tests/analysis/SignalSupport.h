#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <functional>
#include <vector>

// Generated test signals and a host-style feed of them in blocks.
namespace dorvel::testing
{
inline float dbToGain (double db) { return (float) std::pow (10.0, db / 20.0); }

// One stretch of a sine: level per channel in dBFS and its length in seconds.
struct Segment
{
    double db;
    double seconds;
};

// A stereo sine of `hz` at 48 kHz (or `rate`) through the segments, phase continuous.
inline juce::AudioBuffer<float> sineSegments (const std::vector<Segment>& segments, double hz = 1000.0,
                                              double rate = 48000.0, int channels = 2)
{
    juce::int64 total = 0;
    for (const auto& s : segments)
        total += (juce::int64) std::llround (s.seconds * rate);
    juce::AudioBuffer<float> out (channels, (int) total);
    juce::int64 t = 0;
    for (const auto& s : segments)
    {
        const auto gain = dbToGain (s.db);
        const auto n = (juce::int64) std::llround (s.seconds * rate);
        for (juce::int64 i = 0; i < n; ++i, ++t)
        {
            const auto v = gain * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) t / rate);
            for (int ch = 0; ch < channels; ++ch)
                out.setSample (ch, (int) t, v);
        }
    }
    return out;
}

// Feeds `signal` to `push` in blocks of `blockSize` (the last one shorter); `after`
// runs after each block with the samples fed so far.
inline void feed (const juce::AudioBuffer<float>& signal, int blockSize,
                  const std::function<void (const juce::AudioBuffer<float>&)>& push,
                  const std::function<void (juce::int64)>& after = {})
{
    const auto total = signal.getNumSamples();
    for (int start = 0; start < total; start += blockSize)
    {
        const auto n = std::min (blockSize, total - start);
        juce::AudioBuffer<float> block (const_cast<float* const*> (signal.getArrayOfReadPointers()),
                                        signal.getNumChannels(), start, n);
        push (block);
        if (after)
            after (start + n);
    }
}

inline juce::AudioBuffer<float> constant (int channels, int samples, float value)
{
    juce::AudioBuffer<float> b (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, samples);
    return b;
}

// White noise of the given peak amplitude from a fixed seed, the same on all channels.
inline juce::AudioBuffer<float> noise (int channels, int samples, float amplitude, juce::int64 seed)
{
    juce::Random r (seed);
    juce::AudioBuffer<float> b (channels, samples);
    for (int i = 0; i < samples; ++i)
    {
        const auto v = amplitude * (r.nextFloat() * 2.0f - 1.0f);
        for (int ch = 0; ch < channels; ++ch)
            b.setSample (ch, i, v);
    }
    return b;
}
}
