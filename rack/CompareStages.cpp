/*
 * Applies two gain stages to audio blocks, a level trim and a dip to silence. In each, process
 * reads the wanted gain from an atomic, starts a ramp when that target is new, then applies the
 * ramp or the resting gain. The ramp carries over from block to block.
 */
#include "rack/CompareStages.h"

#include <cmath>
#include <limits>

namespace dorvel
{
bool gainsEqual (float a, float b) noexcept
{
    // The absolute test serves gains near 0, where the relative tolerance shrinks to almost
    // nothing.
    const float difference = std::abs (a - b);
    return difference <= std::numeric_limits<float>::min()
           || difference <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}

namespace
{
    // Starts a ramp towards `target` when it is a new target: over the stage's
    // ramp length, or over the block before the first preparation.
    void aimAt (LinearSmoother<float>& gain, const std::atomic<int>& rampLength, float target, int blockSamples) noexcept
    {
        // Compared with the target, not the current gain, so a running ramp is not restarted on
        // every block.
        if (gainsEqual (target, gain.target))
            return;
        const int length = rampLength.load (std::memory_order_relaxed);
        gain.rampTo (target, length >= 1 ? length : blockSamples);
    }
}

bool CompareTrim::process (juce::AudioBuffer<float>& block) noexcept
{
    const int n = block.getNumSamples();
    if (n <= 0)
        return false;

    // No trim set (the usual case) costs no power either: 10^0 is exactly 1.
    const float db = gainDb.load (std::memory_order_relaxed);
    // For example, -20 dB gives 0.1.
    const float target = db == 0.0f ? 1.0f : db <= -1000.0f ? 0.0f : std::pow (10.0f, db / 20.0f);
    if (gainsEqual (target, 1.0f) && gainsEqual (gain.current, 1.0f) && ! gain.isRamping())
        return false;

    aimAt (gain, rampLength, target, n);

    if (! gain.isRamping())
    {
        if (block.hasBeenCleared())
            return false;
        block.applyGain (gain.current);
        return true;
    }

    const auto covered = gain.applyRamp (block, n);
    // The ramp may end inside the block: after 100 of 512 samples, the other 412 get the final
    // gain here.
    if (! gain.isRamping() && covered < n && ! block.hasBeenCleared())
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            block.applyGain (ch, covered, n - covered, gain.current);
    return true;
}

void CompareTrim::rest() noexcept
{
    gain = { 1.0f, 1.0f };
}

bool CompareDuck::process (juce::AudioBuffer<float>& block) noexcept
{
    const int n = block.getNumSamples();
    if (n <= 0)
        return false;

    aimAt (gain, rampLength, down.load (std::memory_order_relaxed) ? 0.0f : 1.0f, n);

    if (! gain.isRamping())
    {
        // At rest the gain is 1 or 0, so the block either passes unchanged or is cleared whole.
        if (std::abs (gain.current) > std::numeric_limits<float>::min())
            return false;
        block.clear();
        return true;
    }

    const auto covered = gain.applyRamp (block, n);
    // Only a ramp that ended at 0 needs its tail silenced; one that ended at 1 leaves it as it is.
    if (! gain.isRamping() && covered < n && std::abs (gain.current) <= std::numeric_limits<float>::min())
    {
        // Only the tail is silent: writing it marks the block as sounding.
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            juce::FloatVectorOperations::clear (block.getWritePointer (ch, covered), n - covered);
    }
    return true;
}

void CompareDuck::rest() noexcept
{
    gain = { 1.0f, 1.0f };
}
}
