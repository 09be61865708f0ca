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

// Stereo audio that behaves like music from a seed: plucked notes of a few harmonics
// over a bass line, bright noise hits on the beat, phrases a few dB apart, scaled so
// that the loudest sample sits at `peakDb` (its true peak lies between samples, a
// little higher).
inline juce::AudioBuffer<float> musicLike (double seconds, juce::int64 seed, double peakDb = -1.0,
                                           double rate = 48000.0)
{
    struct Voice
    {
        double hz, amp, decay, pan, phase = 0.0;
        int harmonics;
    };
    constexpr auto twoPi = juce::MathConstants<double>::twoPi;
    juce::Random r (seed);
    const auto n = (int) std::llround (seconds * rate);
    juce::AudioBuffer<float> out (2, n);
    out.clear();
    std::vector<Voice> voices;
    const auto beat = (int) (rate * (0.12 + 0.2 * r.nextDouble()));
    double phraseGain = 1.0, hit = 0.0, hitPrev = 0.0, hitPan = 0.5;
    for (int i = 0; i < n; ++i)
    {
        if (i % (int) (rate * 2.0) == 0)
            phraseGain = std::pow (10.0, -12.0 * r.nextDouble() / 20.0);
        if (i % beat == 0)
        {
            if (voices.size() >= 8)
                voices.erase (voices.begin());
            const auto bass = r.nextInt (4) == 0;
            voices.push_back ({ bass ? 40.0 + 60.0 * r.nextDouble() : 150.0 + 1500.0 * r.nextDouble(),
                                0.2 + 0.3 * r.nextDouble(), std::exp (-1.0 / (rate * (0.05 + 0.5 * r.nextDouble()))),
                                r.nextDouble(), 0.0, bass ? 2 : 2 + r.nextInt (6) });
            if (r.nextInt (2) == 0)
            {
                hit = 0.6 + 0.4 * r.nextDouble();
                hitPan = r.nextDouble();
            }
        }
        double left = 0.0, right = 0.0;
        for (auto& v : voices)
        {
            double x = 0.0;
            for (int h = 1; h <= v.harmonics; ++h)
                x += std::sin (v.phase * h) / h;
            v.phase = std::fmod (v.phase + twoPi * v.hz / rate, twoPi * 1000.0);
            x *= v.amp;
            v.amp *= v.decay;
            left += x * (1.0 - v.pan);
            right += x * v.pan;
        }
        // The hit: noise through a first difference, so that it is bright.
        const auto white = hit * (r.nextDouble() * 2.0 - 1.0);
        const auto bright = white - hitPrev;
        hitPrev = white;
        hit *= std::exp (-1.0 / (rate * 0.03));
        left += bright * (1.0 - hitPan);
        right += bright * hitPan;
        out.setSample (0, i, (float) (left * phraseGain));
        out.setSample (1, i, (float) (right * phraseGain));
    }
    const auto peak = out.getMagnitude (0, n);
    if (peak > 0.0f)
        out.applyGain (dbToGain (peakDb) / peak);
    return out;
}
}
