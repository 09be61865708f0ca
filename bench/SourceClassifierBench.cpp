// The sound-source classifier with the stand-in classifier, on what a live measure
// hands it: the newest 3 s of 48 kHz mono input. The tool catalogue promises the
// assistant "about 0.1 s" for a live measure that classifies.
#include "analysis/SourceClassifier.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
// A low tone, a little noise and a click every quarter second: every measurement
// of the stand-in has something to do.
std::vector<float> mixedSignal (double seconds, double rate)
{
    juce::Random random (9);
    std::vector<float> out ((size_t) (seconds * rate));
    for (size_t i = 0; i < out.size(); ++i)
    {
        const auto t = (double) i / rate;
        auto x = 0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t)
                 + 0.05 * (random.nextDouble() * 2.0 - 1.0);
        if (i % (size_t) (0.25 * rate) < 96)
            x += 0.5 * (random.nextDouble() * 2.0 - 1.0);
        out[i] = (float) x;
    }
    return out;
}

void classifyThreeSecondsStandIn (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    const auto signal = mixedSignal (3.0, rate);
    size_t guesses = 0;
    for (auto _ : state)
    {
        const auto result = dorvel::SourceClassifier::classify (signal.data(), (int) signal.size(), rate, 5);
        guesses = result.size();
        benchmark::DoNotOptimize (result.data());
    }
    state.counters["guesses"] = (double) guesses;
    state.counters["budget_ms"] = 100.0;
}
BENCHMARK (classifyThreeSecondsStandIn)->Unit (benchmark::kMillisecond);
}

BENCHMARK_MAIN();
