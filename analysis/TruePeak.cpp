#include "analysis/TruePeak.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace dorvel
{
namespace
{
    // Coefficient j of the interpolator: a sinc for the oversampling factor under a
    // Hann window over the whole length.
    double coefficient (int j, int factor)
    {
        constexpr double pi = 3.14159265358979323846;
        const auto m = (double) j - (double) (49 - 1) / 2.0;
        auto c = 1.0;
        if (std::abs (m) > 1.0e-9)
            c = std::sin (m * pi / factor) / (m * pi / factor);
        return c * 0.5 * (1.0 - std::cos (2.0 * pi * j / (49 - 1)));
    }

    float largestMagnitude (const float* x, int n) noexcept
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (x, n);
        return std::max ({ 0.0f, range.getEnd(), -range.getStart() });
    }
}

void TruePeak::prepare (int channelCount, double sampleRate)
{
    channels = std::max (0, channelCount);
    oversampling = sampleRate < 96000.0 ? 4 : (sampleRate < 192000.0 ? 2 : 1);
    taps = oversampling > 1 ? (designTaps + oversampling - 1) / oversampling : 1;

    // Phase 0 of the interpolator is the sample itself, delayed: only the phases
    // between samples are filtered.
    phaseTaps.assign ((size_t) (oversampling - 1) * (size_t) taps, 0.0f);
    gainBound = 1.0f;
    for (int f = 1; f < oversampling; ++f)
    {
        double magnitude = 0.0;
        for (int t = 0; t < taps; ++t)
        {
            const auto j = f + oversampling * t;
            const auto c = j < designTaps ? coefficient (j, oversampling) : 0.0;
            phaseTaps[(size_t) ((f - 1) * taps + (taps - 1 - t))] = (float) c;
            magnitude += std::abs (c);
        }
        // A little above the sum, so that rounding in the filter cannot slip past it.
        gainBound = std::max (gainBound, (float) (magnitude * 1.0001));
    }
    lines.assign ((size_t) channels * (size_t) (taps - 1 + run), 0.0f);
    outputs.assign ((size_t) run, 0.0f);
    peaks.assign ((size_t) channels, 0.0f);
}

void TruePeak::reset() noexcept
{
    std::fill (lines.begin(), lines.end(), 0.0f);
    std::fill (peaks.begin(), peaks.end(), 0.0f);
}

void TruePeak::add (const float* interleaved, int frames) noexcept
{
    if (channels == 0 || peaks.empty())
        return;
    const auto history = taps - 1;
    const auto stride = (size_t) (history + run);
    for (int start = 0; start < frames; start += run)
    {
        const auto count = std::min (run, frames - start);
        for (int c = 0; c < channels; ++c)
        {
            float* line = lines.data() + (size_t) c * stride;
            const float* from = interleaved + (size_t) start * (size_t) channels + (size_t) c;
            for (int i = 0; i < count; ++i)
                line[history + i] = from[(size_t) i * (size_t) channels];

            auto& peak = peaks[(size_t) c];
            peak = std::max (peak, largestMagnitude (line + history, count));
            // No value between these samples can exceed the bound; filter only when
            // the bound is above the peak so far.
            if (oversampling > 1 && largestMagnitude (line, history + count) * gainBound > peak)
                filterRun (c, count);

            std::copy (line + count, line + count + history, line);
        }
    }
}

void TruePeak::filterRun (int channel, int count) noexcept
{
    // One tap at a time over the whole run, in the framework's vector operations.
    const float* line = lines.data() + (size_t) channel * (size_t) (taps - 1 + run);
    float* out = outputs.data();
    auto& peak = peaks[(size_t) channel];
    for (int f = 1; f < oversampling; ++f)
    {
        const float* h = phaseTaps.data() + (size_t) ((f - 1) * taps);
        juce::FloatVectorOperations::multiply (out, line, h[0], count);
        for (int k = 1; k < taps; ++k)
            juce::FloatVectorOperations::addWithMultiply (out, line + k, h[k], count);
        peak = std::max (peak, largestMagnitude (out, count));
    }
}

double TruePeak::peak (int channel) const noexcept
{
    return channel >= 0 && channel < (int) peaks.size() ? (double) peaks[(size_t) channel] : 0.0;
}
}
