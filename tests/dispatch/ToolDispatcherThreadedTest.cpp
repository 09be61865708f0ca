/*
 * Runs tool calls on the test thread while a second thread keeps pushing audio through the same
 * rack chain, so both touch shared slots and parameters at once. HostAudio owns the playing side
 * and takes the chain by reference, so the rig has to outlive it. The first test swaps in small
 * handlers that write directly and counts them against the dispatcher's revision. The second sends
 * a script of calls to the dispatcher without replacing handlers and checks the rack it ends with.
 * Both stop the audio before they read their final figures.
 */
#include "tests/dispatch/DispatchTestSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/MessageThread.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>


// The test thread is the message thread, where the tools write and a plug-in
// window moves a parameter by hand; a second thread plays the host's audio
// thread through fixture VST3 bundles meanwhile.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // The host's audio thread: blocks of a steady level through the chain, 1 ms apart.
    struct HostAudio
    {
        // The callback keeps `this` and the chain by reference, so neither may move or go away
        // while the thread runs.
        explicit HostAudio (RackChain& chain)
            : thread ([this, &chain] {
                  // The chain processes in place, so the level is filled in again before each
                  // block; otherwise the next block would start from the last one's output.
                  for (int ch = 0; ch < 2; ++ch)
                      juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.25f, 256);
                  chain.process (block, midi);
              }, 1)
        {
        }

        // The buffers are declared before the thread: they exist before its callback can use them,
        // and on destruction the thread goes first.
        juce::AudioBuffer<float> block { 2, 256 };
        juce::MidiBuffer midi;
        AudioThread thread;
    };
}

TEST (ToolDispatcherThreaded, WritesWhileAudioPlaysAndAParameterMovesByHand)
{
    DispatcherRig rig;
    rig.formats.addFormat (new juce::VST3PluginFormat());
    // Two channels of at most 256 samples, the size of the blocks HostAudio plays.
    rig.chain->prepare (48000.0, 256, 2);
    for (int i = 0; i < 2; ++i)
    {
        juce::String error;
        auto slot = rig.chain->createSlot (fixtureDescription (fixtures::gainBundle), error);
        ASSERT_NE (slot, nullptr) << error;
        ASSERT_TRUE (rig.chain->insertSlot (std::move (slot)));
    }
    // The hand moves slot 0 while the set_params handler below writes to slot 1, so the two never
    // write the same parameter.
    auto* hand = rig.chain->instanceAt (0)->getParameters()[0];

    auto& d = rig.tools();
    d.setHandlerForTesting ("chain_edit", [] (ToolDispatcher& t, const juce::var& arguments) {
        double db = 0.0;
        ToolDispatcher::doubleArg (arguments, "output_gain_db", db);
        // The step is opened before the write, and a refusal returns with the gain untouched. No
        // slot uid is passed, as the output gain belongs to the chain.
        if (! t.beginStep ("output gain", {}))
            return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
        t.context().chain.setOutputGainDb ((float) db);
        return ToolDispatcher::ok (juce::var (new juce::DynamicObject()));
    });
    d.setHandlerForTesting ("set_params", [] (ToolDispatcher& t, const juce::var& arguments) {
        auto& chain = t.context().chain;
        const auto uid = chain.uidAt (1);
        // The step is tied to the uid of slot 1 rather than to its position.
        if (! t.beginStep ("set_params", { uid }))
            return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
        chain.instanceAt (1)->getParameters()[0]->setValue ((float) (double) arguments["v"]);
        // Asked again after the write, because setting a parameter runs plug-in code and the
        // answer should only report success if the slot still stands.
        if (! t.stepHolds ({ uid }))
            return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
        return ToolDispatcher::ok (json (R"({"slot": 1, "applied": ["Gain"]})"));
    });

    // Playing starts once both slots are in and the handlers are set, so the rounds below are what
    // overlaps with the audio.
    HostAudio host (*rig.chain);
    AudioThread& audio = host.thread;

    int writes = 0, notes = 0;
    for (int round = 0; round < 40; ++round)
    {
        // Even rounds send a gain from 0 to -6 dB, odd ones a value from 0.0 to 0.8: round 8 sends
        // -1 and round 17 sends 0.8.
        const auto answer = round % 2 == 0
                                ? rig.call ("chain_edit", "{\"output_gain_db\": " + juce::String (-(round % 7)) + "}")
                                : rig.call ("set_params", "{\"slot\": 1, \"params\": {\"Gain\": 1}, \"v\": 0." + juce::String (round % 9) + "}");
        ASSERT_TRUE (answer["ok"]) << juce::JSON::toString (answer);
        ++writes;
        if (round % 3 == 0)
        {
            // Some time passes between the tool's write and the hand edit, yet only a quarter of
            // the suppression time, so an edit may or may not be hidden. That is why notes are
            // counted as they come and not assumed.
            pumpMessages (ManualEdits::suppressionMs / 4);
            hand->beginChangeGesture();
            hand->setValueNotifyingHost ((float) (round % 10) / 10.0f);
            hand->endChangeGesture();
        }
        // The processor's timer: a hand edit the stamp did not hide is noted.
        if (rig.chain->manualEdits().touched.exchange (false))
        {
            d.noteManualEdit (rig.chain->manualEdits().lastUid.load());
            ++notes;
        }
        pumpMessages (3);
    }
    audio.stop();

    EXPECT_GT (audio.blocksRun(), 0);
    // The count starts at 1 and rises by one for a write or a note: 40 writes and 5 notes would
    // give 46.
    EXPECT_EQ (d.revision(), 1u + (juce::uint64) (writes + notes));
    EXPECT_FALSE (rig.undoStack->undoList().empty());
}

