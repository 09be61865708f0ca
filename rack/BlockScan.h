#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace dorvel::blockscan
{
// Passes over audio blocks for the audio path: no allocation, no lock. A block
// marked clear holds only zeros and is not read.

// True for an infinity or a NaN (all exponent bits set).
inline bool isNonFinite (float x) noexcept
{
    juce::uint32 bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return (bits & 0x7f800000u) == 0x7f800000u;
}

bool anyNonFinite (const float* samples, int count) noexcept;

// True when any sample of any channel is an infinity or a NaN.
bool anyNonFinite (const juce::AudioBuffer<float>&) noexcept;

// Sets every infinity and NaN of every channel to 0; true when there was any
// (the block is then no longer marked clear).
bool zeroNonFinite (juce::AudioBuffer<float>&) noexcept;

// The largest magnitude over all channels; 0 for a block marked clear.
float peak (const juce::AudioBuffer<float>&) noexcept;

// One pass that serves both tests: the largest magnitude over all channels and
// whether any sample is an infinity or a NaN. The peak is only meaningful when
// there is none. A block marked clear gives 0 and finite.
struct PeakScan
{
    float peak = 0.0f;
    bool nonFinite = false;
};
PeakScan scanPeak (const juce::AudioBuffer<float>&) noexcept;

// Sets the non-finite samples to 0 when the scan found any, and answers the
// block's peak: the scan's own when it found none (the usual case, one pass).
float cleanPeak (juce::AudioBuffer<float>&, const PeakScan&) noexcept;

// Sum of the squares of every sample of every channel in single precision, in
// 32 running sums: a sum of c x n values is within a relative
// (c x n / 32 + 32 x (c + 1)) x 2^-24 of the exact one, for values whose squares
// neither overflow nor fall below the smallest normal float. 0 for a block
// marked clear.
float quickSumSquares (const juce::AudioBuffer<float>&) noexcept;

// Sum of the squares (in double precision) and the largest magnitude of every
// sample of every channel, in one pass; 0 and 0 for a block marked clear.
void squaresAndPeak (const juce::AudioBuffer<float>&, double& sumSquares, float& peak) noexcept;
}
