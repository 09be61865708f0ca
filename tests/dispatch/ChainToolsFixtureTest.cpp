/*
 * Drives the chain tools with real VST3 bundles, so parameter texts, saved state and audio come
 * from a plug-in and not from a script. FixtureRig makes the bundles known and turns loads into
 * JSON calls on the dispatcher. The tests then check a call twice over: in the tool's answer, and
 * in the chain, the undo stack or a processed block. Calls that must succeed go through resultOf,
 * which fails the test and prints the whole answer on a refusal. Undo, redo and rack presets are
 * judged by comparing text snapshots of the exact values.
 */
#include "tests/dispatch/ChainToolsSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"

#include <gtest/gtest.h>

// The chain tools on a live chain of the fixture VST3 bundles, loaded through
// the framework's VST3 format as a host loads them.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    struct FixtureRig
    {
        // The chain is prepared for stereo blocks of 512 samples, the same shape that
        // peakAfterProcessing feeds it.
        FixtureRig()
        {
            // The format manager takes ownership of the raw pointer.
            rig.formats.addFormat (new juce::VST3PluginFormat());
            rig.chain->prepare (48000.0, 512, 2);
            gainId = know (fixtures::gainBundle);
            latencyId = know (fixtures::latencyBundle);
        }

        // Adds the bundle's description to the scanner's known list and returns the identifier
        // that tests pass on as plugin_id. A test may call it for a further bundle once the rig
        // stands.
        juce::String know (const char* bundle)
        {
            const auto d = fixtureDescription (bundle);
            rig.scanner->knownList().addType (d);
            return d.fileOrIdentifier;
        }

        juce::var load (int slot, const juce::String& id)
        {
            // JSON::toString quotes the id and escapes it, which a path with backslashes needs to
            // survive as JSON.
            return rig.call ("load_plugin", "{\"slot\": " + juce::String (slot) + ", \"plugin_id\": " + juce::JSON::toString (id) + "}");
        }

        // Every parameter's exact value, slot by slot, then gain and pan.
        juce::String exactValues() const
        {
            juce::String text;
            // Dereferences the instance of each slot, so use it only on chains whose plug-ins all
            // loaded.
            for (int i = 0; i < rig.chain->numSlots(); ++i)
                text << oneLineJson (ParamAccess::exactValues (*rig.chain->instanceAt (i))) << "\n";
            return text + juce::String (rig.chain->outputGainDb()) + " " + juce::String (rig.chain->pan());
        }

        // Declaration order matters here: the folder exists before the variable that names it, and
        // the variable is set before the rig is built. Teardown runs in reverse, so the rig goes
        // first and the folder last.
        ScratchFolder presets;
        ScopedEnv presetDir { "DORVEL_RACK_PRESET_DIR", presets.file().getFullPathName().toStdString() };
        DispatcherRig rig;
        juce::String gainId, latencyId;
    };

    float peakAfterProcessing (RackChain& chain, float level)
    {
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        float peak = 0.0f;
        for (int i = 0; i < 4; ++i) // past the latency of the chain
        {
            // The chain writes its output into the same block, so the input level has to be filled
            // in again before each pass.
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (block.getWritePointer (ch), level, 512);
            chain.process (block, midi);
            // Each pass overwrites the last, so the result is the peak of channel 0 in the second
            // half of the fourth block, samples 1792 to 2047 of the run.
            peak = block.getMagnitude (0, 256, 256);
        }
        return peak;
    }
}

