#include "rack/BlockScan.h"

namespace dorvel::blockscan
{
// The loops work on eight samples at a time in independent lanes, so that the
// compiler turns them into vector operations; the remainder goes one by one.

bool anyNonFinite (const float* samples, int count) noexcept
{
    constexpr juce::uint32 exponent = 0x7f800000u;
    int i = 0;
    for (; i + 8 <= count; i += 8)
    {
        juce::uint32 lanes[8];
        std::memcpy (lanes, samples + i, sizeof (lanes));
        juce::uint32 hit = 0;
        for (int k = 0; k < 8; ++k)
            hit |= (lanes[k] & exponent) == exponent ? 1u : 0u;
        if (hit != 0)
            return true;
    }
    for (; i < count; ++i)
        if (isNonFinite (samples[i]))
            return true;
    return false;
}

bool anyNonFinite (const juce::AudioBuffer<float>& block) noexcept
{
    if (block.hasBeenCleared())
        return false;
    const auto n = block.getNumSamples();
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        if (anyNonFinite (block.getReadPointer (ch), n))
            return true;
    return false;
}

bool zeroNonFinite (juce::AudioBuffer<float>& block) noexcept
{
    if (! anyNonFinite (block))
        return false;
    const auto n = block.getNumSamples();
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        if (! anyNonFinite (block.getReadPointer (ch), n))
            continue;
        auto* data = block.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
            if (isNonFinite (data[i]))
                data[i] = 0.0f;
    }
    block.setNotClear();
    return true;
}

float peak (const juce::AudioBuffer<float>& block) noexcept
{
    if (block.getNumSamples() == 0)
        return 0.0f;
    return block.getMagnitude (0, block.getNumSamples());
}

void squaresAndPeak (const juce::AudioBuffer<float>& block, double& sumSquares, float& largest) noexcept
{
    sumSquares = 0.0;
    largest = 0.0f;
    if (block.hasBeenCleared())
        return;

    const auto n = block.getNumSamples();
    double sums[8] = {};
    float peaks[8] = {};
    double sum = 0.0;
    float top = 0.0f;
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        const auto* data = block.getReadPointer (ch);
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            for (int k = 0; k < 8; ++k)
            {
                const auto x = data[i + k];
                sums[k] += (double) x * (double) x;
                const auto a = std::abs (x);
                peaks[k] = a > peaks[k] ? a : peaks[k];
            }
        }
        for (; i < n; ++i)
        {
            const auto x = data[i];
            sum += (double) x * (double) x;
            const auto a = std::abs (x);
            top = a > top ? a : top;
        }
    }
    for (int k = 0; k < 8; ++k)
    {
        sum += sums[k];
        top = peaks[k] > top ? peaks[k] : top;
    }
    sumSquares = sum;
    largest = top;
}
}
