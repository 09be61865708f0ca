// The capture measurement's costs as the tools see them:
//   queuedCapture30s   a 30 s capture queued through callAsync and rendered on the
//                      renderer's worker through 4 fixture VST3 slots; counters
//                      "message_thread_ms", "total_ms" and their ratio in percent
//                      (the aim: under 5 %), from the answer's "timing_ms"
//   reusedFrozenAnswer a repeated measurement of a frozen 8 s capture on an
//                      unchanged rack, answered from memory
//   renderedFrozen     the same measurement rendered (the rack changed in between)
//   clipHash30s        the input hash of 30 s of 48 kHz stereo (the aim: under 10 ms)
//
//   capture_queue_bench
#include "analysis/CaptureBuffer.h"
#include "analysis/ShadowRender.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"
#include "tests/support/RackRig.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

namespace
{
using namespace dorvel;
using namespace dorvel::testing;

constexpr double rate = 48000.0;
constexpr int blockSize = 512;

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : members)
        o->setProperty (key, value);
    return juce::var (o);
}

// The framework runs before the rack's parts are made and until they are gone.
struct Framework
{
    juce::ScopedJuceInitialiser_GUI gui;
};

struct Rig : Framework, RackParts
{
    Rig()
    {
        formats.addFormat (new juce::VST3PluginFormat());
        makeChain();
        chain->prepare (rate, blockSize, 2);
        juce::VST3PluginFormat vst3;
        juce::OwnedArray<juce::PluginDescription> types;
        vst3.findAllTypesForFile (types, juce::File (DORVEL_FIXTURE_PLUGIN_DIR).getChildFile ("DorvelFixtureGain.vst3").getFullPathName());
        for (int i = 0; i < 4 && ! types.isEmpty(); ++i)
        {
            juce::String error;
            chain->insertSlot (chain->createSlot (*types[0], error));
        }
        Wiring wiring;
        wiring.scannerFolder = juce::File::getSpecialLocation (juce::File::tempDirectory);
        wiring.shadowRenderer = true;
        wiring.captureRing = true;
        wiring.onProjectChanged = [] {};
        wire (std::move (wiring));

        // 30 s of noise as the host plays it.
        juce::AudioBuffer<float> block (2, blockSize);
        juce::Random random (3);
        for (juce::int64 at = 0; at < (juce::int64) (rate * 30.0); at += blockSize)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
            juce::AudioPlayHead::PositionInfo position;
            position.setIsPlaying (true);
            position.setTimeInSamples (at);
            position.setBpm (120.0);
            // A whole transport, so that no answer is marked degraded (and never reused).
            position.setTimeInSeconds ((double) at / rate);
            position.setPpqPosition ((double) at / rate * 2.0);
            position.setPpqPositionOfLastBarStart (std::floor ((double) at / rate / 2.0) * 4.0);
            position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
            ring.write (block, true, 120.0, at, &position);
        }
    }

    ~Rig()
    {
        shadow->shutdown();
        unwire();
    }

    juce::var queued (const juce::var& arguments)
    {
        juce::var answer;
        dispatcher->callAsync ("measure", arguments, [&answer] (const juce::var& a) { answer = a; }, [] { return true; });
        while (answer.isVoid())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        return answer;
    }

};

Rig& rig()
{
    static Rig r;
    return r;
}

void queuedCapture30s (benchmark::State& state)
{
    auto& r = rig();
    const auto arguments = object ({ { "of", "capture" }, { "seconds", 30 } });
    double messageThread = 0.0, total = 0.0;
    for (auto _ : state)
    {
        const auto answer = r.queued (arguments);
        const auto& timing = answer["result"]["timing_ms"];
        if (! timing.isObject())
        {
            state.SkipWithError (answer["error"].toString().toRawUTF8());
            return;
        }
        messageThread += (double) timing["message_thread"];
        total += (double) timing["total"];
    }
    const auto runs = (double) state.iterations();
    state.counters["message_thread_ms"] = messageThread / runs;
    state.counters["total_ms"] = total / runs;
    state.counters["message_thread_pct"] = total > 0.0 ? 100.0 * messageThread / total : 0.0;
}

juce::String frozenId()
{
    static const auto id = rig().dispatcher->call ("measure", object ({ { "of", "capture" }, { "seconds", 8 }, { "freeze", true } }))
                               ["result"]["capture_id"].toString();
    return id;
}

void reusedFrozenAnswer (benchmark::State& state)
{
    auto& r = rig();
    const auto arguments = object ({ { "of", "capture" }, { "capture_id", frozenId() } });
    r.dispatcher->call ("measure", arguments);
    for (auto _ : state)
        benchmark::DoNotOptimize (r.dispatcher->call ("measure", arguments));
}

void renderedFrozen (benchmark::State& state)
{
    auto& r = rig();
    const auto arguments = object ({ { "of", "capture" }, { "capture_id", frozenId() } });
    for (auto _ : state)
    {
        r.dispatcher->bumpRevision();
        benchmark::DoNotOptimize (r.dispatcher->call ("measure", arguments));
    }
}

void clipHash30s (benchmark::State& state)
{
    Clip clip;
    clip.sampleRate = rate;
    clip.audio.setSize (2, (int) rate * 30);
    juce::Random random (5);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < clip.audio.getNumSamples(); ++i)
            clip.audio.setSample (ch, i, random.nextFloat());
    for (auto _ : state)
        benchmark::DoNotOptimize (ToolDispatcherTestSeam::clipHash (clip));
}
}

BENCHMARK (queuedCapture30s)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (reusedFrozenAnswer)->Unit (benchmark::kMicrosecond);
BENCHMARK (renderedFrozen)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (clipHash30s)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
