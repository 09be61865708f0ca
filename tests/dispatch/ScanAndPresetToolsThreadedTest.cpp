/*
 * Calls the dispatcher's tools on the message thread while another thread works on the same rack.
 * The scan test starts a rescan and polls the listing until scan_in_progress turns false; the
 * preset test loads two preset files by turns into slot 0 while an audio thread keeps processing
 * the chain.
 */
#include "tests/dispatch/ScanToolsSupport.h"

#include "discovery/PresetLibrary.h"

#include <gtest/gtest.h>

// The scan and preset tools beside other threads: the listing polled on the
// message thread while the scan thread adds types, and presets loaded into a
// live fixture slot while a second thread plays the host's audio through it.
namespace dorvel
{
using namespace dorvel::testing;

TEST (ScanToolsThreaded, TheListingIsReadWhileTheScanThreadAddsTypes)
{
    ScanRig rig;
    auto& rack = *rig.rack;
    rig.install (fixtures::gainBundle);
    rig.install (fixtures::latencyBundle);

    resultOf (rack.call ("scan_plugins", R"({"rescan": true})"));
    int polls = 0;
    juce::var listed;
    // The last poll leaves its answer in listed, which is the finished listing the checks below
    // read.
    ASSERT_TRUE (pumpUntil (
        [&] {
            ++polls;
            listed = resultOf (rack.call ("scan_plugins"));
            rack.dispatcher.scanStatus();
            rack.dispatcher.refreshPluginList();
            return ! (bool) listed["scan_in_progress"];
        },
        120000));
    // A second poll happens only if the first one still saw the scan in progress, so this proves
    // the listing was read during the scan.
    EXPECT_GT (polls, 1);
    EXPECT_EQ (namesOf (listed["plugins"]).size(), 2);
    EXPECT_EQ (oneLineJson (listed["progress"]), R"({"done": 2, "total": 2})");
}

TEST (PresetToolsThreaded, LoadsPresetsIntoALiveFixtureWhileAudioPlays)
{
    ScratchFolder presets;
    const ScopedPresetRoots roots (PresetRoots { presets / "home", presets / "root" });
    const auto folder = (presets / "home/Library/Audio/Presets").getChildFile (fixtures::manufacturerName).getChildFile (fixtures::gainName);
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (folder.getChildFile ("Quiet.vpreset").replaceWithText (R"(<Preset Gain="0.25" Mix="0.5"/>)"));
    ASSERT_TRUE (folder.getChildFile ("Open.vpreset").replaceWithText (R"(<Preset Gain="0.8333333" Mix="1"/>)"));

    DispatcherRig rig;
    rig.formats.addFormat (new juce::VST3PluginFormat());
    rig.chain->prepare (48000.0, 256, 2);
    juce::String error;
    auto slot = rig.chain->createSlot (fixtureDescription (fixtures::gainBundle), error);
    ASSERT_NE (slot, nullptr) << error;
    ASSERT_TRUE (rig.chain->insertSlot (std::move (slot)));

    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    // The lambda borrows rig, block and midi, so the thread is declared after them and destroyed
    // before them, even when an ASSERT leaves the test early.
    AudioThread audio (
        [&] {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.25f, 256);
            rig.chain->process (block, midi);
        },
        1);

    for (int i = 0; i < 6; ++i)
    {
        const auto name = i % 2 == 0 ? "Quiet" : "Open";
        const auto result = resultOf (rig.call ("load_preset", "{\"slot\": 0, \"preset\": \"" + juce::String (name) + "\"}"));
        EXPECT_EQ (result["preset"].toString(), name);
        EXPECT_EQ (namesOf (result["params"]), (juce::StringArray { "Gain", "Mix" }));
        EXPECT_FALSE (result["chain"]["slots"][0].hasProperty ("error"));
        // Waits for at least three more blocks after the load: from 10, until 13.
        const auto before = audio.blocksRun();
        ASSERT_TRUE (pumpUntil ([&] { return audio.blocksRun() > before + 2; }));
    }
    audio.stop();
    // The last round has i = 5, which is odd and so loads Open; loading the same two presets
    // repeatedly still gives six undo steps.
    EXPECT_EQ (rig.chain->slots()[0].presetName, "Open");
    EXPECT_EQ (rig.undoStack->undoList().size(), 6u);
}
}
