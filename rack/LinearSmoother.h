#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <limits>

namespace dorvel
{
// A value that moves to its target in `rampLength` equal steps, one per
// sample: the one ramp of every gain stage on the audio path (output gain
// and pan, the rack bypass, the level guard, the listening comparison).
// Plain data for the one audio thread that drives it.
template <typename T>
struct LinearSmoother
{
    T current {};
    T target {};
    int countdown = 0;
    T step {};
    int rampLength = 0;

    bool isRamping() const noexcept { return countdown > 0; }

    // One sample on.
    void advance() noexcept
    {
        if (countdown > 0)
        {
            if (--countdown == 0)
                current = target;
            else
                current += step;
        }
    }

    // `samples` samples on at once, without the per-sample sums.
    void advanceBy (int samples) noexcept
    {
        if (countdown > samples)
        {
            current += (T) samples * step;
            countdown -= samples;
        }
        else
        {
            current = target;
            countdown = 0;
        }
    }

    // Multiplies `n` samples by the value, moving on one sample at a time
    // while it ramps; the samples after a ramp that ends here take the target
    // in one multiply (none when it is 1).
    void multiplyInto (float* data, int n) noexcept
    {
        const auto ramped = juce::jmin (countdown, n);
        for (int i = 0; i < ramped; ++i)
        {
            advance();
            data[i] *= (float) current;
        }
        if (ramped < n && current != (T) 1)
            juce::FloatVectorOperations::multiply (data + ramped, (float) current, n - ramped);
    }

    void jumpTo (T value) noexcept
    {
        current = target = value;
        countdown = 0;
    }

    // Stops where it is.
    void stop() noexcept
    {
        target = current;
        countdown = 0;
    }

    // Heads for `value` over the ramp length (at once without one). A value
    // that equals the target within rounding changes nothing.
    void retarget (T value) noexcept
    {
        if (sameValue (value, target))
            return;
        if (rampLength < 1)
        {
            jumpTo (value);
            return;
        }
        rampTo (value, rampLength);
    }

    // Heads for `value` over `length` samples (at least 1), from where it is now.
    void rampTo (T value, int length) noexcept
    {
        target = value;
        countdown = length;
        step = (value - current) / (T) length;
    }

    // Applies the ramp to at most `n` samples of every channel of `block` the
    // way the framework's gain ramp does (the first sample takes the value
    // where the ramp stands) and moves on by what it covered; a block marked
    // clear is left alone. Answers the samples covered.
    int applyRamp (juce::AudioBuffer<float>& block, int n) noexcept
    {
        const auto covered = juce::jmin (countdown, n);
        const auto from = current;
        advanceBy (covered);
        if (! block.hasBeenCleared())
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                block.applyGainRamp (ch, 0, covered, (float) from, (float) current);
        return covered;
    }

    // Equal within the rounding of T: the larger magnitude times epsilon, or
    // the smallest normal number.
    static bool sameValue (T a, T b) noexcept
    {
        const auto difference = std::abs (a - b);
        const auto scale = juce::jmax (std::abs (a), std::abs (b));
        return difference <= scale * std::numeric_limits<T>::epsilon()
               || difference < std::numeric_limits<T>::min();
    }
};
}
