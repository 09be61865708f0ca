#pragma once

#include <juce_dsp/juce_dsp.h>

#include <memory>

namespace dorvel
{
// Makes every framework FFT of the product. The FFT engine's planner (FFTW) is not
// thread-safe, and engines, renders and probes make transforms on different
// threads, so each one is made under one process-wide lock; the transforms then run
// freely on their own objects.
std::shared_ptr<juce::dsp::FFT> makeFft (int order);
}