TEST (ChainToolsFixtures, LoadReplaceAppendGetAndSet)
{
    FixtureRig f;
    auto& rig = f.rig;

    EXPECT_EQ (resultOf (f.load (0, f.gainId))["slot"], juce::var (0));
    // Slot 7 lies past the end of a chain of one, so the plug-in lands in slot 1. The load into
    // slot 1 that follows finds it taken and replaces it.
    EXPECT_EQ (resultOf (f.load (7, f.latencyId))["slot"], juce::var (1)); // appended
    const auto replaced = resultOf (f.load (1, f.gainId));
    EXPECT_EQ (replaced["slot"], juce::var (1));
    EXPECT_EQ (oneLineJson (replaced["param_names"]), R"(["Gain", "Cutoff", "Mix", "Filter", "Band", "Decay", "Bypass"])");
    resultOf (f.load (2, f.latencyId));
    EXPECT_EQ (namesOf (resultOf (rig.call ("chain_state"))["slots"]),
               juce::StringArray ({ fixtures::gainName, fixtures::gainName, fixtures::latencyName }));
    // Four loads, one step each, whether they appended or replaced.
    EXPECT_EQ (rig.undoStack->undoList().size(), 4u);

    const auto got = resultOf (rig.call ("get_params", R"({"slot": 0, "names": ["#1", "gain"], "prefix": "x"})"));
    // "#1" picks the parameter at index 1, Cutoff, and "gain" matches without regard to case. The
    // rows come in the plug-in's order, not the order asked for, and a prefix that matches nothing
    // does not filter out the named ones.
    EXPECT_EQ (namesOf (got["params"]).joinIntoString ("|"), "Gain|Cutoff");
    EXPECT_EQ (got["params"][0]["text"], juce::var ("0.0 dB"));
    EXPECT_EQ (namesOf (resultOf (rig.call ("get_params", R"({"slot": 2, "prefix": "lat"})"))["params"]), juce::StringArray ({ "Latency" }));

    // By name in the plug-in's text, by index, as a position and as a number in its units.
    const auto set = resultOf (rig.call ("set_params", R"({"slot": 1, "params": {"Gain": "-6.0 dB", "#1": "440 Hz", "Mix": "norm:1", "Decay": 500}})"));
    EXPECT_EQ (oneLineJson (set["applied"]), R"(["Gain", "#1", "Mix", "Decay"])");
    EXPECT_EQ (oneLineJson (set["rejected"]), "[]");
    EXPECT_EQ (namesOf (set["params"], "text").joinIntoString ("|"), "-6.0 dB|440 Hz|100%|500 ms");
    EXPECT_EQ (rig.log.entries().back().label, "set 4 parameters on " + juce::String (fixtures::gainName));

    // No audio ran: the plug-in itself holds the change at once, as its own saved
    // state shows in a fresh instance.
    juce::MemoryBlock state;
    rig.chain->instanceAt (1)->getStateInformation (state);
    auto fresh = loadFixture (fixtures::gainBundle);
    ASSERT_NE (fresh, nullptr);
    fresh->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (fresh->getParameters()[0]->getCurrentValueAsText(), "-6.0 dB");

    // And its output shows it: -6 dB on a pass-through chain.
    resultOf (rig.call ("chain_edit", R"({"unload_slot": 2})"));
    // With the latency fixture gone, slot 0 still at 0.0 dB and slot 1 at -6 dB, an input of 0.5
    // should come out near 0.2506.
    EXPECT_NEAR (peakAfterProcessing (*rig.chain, 0.5f), 0.5f * juce::Decibels::decibelsToGain (-6.0f), 1e-3f);
}

TEST (ChainToolsFixtures, APluginThatThrowsWhilePreparedLeavesNothingBehind)
{
    // Both variables are set before the rig exists and outlive it, so the crash fixture finds them
    // whenever it looks.
    const ScopedEnv at (fixtures::crashAtVariable, std::string ("prepare"));
    const ScopedEnv how (fixtures::crashHowVariable, std::string ("throw"));
    FixtureRig f;
    const auto crashId = f.know (fixtures::crashBundle);
    resultOf (f.load (0, f.gainId));

    // Marked after the first load, which is itself an undo step and a revision; only the failing
    // load is measured.
    const RackMark mark (f.rig);
    const auto answer = f.load (1, crashId);
    EXPECT_FALSE (answer["ok"]);
    EXPECT_TRUE (answer["error"].toString().isNotEmpty());
    mark.expectUnchanged();
    EXPECT_EQ (f.rig.chain->numSlots(), 1);
}

TEST (ChainToolsFixtures, UndoRedoAndRackPresetsGiveBackExactValues)
{
    FixtureRig f;
    auto& rig = f.rig;
    resultOf (f.load (0, f.gainId));
    resultOf (f.load (1, f.latencyId));
    resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Gain": -4.5, "Cutoff": "2.40 kHz", "Band": "High"}})"));
    resultOf (rig.call ("set_params", R"({"slot": 1, "params": {"Latency": 100}})"));
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": -1.5, "pan": 0.3})"));
    const auto first = f.exactValues();

    resultOf (rig.call ("save_rack_preset", R"({"name": "Fixture"})"));
    resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Gain": 6, "Mix": 20}})"));
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": 3, "pan": -1})"));
    const auto second = f.exactValues();
    // If both snapshots were equal, the undo and redo checks below would pass without proving
    // anything.
    ASSERT_NE (first, second);

    resultOf (rig.call ("undo"));
    resultOf (rig.call ("undo"));
    EXPECT_EQ (f.exactValues(), first);
    resultOf (rig.call ("redo"));
    resultOf (rig.call ("redo"));
    EXPECT_EQ (f.exactValues(), second);

    const auto loaded = resultOf (rig.call ("load_rack_preset", R"({"name": "Fixture"})"));
    EXPECT_EQ (oneLineJson (loaded["restore_errors"]), "[]");
    EXPECT_EQ (f.exactValues(), first);
    resultOf (rig.call ("undo"));
    // A single undo takes back the whole preset load, however many values it changed.
    EXPECT_EQ (f.exactValues(), second);
}
}
