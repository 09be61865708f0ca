#pragma once

#include "analysis/ParamProbe.h"
#include "tests/fixtures/plugins/FixtureProcessor.h"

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

// A plain processor (mono or stereo, as wide out as in) whose channels each run
// through their own copy of a per-sample effect; `reset` starts every copy afresh.
class EffectProcessor final : public fixtures::FixtureProcessor
{
public:
    using Effect = std::function<float (float)>;

    explicit EffectProcessor (Effect e, int latency = 0, int channels = 2)
        : fixtures::FixtureProcessor ("effect"), prototype (std::move (e))
    {
        const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
        BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        setBusesLayout (layout);
        setLatencySamples (latency);
        setRateAndBufferSizeDetails (probeRate, probeOptions.blockSize);
        prepareToPlay (probeRate, probeOptions.blockSize);
    }

    void prepareToPlay (double, int) override { reset(); }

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

    int resets = 0;
    int silentThroughReset = 0; // silent until it has been reset more often than this
    bool throwing = false;

private:
    Effect prototype;
    std::vector<Effect> effects;
};

}
