// The framework's FFT on the engine the build selects (FFTW, single precision)
// beside the framework's own fallback engine and the spectrum's own power transform
// on FFTW (planned out of place on aligned buffers, so it never allocates), for the
// spectrum's 4096-point transform and the probe's 16384-point one, plus a whole
// spectrum hop.
//
// The fallback engine cannot be chosen at run time once FFTW is linked, so this
// file compiles a second, private copy of the framework's FFT source with FFTW
// switched off, inside a namespace of its own.
#include "analysis/FftFactory.h"
#include "analysis/Spectrum.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>

#include <vector>

#undef JUCE_DSP_USE_STATIC_FFTW
#undef JUCE_DSP_USE_SHARED_FFTW
#define JUCE_DSP_USE_STATIC_FFTW 0
#define JUCE_DSP_USE_SHARED_FFTW 0

namespace fallbackcopy
{
using namespace ::juce;
using namespace ::juce::dsp;
#include <juce_dsp/frequency/juce_FFT.h>
#include <juce_dsp/frequency/juce_FFT.cpp>
}

namespace
{
std::vector<float> testSignal (int size)
{
    std::vector<float> data ((size_t) size * 2, 0.0f);
    juce::Random r (7);
    for (int i = 0; i < size; ++i)
        data[(size_t) i] = r.nextFloat() * 2.0f - 1.0f;
    return data;
}

template <typename Fft>
void runTransform (benchmark::State& state, const Fft& fft, int size)
{
    const auto signal = testSignal (size);
    auto work = signal;
    for (auto _ : state)
    {
        std::copy (signal.begin(), signal.end(), work.begin());
        fft.performFrequencyOnlyForwardTransform (work.data(), true);
        benchmark::DoNotOptimize (work.data());
    }
    state.SetItemsProcessed (state.iterations());
}

void fftBuildEngine (benchmark::State& state)
{
    const auto order = (int) state.range (0);
    runTransform (state, *dorvel::makeFft (order), 1 << order);
}

void fftFallbackEngine (benchmark::State& state)
{
    const auto order = (int) state.range (0);
    const fallbackcopy::juce::dsp::FFT fft (order);
    runTransform (state, fft, 1 << order);
}

// The spectrum's transform: the same points to powers, as the audio thread runs it.
void fftRealPower (benchmark::State& state)
{
    const auto order = (int) state.range (0);
    dorvel::RealPowerFft fft (order);
    const auto signal = testSignal (1 << order);
    std::vector<float> powers ((size_t) fft.size() / 2 + 1);
    for (auto _ : state)
    {
        std::copy (signal.begin(), signal.begin() + fft.size(), fft.input());
        fft.powers (powers.data(), 1.0f);
        benchmark::DoNotOptimize (powers.data());
    }
    state.SetItemsProcessed (state.iterations());
}

// One spectrum hop: 2048 samples pushed, one full-rate frame made (and now and then
// a low-path frame), on the build's engine.
void spectrumHop (benchmark::State& state)
{
    dorvel::Spectrum spectrum;
    spectrum.prepare (48000.0, 3, 0);
    juce::AudioBuffer<float> block (2, dorvel::Spectrum::hop);
    juce::Random r (11);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < block.getNumSamples(); ++i)
            block.setSample (ch, i, r.nextFloat() - 0.5f);
    for (auto _ : state)
        spectrum.push (block);
    state.SetItemsProcessed (state.iterations());
}
}

BENCHMARK (fftBuildEngine)->Arg (12)->Arg (14)->Unit (benchmark::kMicrosecond);
BENCHMARK (fftFallbackEngine)->Arg (12)->Arg (14)->Unit (benchmark::kMicrosecond);
BENCHMARK (fftRealPower)->Arg (12)->Arg (14)->Unit (benchmark::kMicrosecond);
BENCHMARK (spectrumHop)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
