// The rack's own audio cost as a music host sees it: the built Sonivane VST3,
// loaded through the framework's VST3 hosting with N fixture gain plug-ins in its
// chain, against the same N plug-ins called one after another ("direct") and
// against a juce::AudioProcessorGraph with N such plug-ins in series, at 48 kHz
// stereo, for 64 and 512 samples and 1, 4 and 16 slots, with the rack's slot
// meters armed and not.
//
//   rack_host_bench [--benchmark_filter=samples:512]
//
// RACK_HOST_BENCH_BUNDLE names another Sonivane bundle to measure (one built
// from an earlier commit, say) in place of this build's.
//
// Every VST3 plug-in pays the framework's wrapper, and every one is given the
// host's play head (its position goes into each call's process context, as a
// music host gives it to every plug-in it runs), so like is compared with like:
//   slot's own cost = (rack with N slots - empty rack - direct N) / N
//   node's own cost = (graph with N nodes - empty graph - direct N) / N
//   fixed cost      = empty rack - one gain plug-in (the wrapper's own floor)
//   ratio           = (rack - direct) / (graph - direct)
// Each benchmark iteration runs one batch of blocks through every contender in
// turn, so a machine that gets busier meanwhile affects them alike. Each case
// runs five times, every time with contenders made afresh; the figures are the
// median over those runs of each contender's median batch, in ns per block (on a
// shared machine a whole run can come out twice as slow as the next).
//
// Give the program two cores (taskset -c 4,5): the measuring thread then takes
// the last of them to itself once every contender is loaded, and the threads the
// racks start (their message thread and timers) run on the other, where they
// cannot land in the middle of a batch.
//
// The rack arms its slot meters only while its analysis is awake (its page open or
// a conversation going on), which a host cannot ask for: the racks measured armed
// are made with DORVEL_ARM_METERS=1, which arms the meters alone. (The analysis
// awake costs a block tens of microseconds by itself, in bursts, and would drown
// what the meters add per slot.)

#include "host/HostPlayHead.h"
#include "tests/support/HostedRack.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sched.h>

namespace
{
using namespace dorvel::testing;

constexpr double rate = 48000.0;
constexpr float slotGainDb = -0.5f;

juce::File rackBundle()
{
    const auto other = juce::SystemStats::getEnvironmentVariable ("RACK_HOST_BENCH_BUNDLE", {});
    return juce::File (other.isNotEmpty() ? other : juce::String (DORVEL_SONIVANE_BUNDLE));
}
juce::File gainBundle() { return juce::File (DORVEL_FIXTURE_PLUGIN_DIR).getChildFile ("DorvelFixtureGain.vst3"); }

void setGain (juce::AudioProcessor& p)
{
    for (auto* parameter : p.getParameters())
        if (parameter->getName (100) == "Gain")
            parameter->setValueNotifyingHost (parameter->getValueForText (juce::String (slotGainDb)));
}

std::unique_ptr<juce::AudioPluginInstance> gainInstance (int samples)
{
    juce::VST3PluginFormat format;
    juce::PluginDescription description;
    if (dorvel::host::describeBundle (gainBundle(), description).isNotEmpty())
        return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription (description, rate, samples, error);
    if (instance != nullptr)
        setGain (*instance);
    return instance;
}

// A graph: audio in, `nodes` gain plug-ins in series, audio out.
std::unique_ptr<juce::AudioProcessorGraph> makeGraph (int nodes, int samples)
{
    using Graph = juce::AudioProcessorGraph;
    auto graph = std::make_unique<Graph>();
    graph->setPlayConfigDetails (2, 2, rate, samples);
    auto previous = graph->addNode (std::make_unique<Graph::AudioGraphIOProcessor> (Graph::AudioGraphIOProcessor::audioInputNode));
    for (int i = 0; i < nodes; ++i)
    {
        auto node = graph->addNode (gainInstance (samples));
        for (int ch = 0; ch < 2; ++ch)
            graph->addConnection ({ { previous->nodeID, ch }, { node->nodeID, ch } });
        previous = node;
    }
    auto out = graph->addNode (std::make_unique<Graph::AudioGraphIOProcessor> (Graph::AudioGraphIOProcessor::audioOutputNode));
    for (int ch = 0; ch < 2; ++ch)
        graph->addConnection ({ { previous->nodeID, ch }, { out->nodeID, ch } });
    graph->prepareToPlay (rate, samples);
    return graph;
}

// Everything measured for one block size and slot count, with the same input.
struct Contenders
{
    Contenders (int slotCount, int samplesPerBlock, bool metersArmed)
        : slots (slotCount), samples (samplesPerBlock), source (2, samplesPerBlock), block (2, samplesPerBlock)
    {
        fillNoise (source);
        juce::var params (new juce::DynamicObject());
        params.getDynamicObject()->setProperty ("Gain", slotGainDb);
        juce::Array<juce::File> gains;
        for (int i = 0; i < slots; ++i)
            gains.add (gainBundle());
        // Read by each rack as it is made.
        setenv ("DORVEL_ARM_METERS", metersArmed ? "1" : "0", 1);
        problem = loadRack (rack, rackBundle(), gains, params, rate, samples);
        if (problem.isEmpty())
            problem = loadRack (emptyRack, rackBundle(), {}, params, rate, samples);
        unsetenv ("DORVEL_ARM_METERS");
        for (int i = 0; i <= slots && problem.isEmpty(); ++i)
        {
            auto instance = gainInstance (samples);
            if (instance == nullptr)
            {
                problem = "the gain fixture did not load";
                break;
            }
            instance->prepareToPlay (rate, samples);
            (i < slots ? direct.emplace_back() : floor) = std::move (instance);
        }
        if (problem.isNotEmpty())
            return;
        graph = makeGraph (slots, samples);
        emptyGraph = makeGraph (0, samples);
        // One transport for all: the graphs hand theirs on to their nodes.
        rack.instance().setPlayHead (&playHead);
        emptyRack.instance().setPlayHead (&playHead);
        floor->setPlayHead (&playHead);
        for (auto& instance : direct)
            instance->setPlayHead (&playHead);
        graph->setPlayHead (&playHead);
        emptyGraph->setPlayHead (&playHead);
        // The racks build and prepare their chains on the message thread.
        settle (1500);
        for (int i = 0; i < 50; ++i)
            runAll();
        checkOutputs();
    }

