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
#include "tests/support/RackRig.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
using namespace dorvel;
using namespace dorvel::bench;
using namespace dorvel::testing;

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

// The framework runs before the rack's parts are made and until they are gone.
struct Framework
{
    juce::ScopedJuceInitialiser_GUI gui;
};

struct Rig : Framework, RackParts
{
    Rig()
    {
        formats.addFormat (new BenchFormat());
        makeChain();
        chain->prepare (48000.0, 512, 2);
        for (int i = 0; i < RackChain::maxSlots; ++i)
        {
            juce::String error;
            chain->insertSlot (chain->createSlot (BenchFormat::biquadWithParameters(), error));
        }
        Wiring wiring;
        wiring.scannerFolder = juce::File::getSpecialLocation (juce::File::tempDirectory);
        wiring.activity = true;
        wiring.onProjectChanged = [] {};
        wire (std::move (wiring));
        dispatcher->setHandlerForTesting ("get_params", readHandler);
        dispatcher->setHandlerForTesting ("chain_edit", writeHandler);
        dispatcher->noteExternalChange();
    }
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
        benchmark::DoNotOptimize (r.dispatcher->call ("get_params", arguments));
}

void readHandlerAlone (benchmark::State& state)
{
    auto& r = rig();
    const auto arguments = juce::var (new juce::DynamicObject());
    for (auto _ : state)
        benchmark::DoNotOptimize (readHandler (*r.dispatcher, arguments));
}

void writeViaCall (benchmark::State& state)
{
    auto& r = rig();
    const juce::var arguments[] { argumentsWith (-1.0), argumentsWith (-2.0) };
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize (r.dispatcher->call ("chain_edit", arguments[i++ & 1]));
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
    r.dispatcher->call ("chain_state", arguments);
    for (auto _ : state)
        benchmark::DoNotOptimize (r.dispatcher->call ("chain_state", arguments));
}

void chainStateRebuilt (benchmark::State& state)
{
    auto& r = rig();
    const auto arguments = juce::var (new juce::DynamicObject());
    for (auto _ : state)
    {
        seam (*r.dispatcher).cacheChainState ({});
        benchmark::DoNotOptimize (r.dispatcher->call ("chain_state", arguments));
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
