/*
 * Runs a fixed low-pass filter as a hosted plug-in, created from a description rather than loaded
 * from a file. A description from the format leads, through its identifier, to an instance with
 * either no parameters or 16. That instance must be prepared before it filters, because the
 * coefficients depend on the sample rate. Parameter values travel through the saved state but
 * never reach the audio path, so both variants do the same filtering work.
 */
#pragma once

// In-process plug-ins for the benchmarks: a stereo biquad behind its own
// plug-in format, so that a RackChain hosts it like any other plug-in.

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

namespace dorvel::bench
{
// A stereo low-pass biquad (transposed direct form II, double state): real
// work of the size a light hosted effect does. Made with parameters, it also
// has a state of their values, as a plug-in a snapshot reads.
class BiquadPlugin final : public juce::AudioPluginInstance
{
public:
    explicit BiquadPlugin (juce::PluginDescription d, int parameters = 0)
        : juce::AudioPluginInstance (BusesProperties()
                                         .withInput ("In", juce::AudioChannelSet::stereo(), true)
                                         .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          description (std::move (d))
    {
        // Start values are spread evenly below 1, so that each parameter differs: with 16
        // parameters, index 0 starts at 0, index 8 at 0.5 and index 15 at 0.9375. With 0
        // parameters the loop adds nothing and the saved state is empty.
        for (int i = 0; i < parameters; ++i)
            addHostedParameter (std::make_unique<Parameter> (i, (float) i / (float) parameters));
    }

    void fillInPluginDescription (juce::PluginDescription& d) const override { d = description; }
    const juce::String getName() const override { return description.name; }

    // The cutoff is 1000 Hz with a Q of 0.707, whatever the parameters say. At 48000 Hz, w is
    // about 0.1309, alpha about 0.0923 and b0 about 0.0039. The block size is not needed, since no
    // buffer depends on it.
    void prepareToPlay (double rate, int) override
    {
        const auto w = 2.0 * juce::MathConstants<double>::pi * 1000.0 / rate;
        const auto alpha = std::sin (w) / (2.0 * 0.707);
        const auto a0 = 1.0 + alpha;
        // Every coefficient is divided by a0, which is why processBlock has no a0 term. The b
        // terms then sum to the same value as 1 + a1 + a2, so a constant signal passes at unity
        // gain.
        b0 = (1.0 - std::cos (w)) / 2.0 / a0;
        b1 = (1.0 - std::cos (w)) / a0;
        b2 = b0;
        a1 = -2.0 * std::cos (w) / a0;
        a2 = (1.0 - alpha) / a0;
        reset();
    }

    // Clears only the filter's memory; coefficients and parameter values stay as they are.
    void reset() override
    {
        for (auto& s : state)
            s[0] = s[1] = 0.0;
    }

    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const auto n = buffer.getNumSamples();
        // A mono buffer uses just the first pair of delay values, and channels past the second are
        // left unchanged.
        for (int ch = 0; ch < juce::jmin (2, buffer.getNumChannels()); ++ch)
        {
            auto* data = buffer.getWritePointer (ch);
            auto z1 = state[(size_t) ch][0], z2 = state[(size_t) ch][1];
            for (int i = 0; i < n; ++i)
            {
                const double x = data[i];
                const double y = b0 * x + z1;
                // z1 must be updated before z2, because it takes in the z2 of the previous sample.
                z1 = b1 * x - a1 * y + z2;
                z2 = b2 * x - a2 * y;
                data[i] = (float) y;
            }
            // The delay values are kept for the next block; without this the filter would restart
            // from old memory at each block boundary.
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
    // The layout is the raw floats in parameter order with no header or count, so 16 parameters
    // give 64 bytes. setStateInformation relies on the same order.
    void getStateInformation (juce::MemoryBlock& block) override
    {
        block.reset();
        for (auto* p : getParameters())
        {
            const auto value = p->getValue();
            block.append (&value, sizeof (value));
        }
    }

    void setStateInformation (const void* data, int size) override
    {
        const auto& parameters = getParameters();
        // Only whole floats are read: a size of 10 sets the first two parameters and leaves the
        // others at their current values.
        for (int i = 0; i < parameters.size() && (i + 1) * (int) sizeof (float) <= size; ++i)
        {
            float value = 0.0f;
            // Copied bytewise, since the incoming data need not be aligned for a float.
            std::memcpy (&value, static_cast<const char*> (data) + i * (int) sizeof (float), sizeof (float));
            parameters[i]->setValue (value);
        }
    }
    bool isBusesLayoutSupported (const BusesLayout& l) const override
    {
        return l.getMainInputChannelSet() == l.getMainOutputChannelSet() && ! l.getMainInputChannelSet().isDisabled();
    }

private:
    // A plain 0..1 value, as a hosted plug-in's parameter shows it.
    struct Parameter final : juce::AudioPluginInstance::HostedParameter
    {
        Parameter (int i, float initial) : index (i), value (initial) {}
        float getValue() const override { return value; }
        void setValue (float v) override { value = v; }
        float getDefaultValue() const override { return 0.0f; }
        juce::String getName (int) const override { return "Param " + juce::String (index); }
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }
        juce::String getParameterID() const override { return juce::String (index); }

        int index;
        // Atomic, so that one thread can set the value while another reads it.
        std::atomic<float> value;
    };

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
        // Must equal getName() below, as the format manager picks the format for a description by
        // this name.
        d.pluginFormatName = "Bench";
        d.fileOrIdentifier = "bench:biquad";
        d.numInputChannels = d.numOutputChannels = 2;
        return d;
    }

    // The biquad with 16 parameters and their state.
    static juce::PluginDescription biquadWithParameters()
    {
        auto d = biquad();
        d.name = "Biquad Params";
        d.fileOrIdentifier = "bench:biquad-params";
        return d;
    }

    juce::String getName() const override { return "Bench"; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& out, const juce::String& id) override
    {
        // Needs an exact identifier, unlike the prefix test in fileMightContainThisPluginType; an
        // unknown one adds nothing. The array owns the copies.
        for (const auto& d : { biquad(), biquadWithParameters() })
            if (id == d.fileOrIdentifier)
                out.add (new juce::PluginDescription (d));
    }
    bool fileMightContainThisPluginType (const juce::String& id) override { return id.startsWith ("bench:biquad"); }
    juce::String getNameOfPluginFromIdentifier (const juce::String&) override { return "Biquad"; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

protected:
    // The callback runs before this returns, with an empty error string. The rate and block size
    // are ignored here, so the instance still has to be prepared; until then its initial
    // coefficients pass audio through unchanged.
    void createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override
    {
        callback (std::make_unique<BiquadPlugin> (d, d.fileOrIdentifier == biquadWithParameters().fileOrIdentifier ? 16 : 0), {});
    }
};

}