TEST (ToolDispatcherThreaded, TheChainToolsEditWhileAudioPlays)
{
    // Declared before the rig, so the folder and the variable are in place when the rig is built
    // and remain until it is gone.
    ScratchFolder presets;
    const ScopedEnv presetDir ("DORVEL_RACK_PRESET_DIR", presets.file().getFullPathName().toStdString());
    DispatcherRig rig;
    rig.formats.addFormat (new juce::VST3PluginFormat());
    rig.chain->prepare (48000.0, 256, 2);
    juce::StringArray ids;
    for (auto* bundle : { fixtures::gainBundle, fixtures::latencyBundle })
    {
        const auto d = fixtureDescription (bundle);
        rig.scanner->knownList().addType (d);
        // Written as JSON, the path arrives quoted and escaped and can be pasted into the argument
        // strings below.
        ids.add (juce::JSON::toString (d.fileOrIdentifier));
    }

    HostAudio host (*rig.chain);
    AudioThread& audio = host.thread;

    // The order matters. The three loads fill the slots that later calls address, and the preset
    // is saved before the move, the replacement and the unload, so loading it near the end brings
    // the three slots back. Overwrite is on because the second round saves under the same name.
    const juce::String calls[][2] {
        { "load_plugin", "{\"slot\": 0, \"plugin_id\": " + ids[0] + "}" },
        { "load_plugin", "{\"slot\": 1, \"plugin_id\": " + ids[1] + "}" },
        { "load_plugin", "{\"slot\": 2, \"plugin_id\": " + ids[0] + "}" },
        { "set_params", R"({"slot": 0, "params": {"Gain": -3, "Cutoff": "2.40 kHz"}})" },
        { "set_params", R"({"slot": 1, "params": {"Latency": 200}})" },
        { "chain_edit", R"({"output_gain_db": -2, "pan": 0.25, "bypass": {"slot": 2, "bypassed": true}})" },
        { "save_rack_preset", R"({"name": "Live", "overwrite": true})" },
        { "chain_edit", R"({"move": {"from": 2, "to": 0}})" },
        { "load_plugin", "{\"slot\": 1, \"plugin_id\": " + ids[0] + "}" },
        { "chain_edit", R"({"unload_slot": 0})" },
        { "chain_edit", R"({"rack_bypass": true})" },
        { "undo", "{}" },
        { "undo", "{}" },
        { "redo", "{}" },
        { "load_rack_preset", R"({"name": "Live"})" },
        { "chain_edit", R"({"rack_bypass": false})" },
        { "get_params", R"({"slot": 1})" },
        { "chain_state", "{}" },
    };
    // The second round meets a filled rack, so its loads land on occupied slots.
    for (int round = 0; round < 2; ++round)
    {
        for (const auto& c : calls)
        {
            const auto answer = rig.call (c[0], c[1]);
            ASSERT_TRUE (answer["ok"]) << c[0] << " " << c[1] << ": " << juce::JSON::toString (answer);
            pumpMessages (2);
        }
    }
    audio.stop();

    EXPECT_GT (audio.blocksRun(), 0);
    // Three slots and -2 dB are what the preset held when it was saved.
    EXPECT_EQ (rig.chain->numSlots(), 3);
    EXPECT_EQ (rig.chain->outputGainDb(), -2.0f);
}
}
