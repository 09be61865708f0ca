// describe_plugin with "probe" on the fixture gain bundle:
//
//  - cachedProbe against fullProbeRun: the answer read from the probe cache
//    against a whole probe run (the cache file removed before each one); the
//    ratio is what the cache saves a caller. cardOnly is the same call without
//    "probe": the card's temporary instance is most of a cached answer.
//  - queuedRunSteps: the message thread's share of a queued run, step by step
//    (the card with the run's start, then each step's evaluation, then the
//    answer with the cache write); "longest_step_ms" is the longest of them,
//    aimed at under 20 ms so that the page and the host stay responsive.
//
//   describe_probe_bench [--benchmark_min_time=1]

#include "analysis/AnalysisEngine.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/ProbeRun.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"
#include "tests/support/RackRig.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace
{
using namespace dorvel;
using namespace dorvel::testing;

const juce::File fixture = juce::File (DORVEL_FIXTURE_PLUGIN_DIR).getChildFile ("DorvelFixtureGain.vst3");

juce::File scratchFolder()
{
    auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                 .getChildFile ("dorvel-probe-bench-" + juce::Uuid().toString());
    f.createDirectory();
    return f;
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
        ::setenv ("DORVEL_DATA_DIR", data.getFullPathName().toRawUTF8(), 1);
        formats.addFormat (new juce::VST3PluginFormat());
        makeChain();
        chain->prepare (48000.0, 512, 2);
        Wiring wiring;
        wiring.scannerFolder = data;
        wiring.activity = true;
        wiring.onProjectChanged = [] {};
        wire (std::move (wiring));
        juce::OwnedArray<juce::PluginDescription> types;
        juce::VST3PluginFormat().findAllTypesForFile (types, fixture.getFullPathName());
        if (types.size() == 1)
        {
            description = *types[0];
            scanner->knownList().addType (description);
        }
        auto* a = new juce::DynamicObject();
        a->setProperty ("plugin_id", description.fileOrIdentifier);
        a->setProperty ("probe", true);
        arguments = juce::var (a);
    }

    ~Rig()
    {
        unwire();
        data.deleteRecursively();
    }

    juce::File data = scratchFolder();
    juce::PluginDescription description;
    juce::var arguments;
};

Rig& rig()
{
    static Rig r;
    return r;
}

bool measured (const juce::var& answer)
{
    return answer["result"]["measured"].getDynamicObject() != nullptr;
}

void fullProbeRun (benchmark::State& state)
{
    auto& r = rig();
    for (auto _ : state)
    {
        ToolDispatcher::probeCacheFile (r.description).deleteFile();
        if (! measured (r.dispatcher->call ("describe_plugin", r.arguments)))
            state.SkipWithError ("the fixture was not measured");
    }
}

void cachedProbe (benchmark::State& state)
{
    auto& r = rig();
    if (! ToolDispatcher::probeCacheFile (r.description).existsAsFile())
        r.dispatcher->call ("describe_plugin", r.arguments);
    for (auto _ : state)
        if (! measured (r.dispatcher->call ("describe_plugin", r.arguments)))
            state.SkipWithError ("the cache was not read");
}

// The card alone, without "probe": what a cached answer costs beyond it is the cache read.
void cardOnly (benchmark::State& state)
{
    auto& r = rig();
    auto* a = new juce::DynamicObject();
    a->setProperty ("plugin_id", r.description.fileOrIdentifier);
    const juce::var arguments (a);
    for (auto _ : state)
        benchmark::DoNotOptimize (r.dispatcher->call ("describe_plugin", arguments));
}

void queuedRunSteps (benchmark::State& state)
{
    auto& r = rig();
    const std::atomic<bool> never { false };
    double longest = 0.0, total = 0.0;
    int steps = 0;
    for (auto _ : state)
    {
        ToolDispatcher::probeCacheFile (r.description).deleteFile();
        const auto timed = [&] (auto&& step) {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            step();
            const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
            longest = std::max (longest, ms);
            total += ms;
            ++steps;
        };
        std::shared_ptr<ToolDispatcherTestSeam::Probe> probe;
        timed ([&] { seam (*r.dispatcher).describePlugin (r.arguments, &probe); });
        if (probe == nullptr)
        {
            state.SkipWithError ("no probe was started");
            break;
        }
        bool more = true;
        while (more)
        {
            probe->work (never); // the worker's part
            timed ([&] { more = probe->next (*r.dispatcher); });
        }
        timed ([&] { benchmark::DoNotOptimize (probe->answer()); });
        timed ([&] { probe.reset(); });
    }
    state.counters["longest_step_ms"] = longest;
    state.counters["mean_step_ms"] = steps > 0 ? total / steps : 0.0;
}

BENCHMARK (fullProbeRun)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (cachedProbe)->Unit (benchmark::kMicrosecond);
BENCHMARK (cardOnly)->Unit (benchmark::kMicrosecond);
BENCHMARK (queuedRunSteps)->Unit (benchmark::kMillisecond)->Iterations (3);
}

BENCHMARK_MAIN();
