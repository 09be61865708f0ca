// What the rack's own audio path costs: RackChain::process over 1, 4 and 16
// slots of an in-process stereo biquad at 64 and 512 samples, against the same
// instances called directly in a loop. The summary at the end gives the rack's
// own cost (rack minus direct) per block and per slot.
//
//   chain_process_bench [--benchmark_filter=ownCost] [--benchmark_min_time=1]
//
// The plain rackProcess and directProcess timings are there to read; the
// summary uses ownCost, which alternates the two in batches, because on a
// busy machine separate runs drift by more than the rack's own cost.

#include "bench/BenchPlugins.h"
#include "rack/BlockScan.h"
#include "rack/RackChain.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <map>

namespace
{
using namespace dorvel;
using namespace dorvel::bench;

// A rack of `slots` biquads prepared for 48 kHz stereo blocks of `samples`.
struct Rack
{
    Rack (int slots, int samples, bool meters) : block (2, samples), source (2, samples)
    {
        formats.addFormat (new BenchFormat());
        chain = std::make_unique<RackChain> (formats);
        chain->prepare (48000.0, samples, 2);
        for (int i = 0; i < slots; ++i)
        {
            juce::String error;
            chain->insertSlot (chain->createSlot (BenchFormat::biquad(), error));
        }
        chain->slotMeters().setArmed (meters);
        juce::Random random (1);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < samples; ++i)
                source.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
    }

    void refill()
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::copy (block.getWritePointer (ch), source.getReadPointer (ch), block.getNumSamples());
    }

    juce::AudioPluginFormatManager formats;
    std::unique_ptr<RackChain> chain;
    juce::AudioBuffer<float> block, source;
    juce::MidiBuffer midi;
};

void rackProcess (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    Rack rack ((int) state.range (0), (int) state.range (1), state.range (2) != 0);
    for (auto _ : state)
    {
        rack.refill();
        rack.chain->process (rack.block, rack.midi);
        benchmark::DoNotOptimize (rack.block.getReadPointer (0));
    }
}

void directProcess (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    Rack rack ((int) state.range (0), (int) state.range (1), false);
    std::vector<juce::AudioPluginInstance*> instances;
    for (int i = 0; i < rack.chain->numSlots(); ++i)
        instances.push_back (rack.chain->instanceAt (i));
    for (auto _ : state)
    {
        rack.refill();
        for (auto* instance : instances)
            instance->processBlock (rack.block, rack.midi);
        benchmark::DoNotOptimize (rack.block.getReadPointer (0));
    }
}

// The rack and the direct loop in alternating batches of the same blocks,
// so that a machine that gets busier or quieter meanwhile affects both
// alike; the counters are medians over the batches, in ns per block.
void ownCost (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    Rack rack ((int) state.range (0), (int) state.range (1), state.range (2) != 0);
    std::vector<juce::AudioPluginInstance*> instances;
    for (int i = 0; i < rack.chain->numSlots(); ++i)
        instances.push_back (rack.chain->instanceAt (i));

    constexpr int batch = 16;
    using Clock = std::chrono::steady_clock;
    std::vector<double> rackTimes, directTimes, ownTimes;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        for (int b = 0; b < batch; ++b)
        {
            rack.refill();
            rack.chain->process (rack.block, rack.midi);
            benchmark::DoNotOptimize (rack.block.getReadPointer (0));
        }
        const auto t1 = Clock::now();
        for (int b = 0; b < batch; ++b)
        {
            rack.refill();
            for (auto* instance : instances)
                instance->processBlock (rack.block, rack.midi);
            benchmark::DoNotOptimize (rack.block.getReadPointer (0));
        }
        const auto t2 = Clock::now();
        const auto r = std::chrono::duration<double, std::nano> (t1 - t0).count() / batch;
        const auto d = std::chrono::duration<double, std::nano> (t2 - t1).count() / batch;
        rackTimes.push_back (r);
        directTimes.push_back (d);
        ownTimes.push_back (r - d);
    }

    auto median = [] (std::vector<double>& v)
    {
        if (v.empty())
            return 0.0;
        std::nth_element (v.begin(), v.begin() + (long) v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    state.counters["rack_ns"] = median (rackTimes);
    state.counters["direct_ns"] = median (directTimes);
    state.counters["own_ns"] = median (ownTimes);
    state.counters["own_per_slot_ns"] = state.counters["own_ns"] / (double) state.range (0);
}

// The two passes a slot boundary makes, on a stereo block: the output test
// with its peak (meters not armed) and the meters' reading (armed).
void boundaryPass (benchmark::State& state)
{
    const auto armed = state.range (1) != 0;
    juce::AudioBuffer<float> block (2, (int) state.range (0));
    juce::Random random (1);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < block.getNumSamples(); ++i)
            block.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
    for (auto _ : state)
    {
        if (armed)
            benchmark::DoNotOptimize (SlotMeters::read (block));
        else
            benchmark::DoNotOptimize (blockscan::scanPeak (block));
    }
}

BENCHMARK (boundaryPass)->ArgNames ({ "samples", "meters" })->ArgsProduct ({ { 64, 512 }, { 0, 1 } });

BENCHMARK (rackProcess)
    ->ArgNames ({ "slots", "samples", "meters" })
    ->ArgsProduct ({ { 1, 4, 16 }, { 64, 512 }, { 1, 0 } })
    ->Unit (benchmark::kNanosecond);
BENCHMARK (directProcess)
    ->ArgNames ({ "slots", "samples" })
    ->ArgsProduct ({ { 1, 4, 16 }, { 64, 512 } })
    ->Unit (benchmark::kNanosecond);
BENCHMARK (ownCost)
    ->ArgNames ({ "slots", "samples", "meters" })
    ->ArgsProduct ({ { 1, 4, 16 }, { 64, 512 }, { 1, 0 } })
    ->Unit (benchmark::kMicrosecond);

// Keeps the rack's own cost per benchmark name for the summary.
class SummaryReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (auto& run : runs)
            if (run.run_type == Run::RT_Iteration && ! run.error_occurred)
                if (auto it = run.counters.find ("own_ns"); it != run.counters.end())
                    own[run.run_name.str()] = it->second.value;
    }

    double ownCost (int slots, int samples, int meters) const
    {
        const auto name = "ownCost/slots:" + std::to_string (slots) + "/samples:" + std::to_string (samples)
                          + "/meters:" + std::to_string (meters);
        auto it = own.find (name);
        return it == own.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> own;
};
}

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI framework;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    std::printf ("\nThe rack's own cost (rack minus direct, medians of alternating batches), in ns:\n");
    std::printf ("%-8s %-7s %10s %10s %10s %14s %14s\n", "samples", "meters", "1 slot", "4 slots", "16 slots",
                 "fixed/block", "per slot");
    for (int samples : { 64, 512 })
    {
        for (int meters : { 1, 0 })
        {
            const auto one = reporter.ownCost (1, samples, meters);
            const auto four = reporter.ownCost (4, samples, meters);
            const auto sixteen = reporter.ownCost (16, samples, meters);
            // A straight line through 1 and 16 slots: what each slot adds, and the rest.
            const auto perSlot = (sixteen - one) / 15.0;
            std::printf ("%-8d %-7s %10.1f %10.1f %10.1f %14.1f %14.1f\n", samples, meters ? "on" : "off", one, four,
                         sixteen, one - perSlot, perSlot);
        }
    }
    benchmark::Shutdown();
    return 0;
}
