#include "analysis/AnalysisEngine.h"

namespace dorvel
{
int AnalysisEngine::nextInstancePhase() noexcept
{
    static std::atomic<juce::uint32> counter { 0 };
    return static_cast<int> ((counter.fetch_add (1) * 1266u) & 0x7feu);
}

AnalysisEngine::AnalysisEngine (int instancePhase) : phase (instancePhase) {}

void AnalysisEngine::prepare (double sampleRate, int channels, int windowSeconds, bool liveMode)
{
    const std::lock_guard<std::mutex> hold (mutex);
    current.sampleRate = sampleRate;
    current.channels = channels;
    current.windowSeconds = windowSeconds;
    current.liveMode = liveMode;
    ++current.prepareCount;
    // An output whose input was taken before this no longer lines up with anything.
    auto next = generation.load() + 1;
    generation.store (next == 0 ? 1 : next);
}

void AnalysisEngine::pushInput (const juce::AudioBuffer<float>&) noexcept
{
    if (! awakeNow.load())
    {
        inputGeneration.store (0);
        return;
    }
    inputGeneration.store (generation.load());
    inputCount.fetch_add (1);
}

void AnalysisEngine::pushOutput (const juce::AudioBuffer<float>&) noexcept
{
    const auto taken = inputGeneration.exchange (0);
    if (taken == 0 || taken != generation.load())
        return;
    outputCount.fetch_add (1);
}

void AnalysisEngine::reset()
{
    auto next = generation.load() + 1;
    generation.store (next == 0 ? 1 : next);
}

void AnalysisEngine::setOutputLatency (int samples) noexcept
{
    latency.store (juce::jmax (0, samples));
}

void AnalysisEngine::setAwake (bool awake)
{
    const std::lock_guard<std::mutex> hold (mutex);
    awakeNow.store (awake);
}

juce::var AnalysisEngine::snapshot() const
{
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("ok", false);
    answer->setProperty ("error", notAvailable);
    return juce::var (answer);
}

AnalysisEngine::Settings AnalysisEngine::settings() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return current;
}
}