    void refill()
    {
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, source, ch, 0, samples);
    }

    void runRack (juce::AudioProcessor& p) { refill(); p.processBlock (block, midi); }
    void runDirect()
    {
        refill();
        for (auto& instance : direct)
            instance->processBlock (block, midi);
    }

    void runAll()
    {
        runRack (rack.instance());
        runRack (emptyRack.instance());
        runDirect();
        runRack (*floor);
        runRack (*graph);
        runRack (*emptyGraph);
    }

    // The three chains must compute the same thing, or the comparison means nothing.
    void checkOutputs()
    {
        auto largestDifference = [this] (juce::AudioBuffer<float>& a, juce::AudioBuffer<float>& b)
        {
            float d = 0.0f;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < samples; ++i)
                    d = juce::jmax (d, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
            return d;
        };
        runDirect();
        juce::AudioBuffer<float> expected (block);
        runRack (rack.instance());
        juce::AudioBuffer<float> fromRack (block);
        runRack (*graph);
        const auto expectedLevel = std::pow (10.0f, slotGainDb * (float) slots / 20.0f);
        const auto level = expected.getMagnitude (0, samples) / source.getMagnitude (0, samples);
        if (largestDifference (expected, fromRack) > 1.0e-6f || largestDifference (expected, block) > 1.0e-6f
            || std::abs (level - expectedLevel) > 1.0e-3f)
            problem = "the rack, the graph and the direct chain disagree (is every slot prepared?)";
    }

    int slots, samples;
    dorvel::host::HostPlayHead playHead { {} };
    juce::String problem;
    HostedPlugin rack, emptyRack;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> direct;
    std::unique_ptr<juce::AudioPluginInstance> floor;
    std::unique_ptr<juce::AudioProcessorGraph> graph, emptyGraph;
    juce::AudioBuffer<float> source, block;
    juce::MidiBuffer midi;
};

// Keeps the calling thread on the last core it may use, for as long as it lives;
// threads started before keep the whole set.
struct PinnedToLastCore
{
    PinnedToLastCore()
    {
        if (sched_getaffinity (0, sizeof (before), &before) != 0)
            return;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
            if (CPU_ISSET (cpu, &before))
            {
                cpu_set_t one;
                CPU_ZERO (&one);
                CPU_SET (cpu, &one);
                pinned = sched_setaffinity (0, sizeof (one), &one) == 0;
                break;
            }
    }
    ~PinnedToLastCore()
    {
        if (pinned)
            sched_setaffinity (0, sizeof (before), &before);
    }
    cpu_set_t before {};
    bool pinned = false;
};

