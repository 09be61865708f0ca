/*
 * Generates test signals and judges audio buffers. One function fills a buffer, another reduces
 * one to peak, RMS and a finiteness flag, a third finds where two buffers part, and the last words
 * a linear gain in decibels. Each works on its arguments alone and keeps nothing between calls, so
 * the same arguments, seed included, give the same samples again.
 */
#include "host/TestSignal.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace dorvel::host
{
juce::AudioBuffer<float> generateSignal (SignalKind kind, double sampleRate, int channels, juce::int64 samples,
                                         double frequency, double levelDb, juce::int64 seed)
{
    // AudioBuffer counts samples in int, so `samples` must fit one. The buffer's memory starts out
    // undefined; the impulse and silence cases rely on the clear that follows.
    juce::AudioBuffer<float> buffer (channels, (int) samples);
    buffer.clear();
    // 0 dB gives 1.0, -20 dB gives 0.1.
    const auto amplitude = (float) std::pow (10.0, levelDb / 20.0);

    switch (kind)
    {
        case SignalKind::sine:
        {
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                // The phase is taken modulo one turn from the sample index, so a
                // long signal does not drift.
                const double turns = std::fmod ((double) i * frequency / sampleRate, 1.0);
                // At 1000 Hz and 48000 samples per second, sample 12 is at 0.25 turns, the
                // positive peak, and sample 48 is back at 0.
                const auto value = (float) (amplitude * std::sin (turns * juce::MathConstants<double>::twoPi));
                for (int ch = 0; ch < channels; ++ch)
                    buffer.setSample (ch, i, value);
            }
            break;
        }
        case SignalKind::noise:
        {
            // One generator serves the channels one after the other, so swapping the loops would
            // change the noise a seed gives. nextFloat lies in 0 to just under 1, which the
            // scaling maps to -1 to just under 1.
            juce::Random random (seed);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (ch, i, amplitude * (random.nextFloat() * 2.0f - 1.0f));
            break;
        }
        case SignalKind::impulse:
            if (buffer.getNumSamples() > 0)
                for (int ch = 0; ch < channels; ++ch)
                    buffer.setSample (ch, 0, amplitude);
            break;
        case SignalKind::silence:
            break;
    }

    return buffer;
}

AudioStats measure (const juce::AudioBuffer<float>& buffer)
{
    AudioStats stats;
    double sumSquares = 0.0;
    // Widened before multiplying, so a long multichannel buffer cannot overflow int.
    const auto count = (double) buffer.getNumChannels() * buffer.getNumSamples();

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const auto* data = buffer.getReadPointer (ch);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float x = data[i];
            if (! std::isfinite (x))
            {
                // Left in, one NaN or infinity would spoil the whole sum. The skipped sample still
                // counts in the divisor of the RMS.
                stats.finite = false;
                continue;
            }
            stats.peak = juce::jmax (stats.peak, std::abs (x));
            sumSquares += (double) x * x;
        }
    }

    stats.rms = count > 0.0 ? std::sqrt (sumSquares / count) : 0.0;
    return stats;
}

Difference compare (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    Difference result;
    const bool sameShape = a.getNumChannels() == b.getNumChannels() && a.getNumSamples() == b.getNumSamples();
    const int channels = juce::jmin (a.getNumChannels(), b.getNumChannels());
    const int samples = juce::jmin (a.getNumSamples(), b.getNumSamples());
    bool same = sameShape;

    // Time is the outer loop so that the first mismatch met is the earliest on any channel.
    for (int i = 0; i < samples; ++i)
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            const float x = a.getSample (ch, i), y = b.getSample (ch, i);
            // Bit for bit, as a pass-through must be: 0 and -0 differ, and a NaN
            // equals only a NaN of the very same bits.
            if (std::memcmp (&x, &y, sizeof (float)) == 0)
                continue;

            same = false;
            if (result.firstSample < 0)
                result.firstSample = i;
            const float d = std::abs (x - y);
            // A NaN or infinite difference is reported as infinity and stays so, since jmax keeps
            // it. For 0 against -0 the largest difference stays 0 although the buffers are not
            // equal.
            result.largest = std::isfinite (d) ? juce::jmax (result.largest, d) : std::numeric_limits<float>::infinity();
        }
    }

    // Where the shared part matches but the lengths differ, the difference starts where the
    // shorter ends: 100 against 120 samples gives 100.
    if (! sameShape && result.firstSample < 0)
        result.firstSample = samples;
    result.equal = same;
    return result;
}

juce::String dbfsText (double gain)
{
    // Keeps zero and negative gains away from the logarithm. A gain of 0.5 reads "-6.02 dBFS".
    if (gain <= 0.0)
        return "-inf dBFS";
    return juce::String (20.0 * std::log10 (gain), 2) + " dBFS";
}
}
