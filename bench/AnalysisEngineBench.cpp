// The live analysis engine's cost as a share of one core per second of audio (the
// counter "core_pct"), at 48 kHz stereo in 512-sample blocks, with the engine awake:
//   engineAudioThread  pushInput and pushOutput of every block (the audio thread's part)
//   engineDrain        the loudness draining of both sides (the meter workers' part)
//   bareLoudness       two bare loudness library states in the engine's mode fed the
//                      same audio: the floor that the engine's draining cannot go below
// The engine's own cost is the first two minus the last.
#include "analysis/AnalysisEngine.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;
constexpr int blocksPerSecond = 94; // about one second of audio

// One second of varied stereo noise in blocks, so that no two blocks are alike.
std::vector<juce::AudioBuffer<float>> testBlocks()
{
    std::vector<juce::AudioBuffer<float>> blocks;
    juce::Random r (7);
    for (int b = 0; b < blocksPerSecond; ++b)
    {
        juce::AudioBuffer<float> block (2, blockSize);
        const auto gain = 0.05f + 0.4f * r.nextFloat();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (ch, i, gain * (r.nextFloat() * 2.0f - 1.0f));
        blocks.push_back (std::move (block));
    }
    return blocks;
}

// Percent of one core: the time measured per second of audio processed.
void reportCoreShare (benchmark::State& state, double audioSecondsPerIteration)
{
    state.counters["core_pct"] = benchmark::Counter ((double) state.iterations() * audioSecondsPerIteration / 100.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Tells a side's loudness worker to stop draining, so that this thread does all of it.
void quietWorker (const dorvel::Meters& meters) { const_cast<dorvel::Meters&> (meters).setAwake (false); }

void engineAudioThread (benchmark::State& state)
{
    dorvel::AnalysisEngine engine (0);
    engine.prepare (rate, 2, 3, true);
    engine.setOutputLatency (64);
    const auto blocks = testBlocks();
    size_t next = 0;
    for (auto _ : state)
    {
        const auto& block = blocks[next];
        next = (next + 1) % blocks.size();
        engine.pushInput (block);
        engine.pushOutput (block);
        if (next == 0)
        {
            // Keep the loudness queues from filling; not part of the audio thread's cost.
            state.PauseTiming();
            engine.drainNow();
            state.ResumeTiming();
        }
    }
    reportCoreShare (state, blockSize / rate);
}

void engineDrain (benchmark::State& state)
{
    dorvel::AnalysisEngine engine (0);
    engine.prepare (rate, 2, 3, true);
    quietWorker (engine.input().meters);
    quietWorker (engine.output().meters);
    const auto blocks = testBlocks();
    for (auto _ : state)
    {
        state.PauseTiming();
        for (const auto& block : blocks)
        {
            engine.pushInput (block);
            engine.pushOutput (block);
        }
        state.ResumeTiming();
        engine.drainNow();
    }
    reportCoreShare (state, blocksPerSecond * blockSize / rate);
}

void bareLoudness (benchmark::State& state)
{
    auto* a = ebur128_init (2, (unsigned long) rate, dorvel::Meters::libraryMode);
    auto* b = ebur128_init (2, (unsigned long) rate, dorvel::Meters::libraryMode);
    std::vector<std::vector<float>> interleaved;
    for (const auto& block : testBlocks())
    {
        std::vector<float> frames ((size_t) blockSize * 2);
        for (int i = 0; i < blockSize; ++i)
            for (int ch = 0; ch < 2; ++ch)
                frames[(size_t) (i * 2 + ch)] = block.getSample (ch, i);
        interleaved.push_back (std::move (frames));
    }
    size_t next = 0;
    for (auto _ : state)
    {
        const auto& frames = interleaved[next];
        next = (next + 1) % interleaved.size();
        ebur128_add_frames_float (a, frames.data(), (size_t) blockSize);
        ebur128_add_frames_float (b, frames.data(), (size_t) blockSize);
    }
    reportCoreShare (state, blockSize / rate);
    ebur128_destroy (&a);
    ebur128_destroy (&b);
}
}

BENCHMARK (engineAudioThread)->Unit (benchmark::kMicrosecond);
BENCHMARK (engineDrain)->Unit (benchmark::kMillisecond);
BENCHMARK (bareLoudness)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
