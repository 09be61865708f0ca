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

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace
{
using namespace dorvel;

const juce::File fixture = juce::File (DORVEL_FIXTURE_PLUGIN_DIR).getChildFile ("DorvelFixtureGain.vst3");

juce::File scratchFolder()
{
    auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                 .getChildFile ("dorvel-probe-bench-" + juce::Uuid().toString());
    f.createDirectory();
    return f;
}

struct Rig
{
    Rig()
    {
        ::setenv ("DORVEL_DATA_DIR", data.getFullPathName().toRawUTF8(), 1);
        formats.addFormat (new juce::VST3PluginFormat());
        chain = std::make_unique<RackChain> (formats);
        chain->prepare (48000.0, 512, 2);
        undo = std::make_unique<UndoStack> (*chain);
        session = std::make_unique<SessionState> (*chain, *undo, SessionState::Hooks {});
        scanner = std::make_unique<PluginScanner> (formats, data);
        juce::OwnedArray<juce::PluginDescription> types;
        juce::VST3PluginFormat().findAllTypesForFile (types, fixture.getFullPathName());
        if (types.size() == 1)
        {
            description = *types[0];
            scanner->knownList().addType (description);
        }
        tools = std::make_unique<ToolDispatcher> (RackContext { formats, *scanner, *chain, *undo, analysis, {}, session.get(),
                                                                [] {}, &log, nullptr, nullptr, nullptr });
        auto* a = new juce::DynamicObject();
        a->setProperty ("plugin_id", description.fileOrIdentifier);
        a->setProperty ("probe", true);
        arguments = juce::var (a);
    }

    ~Rig() { data.deleteRecursively(); }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::File data = scratchFolder();
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<RackChain> chain;
    std::unique_ptr<UndoStack> undo;
    std::unique_ptr<SessionState> session;
    std::unique_ptr<PluginScanner> scanner;
    AnalysisEngine analysis { 0 };
    ActivityLog log;
    juce::PluginDescription description;
    std::unique_ptr<ToolDispatcher> tools;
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
        if (! measured (r.tools->call ("describe_plugin", r.arguments)))
            state.SkipWithError ("the fixture was not measured");
    }
}

void cachedProbe (benchmark::State& state)
{
    auto& r = rig();
    if (! ToolDispatcher::probeCacheFile (r.description).existsAsFile())
        r.tools->call ("describe_plugin", r.arguments);
    for (auto _ : state)
        if (! measured (r.tools->call ("describe_plugin", r.arguments)))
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
        benchmark::DoNotOptimize (r.tools->call ("describe_plugin", arguments));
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
        std::shared_ptr<ToolDispatcher::Probe> probe;
        timed ([&] { r.tools->describePlugin (r.arguments, &probe); });
        if (probe == nullptr)
        {
            state.SkipWithError ("no probe was started");
            break;
        }
        bool more = true;
        while (more)
        {
            probe->work (never); // the worker's part
            timed ([&] { more = probe->next (*r.tools); });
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
