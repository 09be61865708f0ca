/*
 * Creates and destroys FFT objects under one process-wide lock, while running a transform takes no
 * lock. Framework transforms carry the lock in their shared pointer's deleter; the power transform
 * takes it in its constructor and destructor. Its caller fills the input buffer, then asks for the
 * powers.
 */
#include "analysis/FftFactory.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

namespace dorvel
{
namespace
{
    std::mutex& plannerLock()
    {
        static std::mutex m;
        return m;
    }

    // Destroying a plan goes through the planner too.
    struct LockedDelete
    {
        void operator() (juce::dsp::FFT* fft) const
        {
            const std::lock_guard<std::mutex> guard (plannerLock());
            delete fft;
        }
    };

    // Wider than any vector unit FFTW uses, so FFTW's SIMD code paths apply.
    constexpr size_t bufferAlignment = 64;

    float* alignedFloats (size_t count)
    {
        void* p = nullptr;
        // Memory from this call is released with free, not delete[], hence the custom deleter on
        // the buffers.
        if (::posix_memalign (&p, bufferAlignment, count * sizeof (float)) != 0 || p == nullptr)
            throw std::bad_alloc();
        std::fill_n (static_cast<float*> (p), count, 0.0f);
        return static_cast<float*> (p);
    }
}

std::shared_ptr<juce::dsp::FFT> makeFft (int order)
{
    juce::dsp::FFT* fft = nullptr;
    {
        const std::lock_guard<std::mutex> guard (plannerLock());
        fft = new juce::dsp::FFT (order);
    }
    // Made outside the lock: should this throw, the deleter takes the lock itself.
    return std::shared_ptr<juce::dsp::FFT> (fft, LockedDelete());
}

struct RealPowerFft::Plan
{
    fftwf_plan plan = nullptr;
};

void RealPowerFft::Free::operator() (void* p) const noexcept
{
    std::free (p);
}

// The clamped order keeps the shift in range. Order 12 gives 4096 input floats and 2049 complex
// bins, stored as 4098 floats.
RealPowerFft::RealPowerFft (int order)
    : points (1 << juce::jlimit (1, 20, order)),
      in (alignedFloats ((size_t) points)),
      out (alignedFloats ((size_t) (points / 2 + 1) * 2))
{
    auto made = std::make_unique<Plan>();
    {
        const std::lock_guard<std::mutex> guard (plannerLock());
        // The planner reads nothing of the buffers with FFTW_ESTIMATE.
        made->plan = fftwf_plan_dft_r2c_1d (points, in.get(), reinterpret_cast<fftwf_complex*> (out.get()),
                                            FFTW_ESTIMATE);
    }
    // The destructor does not run after this throw; the unique pointers release the holder and
    // both buffers.
    if (made->plan == nullptr)
        throw std::bad_alloc();
    plan = made.release();
}

RealPowerFft::~RealPowerFft()
{
    // The plan refers to both buffers, which are freed only after this body, when the members are
    // destroyed.
    const std::lock_guard<std::mutex> guard (plannerLock());
    fftwf_destroy_plan (plan->plan);
    delete plan;
}

void RealPowerFft::powers (float* result, float scale) noexcept
{
    fftwf_execute (plan->plan);
    const auto* bins = out.get();
    for (int k = 0; k <= points / 2; ++k)
    {
        const auto re = bins[2 * k], im = bins[2 * k + 1];
        result[k] = (re * re + im * im) * scale;
    }
}
}
