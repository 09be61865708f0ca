/*
 * Windows one frame, transforms it and adds the squared magnitudes to the caller's sums, so
 * successive calls accumulate until the caller clears them.
 */
#include "analysis/FramePower.h"

#include "analysis/FftFactory.h"

#include <algorithm>

namespace dorvel
{
FramePower::FramePower()
    : fft (makeFft (order)), window ((size_t) size, juce::dsp::WindowingFunction<float>::hann, false),
      work ((size_t) size * 2, 0.0f)
{
}

void FramePower::addFrame (const float* samples, int count, double* sums)
{
    count = std::clamp (count, 0, size);
    // The transform works in place, so the previous call's output must go before a short frame is
    // copied in.
    std::fill (work.begin(), work.end(), 0.0f);
    if (count > 0)
        std::copy (samples, samples + count, work.begin());
    window.multiplyWithWindowingTable (work.data(), (size_t) size);
    fft->performFrequencyOnlyForwardTransform (work.data(), true);
    for (int k = 0; k < bins; ++k)
    {
        const auto magnitude = (double) work[(size_t) k];
        sums[k] += magnitude * magnitude;
    }
}
}
