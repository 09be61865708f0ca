#include "analysis/FftFactory.h"

#include <mutex>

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
}
