#include "tests/rack/SessionTestSupport.h"

namespace dorvel::testing
{
namespace
{
    juce::AudioProcessorParameter& param (RackChain& chain, int slot, const juce::String& name)
    {
        const RackChain::SlotUse use (chain);
        if (auto* p = ParamAccess::findParam (*chain.instanceAt (slot), name))
            return *p;
        throw std::runtime_error ("no parameter " + name.toStdString());
    }
}

// The project state of a chain of real VST3 plug-ins, saved, restored into a
// new rack and saved again: the same bytes, the same chain and exact values.
TEST (SessionStateVst3, AChainOfFixturePluginsComesBackByteForByte)
{
    namespace fx = dorvel::fixtures;
    const auto gainPlugin = fixtureDescription (fx::gainBundle);
    const auto latencyPlugin = fixtureDescription (fx::latencyBundle);

    juce::MemoryBlock saved;
    ChainSnapshot before;
    {
        SessionRig source;
        auto& chain = source.chain();
        chain.prepare (48000.0, 256, 2);
        for (auto& d : { gainPlugin, latencyPlugin, gainPlugin })
        {
            juce::String error;
            auto slot = chain.createSlot (d, error);
            ASSERT_NE (slot, nullptr) << error;
            ASSERT_TRUE (chain.insertSlot (std::move (slot)));
        }
        param (chain, 0, "Gain").setValueNotifyingHost (0.3141f);
        param (chain, 0, "Cutoff").setValueNotifyingHost (0.7f);
        param (chain, 1, "Latency").setValueNotifyingHost (0.125f);
        param (chain, 2, "Band").setValueNotifyingHost (1.0f);
        chain.setPresetName (2, "Bright");
        chain.setBypassed (1, true);
        chain.outputGainDb = -4.25f;
        chain.pan = -0.375f;
        source.name = "Drum Bus";
        source.track = jsonObject ({ { "name", "Drums" }, { "colour", "#336699" } });
        pumpMessages (50);
        ASSERT_NE (source.session->refresh(), nullptr);
        saved = source.save();
        before = ChainSnapshot::capture (chain, nullptr);
    } // the first rack is gone, as after quitting the host

    SessionRig target;
    target.chain().prepare (48000.0, 256, 2);
    target.load (saved);
    ASSERT_EQ (target.session->restoreStatus(), SessionState::restoreDone) << target.session->restoreSummary();
    EXPECT_TRUE (target.session->restoreErrors().isEmpty()) << target.session->restoreErrors().joinIntoString ("\n");
    EXPECT_EQ (target.name, "Drum Bus");
    EXPECT_EQ (target.track["colour"].toString(), "#336699");
    pumpMessages (50);

    // What the host gets back is what it gave, and the rack itself writes the same bytes.
    EXPECT_TRUE (target.save() == saved);
    ASSERT_NE (target.session->refresh(), nullptr);
    const auto again = target.save();
    EXPECT_EQ (textOf (again), textOf (saved));
    EXPECT_TRUE (again == saved);

    const auto after = ChainSnapshot::capture (target.chain(), nullptr);
    expectSameRack (after, before, false, 0.0f);
    EXPECT_EQ (target.chain().outputGainDb.load(), -4.25f);
    EXPECT_EQ (target.chain().pan.load(), -0.375f);
    EXPECT_EQ (param (target.chain(), 0, "Gain").getValue(), 0.3141f);
}
}
