#include "rack/CompareStages.h"

#include <cmath>
#include <limits>

namespace dorvel
{
bool gainsEqual (float a, float b) noexcept
{
    const float difference = std::abs (a - b);
    return difference <= std::numeric_limits<float>::min()
           || difference <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}

namespace
{
    // Starts a ramp towards `target` when it is a new target.
    template <typename Stage>
    void aimAt (Stage& stage, float target, int blockSamples) noexcept
    {
        if (gainsEqual (target, stage.targetGain))
            return;
        stage.targetGain = target;
        const int length = stage.rampLength.load (std::memory_order_relaxed);
        stage.rampLeft = length >= 1 ? length : blockSamples;
        stage.gainStep = (target - stage.currentGain) / (float) std::max (1, stage.rampLeft);
    }

    // Runs the ramp over the first part of the block; answers the samples it
    // covered and whether the ramp ended inside the block.
    template <typename Stage>
    std::pair<int, bool> ramp (Stage& stage, juce::AudioBuffer<float>& block, int n) noexcept
    {
        const int m = std::min (stage.rampLeft, n);
        const bool ends = stage.rampLeft <= n;
        const float end = ends ? stage.targetGain : stage.currentGain + stage.gainStep * (float) m;
        if (! block.hasBeenCleared())
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                block.applyGainRamp (ch, 0, m, stage.currentGain, end);
        stage.currentGain = end;
        stage.rampLeft -= m;
        return { m, ends };
    }

    template <typename Stage>
    void restAtUnity (Stage& stage) noexcept
    {
        stage.currentGain = 1.0f;
        stage.targetGain = 1.0f;
        stage.gainStep = 0.0f;
        stage.rampLeft = 0;
    }
}

bool CompareTrim::process (juce::AudioBuffer<float>& block) noexcept
{
    const int n = block.getNumSamples();
    if (n <= 0)
        return false;

    // No trim set (the usual case) costs no power either: 10^0 is exactly 1.
    const float db = gainDb.load (std::memory_order_relaxed);
    const float target = db == 0.0f ? 1.0f : db <= -1000.0f ? 0.0f : std::pow (10.0f, db / 20.0f);
    if (gainsEqual (target, 1.0f) && gainsEqual (currentGain, 1.0f) && rampLeft == 0)
        return false;

    aimAt (*this, target, n);

    if (rampLeft == 0)
    {
        if (block.hasBeenCleared())
            return false;
        block.applyGain (currentGain);
        return true;
    }

    const auto [m, ended] = ramp (*this, block, n);
    if (ended && m < n && ! block.hasBeenCleared())
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            block.applyGain (ch, m, n - m, currentGain);
    return true;
}

void CompareTrim::rest() noexcept
{
    restAtUnity (*this);
}

bool CompareDuck::process (juce::AudioBuffer<float>& block) noexcept
{
    const int n = block.getNumSamples();
    if (n <= 0)
        return false;

    aimAt (*this, down.load (std::memory_order_relaxed) ? 0.0f : 1.0f, n);

    if (rampLeft == 0)
    {
        if (std::abs (currentGain) > std::numeric_limits<float>::min())
            return false;
        block.clear();
        return true;
    }

    const auto [m, ended] = ramp (*this, block, n);
    if (ended && m < n && std::abs (currentGain) <= std::numeric_limits<float>::min())
    {
        // Only the tail is silent: writing it marks the block as sounding.
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            juce::FloatVectorOperations::clear (block.getWritePointer (ch, m), n - m);
    }
    return true;
}

void CompareDuck::rest() noexcept
{
    restAtUnity (*this);
}
}
