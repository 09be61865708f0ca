#include "rack/Base64Block.h"
#include "rack/SavedPluginState.h"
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

    // Counts the loads the chain notes, as the crash pedal would record them.
    struct CountingRecorder : LoadRecorder
    {
        int loads = 0;
        juce::String noteLoading (const juce::PluginDescription&) override { return "t" + juce::String (++loads); }
        void noteLoaded (const juce::String&) override {}
        void noteSetUp (const juce::String&) override {}
    };

    // The framework's binary XML: "VC2!", the text's length (claimed, or the true one
    // with its closing zero byte), the text.
    juce::MemoryBlock binaryXml (const juce::String& text, std::optional<juce::uint32> claimed = std::nullopt)
    {
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        out.writeInt ((int) claimed.value_or ((juce::uint32) text.getNumBytesAsUTF8() + 1));
        out << text;
        out.writeByte (0);
        return out.getMemoryBlock();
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
        chain.setOutputGainDb (-4.25f);
        chain.setPan (-0.375f);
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
    EXPECT_EQ (target.chain().outputGainDb(), -4.25f);
    EXPECT_EQ (target.chain().pan(), -0.375f);
    EXPECT_EQ (param (target.chain(), 0, "Gain").getValue(), 0.3141f);
}

// Saved states the framework's VST3 host cannot read safely (it would crash on deep
// XML or allocate gigabytes for a claimed size) never reach the plug-in: the slot stays
// a placeholder with the reason, no load is noted (a crash would blame the plug-in),
// and the bytes go back unchanged at the next save.
TEST (SessionStateVst3, HostileFrameworkStatesKeepTheirSlotAPlaceholder)
{
    const auto gainPlugin = fixtureDescription (dorvel::fixtures::gainBundle);

    juce::String deep ("<VST3PluginState>");
    for (int i = 0; i < 30000; ++i)
        deep << "<a>";
    deep << "x";
    for (int i = 0; i < 30000; ++i)
        deep << "</a>";
    deep << "</VST3PluginState>";

    auto invalidUtf8 = binaryXml ("<VST3PluginState><IComponent>4.AAAAAA</IComponent></VST3PluginState>");
    static_cast<char*> (invalidUtf8.getData())[12] = (char) 0xC3; // a lead byte without its follower

    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        { "nested 30000 deep", binaryXml (deep) },
        { "component claims 2 GiB",
          binaryXml ("<VST3PluginState><IComponent>2147483647.AAAA</IComponent></VST3PluginState>") },
        { "controller count with a sign",
          binaryXml ("<VST3PluginState><IEditController>-1.AAAA</IEditController></VST3PluginState>") },
        { "header claims more than is there", binaryXml ("<VST3PluginState/>", 1000000) },
        { "not a VST3 state", blockOfText ("{\"gain\": 1}") },
        { "not UTF-8", invalidUtf8 },
    };

    for (const auto& [what, state] : cases)
    {
        SCOPED_TRACE (what);
        ASSERT_FALSE (vst3StateProblem (state.getData(), state.getSize()).isEmpty());

        const auto slot = RackPreset::slotVar (gainPlugin, "", false, &state, {}, false, {});
        const auto project = jsonObject ({ { "version", 1 }, { "name", "session" }, { "slots", juce::Array<juce::var> { slot } } });

        SessionRig s;
        CountingRecorder recorder;
        s.chain().setLoadRecorder (&recorder);
        s.chain().prepare (48000.0, 256, 2);
        s.load (blockOfText (oneLineJson (project)));
        s.chain().setLoadRecorder (nullptr);

        ASSERT_EQ (s.session->restoreStatus(), SessionState::restoreDone);
        const auto infos = s.chain().slots();
        ASSERT_EQ (infos.size(), 1u);
        EXPECT_TRUE (infos[0].placeholder);
        EXPECT_TRUE (infos[0].status.startsWith ("the saved plugin state was refused: ")) << infos[0].status;
        EXPECT_EQ (recorder.loads, 0);

        // Saved again by the rack itself, the slot carries the same bytes.
        ASSERT_NE (s.session->refresh(), nullptr);
        juce::MemoryBlock kept;
        ASSERT_TRUE (base64Block::decode (parseState (s.save())["slots"][0]["state_b64"].toString(), kept));
        EXPECT_TRUE (kept == state);
    }

    // The fixture's own state passes, and a slot made from it plays.
    {
        SessionRig s;
        s.chain().prepare (48000.0, 256, 2);
        juce::String error;
        auto slot = s.chain().createSlot (gainPlugin, error);
        ASSERT_NE (slot, nullptr) << error;
        juce::MemoryBlock real;
        slot->instance->getStateInformation (real);
        EXPECT_EQ (vst3StateProblem (real.getData(), real.getSize()), juce::String());
        auto again = s.chain().createSlot (gainPlugin, real, {}, error);
        EXPECT_NE (again, nullptr) << error;
    }
}
}
