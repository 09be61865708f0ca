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

// A stereo low-pass biquad (transposed direct form II, double state): real
// work of the size a light hosted effect does.
class BiquadPlugin final : public juce::AudioPluginInstance
{
public:
    explicit BiquadPlugin (juce::PluginDescription d)
        : juce::AudioPluginInstance (BusesProperties()
                                         .withInput ("In", juce::AudioChannelSet::stereo(), true)
                                         .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          description (std::move (d))
    {
    }

    void fillInPluginDescription (juce::PluginDescription& d) const override { d = description; }
    const juce::String getName() const override { return description.name; }

    void prepareToPlay (double rate, int) override
    {
        const auto w = 2.0 * juce::MathConstants<double>::pi * 1000.0 / rate;
        const auto alpha = std::sin (w) / (2.0 * 0.707);
        const auto a0 = 1.0 + alpha;
        b0 = (1.0 - std::cos (w)) / 2.0 / a0;
        b1 = (1.0 - std::cos (w)) / a0;
        b2 = b0;
        a1 = -2.0 * std::cos (w) / a0;
        a2 = (1.0 - alpha) / a0;
        reset();
    }

    void reset() override
    {
        for (auto& s : state)
            s[0] = s[1] = 0.0;
    }

    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const auto n = buffer.getNumSamples();
        for (int ch = 0; ch < juce::jmin (2, buffer.getNumChannels()); ++ch)
        {
            auto* data = buffer.getWritePointer (ch);
            auto z1 = state[(size_t) ch][0], z2 = state[(size_t) ch][1];
            for (int i = 0; i < n; ++i)
            {
                const double x = data[i];
                const double y = b0 * x + z1;
                z1 = b1 * x - a1 * y + z2;
                z2 = b2 * x - a2 * y;
                data[i] = (float) y;
            }
            state[(size_t) ch] = { z1, z2 };
        }
    }

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
    bool isBusesLayoutSupported (const BusesLayout& l) const override
    {
        return l.getMainInputChannelSet() == l.getMainOutputChannelSet() && ! l.getMainInputChannelSet().isDisabled();
    }

private:
    juce::PluginDescription description;
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    std::array<std::array<double, 2>, 2> state {};
};

// Makes biquads for the chain's format manager.
class BenchFormat final : public juce::AudioPluginFormat
{
public:
    static juce::PluginDescription biquad()
    {
        juce::PluginDescription d;
        d.name = "Biquad";
        d.pluginFormatName = "Bench";
        d.fileOrIdentifier = "bench:biquad";
        d.numInputChannels = d.numOutputChannels = 2;
        return d;
    }

    juce::String getName() const override { return "Bench"; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& out, const juce::String& id) override
    {
        if (id == biquad().fileOrIdentifier)
            out.add (new juce::PluginDescription (biquad()));
    }
    bool fileMightContainThisPluginType (const juce::String& id) override { return id == biquad().fileOrIdentifier; }
    juce::String getNameOfPluginFromIdentifier (const juce::String&) override { return "Biquad"; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

protected:
    void createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override
    {
        callback (std::make_unique<BiquadPlugin> (d), {});
    }
};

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
        chain->slotMeters.setArmed (meters);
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
