#pragma once

#include <juce_dsp/juce_dsp.h>

#include <memory>

namespace dorvel
{
// Makes every framework FFT of the product. The FFT engine's planner (FFTW) is not
// thread-safe, and engines, renders and probes make transforms on different
// threads, so each one is made under one process-wide lock; the transforms then run
// freely on their own objects.
//
// Not for the audio thread: the framework's FFTW engine plans its real transform in
// place on unaligned memory, and FFTW then takes and frees a scratch buffer on every
// real transform. RealPowerFft below is the transform that never allocates.
std::shared_ptr<juce::dsp::FFT> makeFft (int order);

// The power spectrum of a real signal of 2^order points, on FFTW directly: planned
// once (under the same planner lock, FFTW_ESTIMATE, so that every run computes the
// same figures) out of place on aligned buffers that the object owns, the layout for
// which FFTW's real transform needs no scratch memory. `powers` neither allocates
// nor frees and may run on the audio thread; one thread at a time per object.
// Making one throws std::bad_alloc when its buffers or its plan cannot be had.
class RealPowerFft
{
public:
    explicit RealPowerFft (int order);
    ~RealPowerFft();

    RealPowerFft (const RealPowerFft&) = delete;
    RealPowerFft& operator= (const RealPowerFft&) = delete;

    int size() const noexcept { return points; }

    // The `size()` samples to transform; `powers` leaves them unchanged.
    float* input() noexcept { return in.get(); }

    // Writes |X[k]|^2 * scale for the bins k = 0 .. size() / 2 to `out`.
    void powers (float* out, float scale) noexcept;

private:
    struct Plan;
    struct Free
    {
        void operator() (void* p) const noexcept;
    };

    int points = 0;
    std::unique_ptr<float[], Free> in, out; // out: size() / 2 + 1 interleaved complex bins
    Plan* plan = nullptr;
};
}
