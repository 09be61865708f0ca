#pragma once

#include <juce_dsp/juce_dsp.h>

#include <memory>
#include <vector>

namespace dorvel
{
// Power spectra of 4096-sample frames: the framework's Hann window (not normalised),
// its magnitude transform (unscaled), squared. The classifier's stand-in and the
// parameter probe read their spectra through it.
//
// One thread at a time; each user keeps its own.
class FramePower
{
public:
    static constexpr int order = 12;
    static constexpr int size = 1 << order;
    static constexpr int bins = size / 2 + 1;

    FramePower();

    // Adds the power of each bin 0..2048 of one frame to `sums` (which must hold
    // `bins` values). The frame is `count` samples from `samples` (at most `size`),
    // padded with zeros to its full length.
    void addFrame (const float* samples, int count, double* sums);

private:
    std::shared_ptr<juce::dsp::FFT> fft;
    juce::dsp::WindowingFunction<float> window;
    std::vector<float> work;
};
}
