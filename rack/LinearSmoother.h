#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <limits>

namespace dorvel
{
// A value that moves to its target in `rampLength` equal steps, one per
// sample. Plain data for the one audio thread that drives it.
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
        target = value;
        countdown = rampLength;
        step = (value - current) / (T) rampLength;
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
