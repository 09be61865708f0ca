#pragma once

#include "rack/Clock.h"
#include "rack/RackChain.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestPluginFormat.h"

#include <gtest/gtest.h>

namespace juce
{
inline void PrintTo (const String& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
}

namespace dorvel
{
inline void PrintTo (const SlotChannels& c, std::ostream* os) { *os << c.describe().toStdString(); }
}

namespace dorvel::testing
{
// Creates a slot of the script and appends it to the chain; answers the new slot's
// uid (0 when it could not be created).
inline juce::uint64 appendScript (RackChain& chain, const ScriptHandle& script, const juce::String& format = "VST3")
{
    juce::String error;
    auto slot = chain.createSlot (script.description (format), error);
    EXPECT_TRUE (slot != nullptr) << error;
    if (slot == nullptr)
        return 0;
    const auto uid = slot->uid;
    EXPECT_TRUE (chain.insertSlot (std::move (slot)));
    return uid;
}

// A held plug-in that is not installed anywhere.
inline juce::PluginDescription missingPlugin (const juce::String& name)
{
    juce::PluginDescription d;
    d.name = name;
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = "/gone/" + name + ".vst3";
    return d;
}

// A crash pedal that records what the chain tells it.
class RecordingLoadRecorder : public LoadRecorder
{
public:
    juce::String noteLoading (const juce::PluginDescription& d) override
    {
        events.add ("loading " + d.name);
        if (failMarker)
            return {};
        return "token" + juce::String (++issued);
    }
    void noteLoaded (const juce::String& token) override { events.add ("loaded " + token); }
    void noteSetUp (const juce::String& token) override { events.add ("setup " + token); }

    juce::StringArray events;
    bool failMarker = false;
    int issued = 0;
};

// A chain over a format manager that knows the test formats ("VST3" and
// "AudioUnit") and the real VST3 format.
struct ChainRig
{
    ChainRig()
    {
        addTestFormats (formats);
        formats.addFormat (new juce::VST3PluginFormat());
        chain = std::make_unique<RackChain> (formats);
    }

    ~ChainRig() { chain.reset(); }

    std::unique_ptr<RackChain::Slot> create (const ScriptHandle& script, const juce::String& format = "VST3")
    {
        juce::String error;
        auto slot = chain->createSlot (script.description (format), error);
        EXPECT_TRUE (slot != nullptr) << error;
        return slot;
    }

    // Creates and appends; answers the new slot's uid.
    juce::uint64 add (const ScriptHandle& script, const juce::String& format = "VST3")
    {
        return appendScript (*chain, script, format);
    }

    RackChain::Slot* slot (int index) const
    {
        auto live = chain->livePointers();
        return juce::isPositiveAndBelow (index, (int) live.size()) ? live[(size_t) index] : nullptr;
    }

    ScriptedPlugin* plugin (int index) const { return ScriptedPlugin::from (chain->instanceAt (index)); }

    juce::AudioPluginFormatManager formats;
    std::unique_ptr<RackChain> chain;
};

// What the host's audio thread does with the chain, reduced to what the tests
// need: it only tries the slots lock and runs every slot that is prepared for
// the published settings and has the block's layout.
class AudioSide
{
public:
    explicit AudioSide (RackChain& c, int channels = 2, int samples = 64)
        : chain (c), buffer (channels, samples)
    {
    }

    void block()
    {
        if (stampBlocks)
            chain.stampBlockStart (clock::millisecondCounter());
        const RackChain::SlotsTryLock lock (chain);
        if (! lock.isLocked())
        {
            missed.fetch_add (1);
            return;
        }
        locked.fetch_add (1);
        const auto generation = chain.currentGeneration();
        const auto c = buffer.getNumChannels();
        for (int i = 0; i < chain.numSlotsLocked(); ++i)
        {
            auto* slot = chain.slotAtLocked (i);
            if (slot->instance == nullptr || slot->bypassed.load() || slot->preparedGeneration.load() != generation)
                continue;
            if (slot->channels.mainIn != c || slot->channels.mainOut != c || slot->channels.widest() != c)
                continue;
            buffer.clear();
            slot->instance->processBlock (buffer, midi);
            ran.fetch_add (1);
            if (onRun)
                onRun (*slot);
        }
    }

    std::function<void (RackChain::Slot&)> onRun; // set before the thread starts
    bool stampBlocks = true;                      // note the block's time as the audio path does
    std::atomic<int> locked { 0 }, missed { 0 }, ran { 0 };

private:
    RackChain& chain;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};
}
