#pragma once

#include "analysis/ParamProbe.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

// What the probe tests measure: plain processors built from a per-sample effect.
namespace dorvel::testing
{
constexpr double probeRate = 48000.0;
inline const ParamProbe::Options probeOptions { probeRate, 512, 4.0 };

// A plain processor whose channels each run through their own copy of a per-sample
// effect; `reset` starts every copy afresh.
class EffectProcessor : public juce::AudioProcessor
{
public:
    using Effect = std::function<float (float)>;

    explicit EffectProcessor (Effect e, int latency = 0, int channels = 2)
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("In", juce::AudioChannelSet::canonicalChannelSet (channels))
                                    .withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (channels))),
          prototype (std::move (e))
    {
        setLatencySamples (latency);
        setPlayConfigDetails (channels, channels, probeRate, probeOptions.blockSize);
        prepareToPlay (probeRate, probeOptions.blockSize);
    }

    void reset() override
    {
        ++resets;
        effects.assign ((size_t) getTotalNumOutputChannels(), prototype);
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        if (throwing)
            throw std::runtime_error ("the plug-in fell over");
        if (resets <= silentThroughReset)
        {
            buffer.clear();
            return;
        }
        for (int ch = 0; ch < std::min ((int) effects.size(), buffer.getNumChannels()); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, effects[(size_t) ch] (buffer.getSample (ch, i)));
    }

    const juce::String getName() const override { return "effect"; }
    void prepareToPlay (double, int) override { reset(); }
    void releaseResources() override {}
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

    int resets = 0;
    int silentThroughReset = 0; // silent until it has been reset more often than this
    bool throwing = false;

private:
    Effect prototype;
    std::vector<Effect> effects;
};

}
