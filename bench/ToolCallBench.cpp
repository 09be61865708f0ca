// What the tool frame costs around its handlers, on a 16-slot chain of
// biquads with 16 parameters and a state each:
//
//  - readViaCall against readHandlerAlone: a read through ToolDispatcher::call
//    (envelope, revision, slot-use guard) against the same handler called directly;
//  - writeViaCall against oneCapture: a write through call (undo step from the
//    remembered chain, project-state refresh, activity, revision) against one
//    ChainSnapshot::capture of the chain. The aim is at most 1.5 times a capture:
//    a write captures the chain once.
//  - projectRefresh: what a write owes the project state alone (a capture and
//    the serialisation of the rack the host saves), to tell the frame's own
//    cost (writeViaCall minus projectRefresh) from it.
//
//  - chainStateCached against chainStateRebuilt: chain_state through call on
//    the unchanged 16-slot chain, answered from its cache, against the same call
//    with the cache dropped before each one. The aim is at least 10 times faster.
//
//   tool_call_bench [--benchmark_min_time=1]

#include "analysis/AnalysisEngine.h"
#include "bench/BenchPlugins.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/ChainSnapshot.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
using namespace dorvel;
using namespace dorvel::bench;

juce::var readHandler (ToolDispatcher& d, const juce::var&)
{
    auto* result = new juce::DynamicObject();
    result->setProperty ("slots", d.context().chain.numSlots());
    return ToolDispatcher::ok (juce::var (result));
}

juce::var writeHandler (ToolDispatcher& d, const juce::var& arguments)
{
    double db = 0.0;
    ToolDispatcher::doubleArg (arguments, "output_gain_db", db);
    if (! d.beginStep ("output gain", {}))
        return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
    d.context().chain.setOutputGainDb ((float) db);
    return ToolDispatcher::ok (juce::var (new juce::DynamicObject()));
}

struct Rig
{
    Rig()
    {
        formats.addFormat (new BenchFormat());
        chain = std::make_unique<RackChain> (formats);
        chain->prepare (48000.0, 512, 2);
        for (int i = 0; i < RackChain::maxSlots; ++i)
        {
            juce::String error;
            chain->insertSlot (chain->createSlot (BenchFormat::biquadWithParameters(), error));
        }
        undo = std::make_unique<UndoStack> (*chain);
        session = std::make_unique<SessionState> (*chain, *undo, SessionState::Hooks {});
        scanner = std::make_unique<PluginScanner> (formats, juce::File::getSpecialLocation (juce::File::tempDirectory));
        tools = std::make_unique<ToolDispatcher> (RackContext { formats, *scanner, *chain, *undo, analysis, {}, session.get(),
                                                                [] {}, &log, nullptr, nullptr, nullptr });
        tools->setHandlerForTesting ("get_params", readHandler);
        tools->setHandlerForTesting ("chain_edit", writeHandler);
        tools->noteExternalChange();
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<RackChain> chain;
    std::unique_ptr<UndoStack> undo;
    std::unique_ptr<SessionState> session;
    std::unique_ptr<PluginScanner> scanner;
    AnalysisEngine analysis { 0 };
    ActivityLog log;
    std::unique_ptr<ToolDispatcher> tools;
};

Rig& rig()
{
    static Rig r;
    return r;
}

juce::var argumentsWith (double db)
{
    auto* a = new juce::DynamicObject();
    a->setProperty ("output_gain_db", db);
    return juce::var (a);
}

void readViaCall (benchmark::State& state)
{
    auto& r = rig();
    const auto arguments = juce::var (new juce::DynamicObject());
    for (auto _ : state)
        benchmark::DoNotOptimize (r.tools->call ("get_params", arguments));
}

void readHandlerAlone (benchmark::State& state)
{
    auto& r = rig();
    const auto arguments = juce::var (new juce::DynamicObject());
    for (auto _ : state)
        benchmark::DoNotOptimize (readHandler (*r.tools, arguments));
}

void writeViaCall (benchmark::State& state)
{
    auto& r = rig();
    const juce::var arguments[] { argumentsWith (-1.0), argumentsWith (-2.0) };
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize (r.tools->call ("chain_edit", arguments[i++ & 1]));
}

void oneCapture (benchmark::State& state)
{
    auto& r = rig();
    auto previous = ChainSnapshot::capture (*r.chain, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize (ChainSnapshot::capture (*r.chain, &previous));
}

void projectRefresh (benchmark::State& state)
{
    auto& r = rig();
    int i = 0;
    for (auto _ : state)
    {
        r.chain->setOutputGainDb ((i++ & 1) != 0 ? -1.0f : -2.0f);
        benchmark::DoNotOptimize (r.session->refresh());
    }
}

void chainStateCached (benchmark::State& state)
{
    auto& r = rig();
    const auto arguments = juce::var (new juce::DynamicObject());
    r.tools->call ("chain_state", arguments);
    for (auto _ : state)
        benchmark::DoNotOptimize (r.tools->call ("chain_state", arguments));
}

void chainStateRebuilt (benchmark::State& state)
{
    auto& r = rig();
    const auto arguments = juce::var (new juce::DynamicObject());
    for (auto _ : state)
    {
        r.tools->cacheChainState ({});
        benchmark::DoNotOptimize (r.tools->call ("chain_state", arguments));
    }
}

BENCHMARK (readViaCall);
BENCHMARK (readHandlerAlone);
BENCHMARK (writeViaCall);
BENCHMARK (oneCapture);
BENCHMARK (projectRefresh);
BENCHMARK (chainStateCached);
BENCHMARK (chainStateRebuilt);
}

BENCHMARK_MAIN();