double median (std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::nth_element (v.begin(), v.begin() + (long) v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Each contender's median per run of every case, for the summary.
std::map<std::string, std::map<std::string, std::vector<double>>> figures;

void hostCost (benchmark::State& state)
{
    const auto slots = (int) state.range (0);
    const auto samples = (int) state.range (1);
    const auto armed = state.range (2) != 0;
    Contenders c (slots, samples, armed);
    if (c.problem.isNotEmpty())
    {
        state.SkipWithError (c.problem.toRawUTF8());
        return;
    }

    const PinnedToLastCore pinned;
    constexpr int batch = 16;
    using Clock = std::chrono::steady_clock;
    std::map<std::string, std::vector<double>> times;
    auto timeBatch = [&] (const char* name, auto&& run)
    {
        const auto t0 = Clock::now();
        for (int b = 0; b < batch; ++b)
        {
            run();
            benchmark::DoNotOptimize (c.block.getReadPointer (0));
        }
        times[name].push_back (std::chrono::duration<double, std::nano> (Clock::now() - t0).count() / batch);
    };

    for (auto _ : state)
    {
        timeBatch ("rack", [&] { c.runRack (c.rack.instance()); });
        timeBatch ("direct", [&] { c.runDirect(); });
        timeBatch ("graph", [&] { c.runRack (*c.graph); });
        timeBatch ("empty_rack", [&] { c.runRack (c.emptyRack.instance()); });
        timeBatch ("empty_graph", [&] { c.runRack (*c.emptyGraph); });
        timeBatch ("floor", [&] { c.runRack (*c.floor); });
    }

    auto& f = figures[std::to_string (samples) + "/" + (armed ? "1/" : "0/") + std::to_string (1000 + slots)];
    for (auto& [name, values] : times)
    {
        state.counters[name] = median (values);
        f[name].push_back (median (values));
    }
    f["slots"] = { (double) slots };
    f["samples"] = { (double) samples };
    f["armed"] = { armed ? 1.0 : 0.0 };
}

BENCHMARK (hostCost)
    ->ArgNames ({ "slots", "samples", "meters" })
    ->ArgsProduct ({ { 1, 4, 16 }, { 64, 512 }, { 0, 1 } })
    ->Iterations (400)
    ->Repetitions (5)
    ->Unit (benchmark::kMicrosecond);
}

int main (int argc, char** argv)
{
    // The racks keep their files apart and stay out of any session hub.
    const auto data = juce::File::createTempFile ("rack-host-bench");
    data.createDirectory();
    setenv ("DORVEL_DATA_DIR", data.getFullPathName().toRawUTF8(), 0);
    setenv ("DORVEL_NO_HUB", "1", 1);
    const juce::ScopedJuceInitialiser_GUI framework;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();

    std::printf ("\nns per stereo block at 48 kHz, medians of alternating batches, the median of five runs:\n");
    std::printf ("%-7s %-6s %-5s %9s %9s %9s %9s %9s %9s %8s %10s %10s %9s %9s\n", "samples", "meters", "slots", "rack",
                 "direct", "graph", "empty", "e.graph", "floor", "ratio", "slot own", "node own", "slot/node", "fixed");
    for (auto& [name, runs] : figures)
    {
        std::map<std::string, double> f;
        for (auto& [contender, values] : runs)
            f[contender] = median (values);
        const auto n = f["slots"];
        const auto ratio = (f["rack"] - f["direct"]) / (f["graph"] - f["direct"]);
        const auto slotOwn = (f["rack"] - f["empty_rack"] - f["direct"]) / n;
        const auto nodeOwn = (f["graph"] - f["empty_graph"] - f["direct"]) / n;
        std::printf ("%-7d %-6s %-5d %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %8.2f %10.0f %10.0f %9.2f %9.0f\n",
                     (int) f["samples"], f["armed"] != 0.0 ? "on" : "off", (int) n, f["rack"], f["direct"], f["graph"], f["empty_rack"],
                     f["empty_graph"], f["floor"], ratio, slotOwn, nodeOwn, slotOwn / nodeOwn,
                     f["empty_rack"] - f["floor"]);
    }
    benchmark::Shutdown();
    data.deleteRecursively();
    return 0;
}
