#include "tests/dispatch/DispatchTestSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/MessageThread.h"

#include <gtest/gtest.h>


// The test thread is the message thread, where the tools write and a plug-in
// window moves a parameter by hand; a second thread plays the host's audio
// thread through fixture VST3 bundles meanwhile.
namespace dorvel
{
using namespace dorvel::testing;

TEST (ToolDispatcherThreaded, WritesWhileAudioPlaysAndAParameterMovesByHand)
{
    DispatcherRig rig;
    rig.formats.addFormat (new juce::VST3PluginFormat());
    rig.chain->prepare (48000.0, 256, 2);
    for (int i = 0; i < 2; ++i)
    {
        juce::String error;
        auto slot = rig.chain->createSlot (fixtureDescription (fixtures::gainBundle), error);
        ASSERT_NE (slot, nullptr) << error;
        ASSERT_TRUE (rig.chain->insertSlot (std::move (slot)));
    }
    auto* hand = rig.chain->instanceAt (0)->getParameters()[0];

    auto& d = rig.tools();
    d.setHandlerForTesting ("chain_edit", [] (ToolDispatcher& t, const juce::var& arguments) {
        double db = 0.0;
        ToolDispatcher::doubleArg (arguments, "output_gain_db", db);
        if (! t.beginStep ("output gain", {}))
            return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
        t.context().chain.setOutputGainDb ((float) db);
        return ToolDispatcher::ok (juce::var (new juce::DynamicObject()));
    });
    d.setHandlerForTesting ("set_params", [] (ToolDispatcher& t, const juce::var& arguments) {
        auto& chain = t.context().chain;
        const auto uid = chain.uidAt (1);
        if (! t.beginStep ("set_params", { uid }))
            return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
        chain.instanceAt (1)->getParameters()[0]->setValue ((float) (double) arguments["v"]);
        if (! t.stepHolds ({ uid }))
            return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
        return ToolDispatcher::ok (json (R"({"slot": 1, "applied": ["Gain"]})"));
    });

    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    AudioThread audio ([&] {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.25f, 256);
        rig.chain->process (block, midi);
    }, 1);

    int writes = 0, notes = 0;
    for (int round = 0; round < 40; ++round)
    {
        const auto answer = round % 2 == 0
                                ? rig.call ("chain_edit", "{\"output_gain_db\": " + juce::String (-(round % 7)) + "}")
                                : rig.call ("set_params", "{\"slot\": 1, \"params\": {\"Gain\": 1}, \"v\": 0." + juce::String (round % 9) + "}");
        ASSERT_TRUE (answer["ok"]) << juce::JSON::toString (answer);
        ++writes;
        if (round % 3 == 0)
        {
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
    EXPECT_EQ (d.revision, 1u + (juce::uint64) (writes + notes));
    EXPECT_FALSE (rig.undoStack->undoList().empty());
}
}
