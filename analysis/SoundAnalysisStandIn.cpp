/*
 * Scores one window of a mono stretch from its level, its averaged power spectrum and its onset
 * density. A successful begin has to come first: it keeps the caller's pointer without copying the
 * samples and scans the whole stretch once for onsets. Each classify call then reads both,
 * refilling the power spectrum as scratch space.
 */
#include "analysis/SoundAnalysisStandIn.h"

#include "analysis/Rounding.h"
#include "analysis/StereoAndTransients.h"

#include <algorithm>
#include <cmath>

namespace dorvel
{
bool SoundAnalysisStandIn::begin (const float* data, int length, double rate)
{
    if (data == nullptr || length <= 0 || ! std::isfinite (rate) || rate <= 0.0)
        return false;
    samples = data;
    count = length;
    sampleRate = rate;

    OnsetRule rule;
    rule.prepare (rate);
    const auto ignored = 0.1 * rate;
    onsets.clear();
    // The rule is stepped first in the condition, so it also runs over the ignored samples; at
    // 48000 Hz onsets before sample 4800 are dropped.
    for (int i = 0; i < count; ++i)
        if (rule.step (std::abs (samples[i])) && (double) i >= ignored)
            onsets.push_back (i);
    return true;
}

SoundClassifierBackend::Window SoundAnalysisStandIn::classify (int start, int length)
{
    Window result;
    start = std::clamp (start, 0, count);
    length = std::clamp (length, 0, count - start);
    if (length <= 0)
        return result;
    const float* x = samples + start;

    double sumSquares = 0.0;
    for (int i = 0; i < length; ++i)
        sumSquares += (double) x[i] * (double) x[i];
    const auto level = analysis::powerDb (sumSquares / length);
    // A level of -60 dB gives quietness 0.5 and halves the other scores; at -70 dB or lower they
    // are all 0.
    const auto quietness = std::clamp ((-50.0 - level) / 20.0, 0.0, 1.0);
    const auto a = 1.0 - quietness;

    power.assign ((size_t) FramePower::bins, 0.0);
    int frameCount = 0;
    if (length < FramePower::size)
    {
        frames.addFrame (x, length, power.data());
        frameCount = 1;
    }
    else
    {
        // A window of 48000 samples holds 22 frames of 4096, the last ending at sample 47104, so
        // the final 896 samples add nothing to the spectrum.
        for (int frame = 0; frame + FramePower::size <= length; frame += FramePower::size / 2, ++frameCount)
            frames.addFrame (x + frame, FramePower::size, power.data());
    }
    for (auto& p : power)
        p /= frameCount;

    const auto binHz = sampleRate / FramePower::size;
    const auto top = std::min (16000.0, 0.45 * sampleRate);
    double logSum = 0.0, linearSum = 0.0, below250 = 0.0, all = 0.0;
    int flatBins = 0;
    bool zeroBin = false;
    for (int k = 0; k < FramePower::bins; ++k)
    {
        const auto hz = k * binHz;
        const auto p = power[(size_t) k];
        all += p;
        if (hz < 250.0)
            below250 += p;
        if (hz >= 50.0 && hz <= top)
        {
            ++flatBins;
            linearSum += p;
            // The logarithm of 0 is minus infinity, so an empty bin is flagged instead and sets
            // the flatness to 0.
            if (p > 0.0)
                logSum += std::log (p);
            else
                zeroBin = true;
        }
    }
    const auto flatness = flatBins > 0 && linearSum > 0.0 && ! zeroBin
                              ? std::clamp (std::exp (logSum / flatBins) / (linearSum / flatBins), 0.0, 1.0)
                              : 0.0;
    const auto bassShare = all > 0.0 ? below250 / all : 0.0;

    // The binary searches rely on onsets being in ascending order; an onset at start counts, one
    // at start + length does not.
    const auto first = std::lower_bound (onsets.begin(), onsets.end(), start);
    const auto last = std::lower_bound (onsets.begin(), onsets.end(), start + length);
    const auto perSecond = (double) (last - first) / (length / sampleRate);

    const std::pair<const char*, double> confidences[] = {
        { quiet, quietness },
        { tonal, a * (1.0 - flatness) },
        { noisy, a * flatness },
        { percussive, a * std::min (1.0, perSecond / 8.0) },
        { bass, a * bassShare },
    };
    // Tested after narrowing, so a confidence too small for a float is left out as well.
    for (const auto& [label, confidence] : confidences)
        if (const auto reported = (float) confidence; reported > 0.0f)
            result.classifications.emplace_back (label, reported);
    return result;
}
}
