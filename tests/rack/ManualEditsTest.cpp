/*
 * Drives a rack chain of scripted plug-ins with a hand-moved clock and checks two things: what the
 * chain records when a plug-in reports a change made by hand, and when it runs a silent block to
 * hand over parameter changes. The edit tests go through EditRig: the plug-in reports, the chain
 * writes the atomics of its ManualEdits, and the test reads them back. The delivery tests build a
 * ChainRig directly and read the block the plug-in received, the process counts and the slot's
 * prepared generation. The results depend on the order of clock steps, suppress calls and reports,
 * so a step moved within a test changes what it proves.
 */
#include "tests/rack/ChainTestSupport.h"

namespace dorvel::testing
{
namespace
{
    // A chain with one slot of a plug-in with an ordinary, a non-automatable
    // parameter and two programs, under the given format.
    struct EditRig
    {
        // The script has to be registered before the slot is added, since the slot is created from
        // the registered handle. The clock starts at 10000 and ends here at 15000, which is the
        // time the tests count on from.
        explicit EditRig (const juce::String& format)
        {
            auto script = scripts::gain().named ("Knobs");
            script.params = { ParamScript::linear ("Drive"), ParamScript::linear ("Quality").notAutomatable() };
            script.programs = { { "One", {} }, { "Two", {} } };
            knobs = registerScript (script);
            uid = rig.add (knobs, format);
            plugin = rig.plugin (0);
            time.advance (5000); // well past the stamp of the creation
        }

        ManualEdits& record() { return rig.chain->manualEdits(); }

        // Declared before the rig so that the manual clock is in force while the chain is built
        // and is still there when the chain is torn down; members are built in this order and
        // destroyed in reverse.
        ScopedManualClock time { 10000 };
        ScriptHandle knobs;
        ChainRig rig;
        juce::uint64 uid = 0;
        // A plain pointer into the chain's slot, not an owner. After an unload it holds good just
        // as long as a SlotUse keeps the retired instance alive.
        ScriptedPlugin* plugin = nullptr;
    };
}

TEST (ManualEdits, ValueReportsInsideTheSuppressionWindowAreIgnored)
{
    EditRig r ("AudioUnit");
    auto& record = r.record();

    record.suppress();
    // The stamp was made at 15000, so this report comes at 16000. Exactly 1000 ms later still lies
    // inside the window.
    r.time.advance (1000);
    r.plugin->editByHand (0, 0.2f, false);
    EXPECT_EQ (record.changedAtMs.load(), 0u);
    EXPECT_EQ (record.lastUid.load(), 0u);

    // One millisecond more, at 16001, is outside, and the record takes that counter value as the
    // time of the change.
    r.time.advance (1);
    r.plugin->editByHand (0, 0.3f, false);
    EXPECT_EQ (record.changedAtMs.load(), 16001u);
    EXPECT_EQ (record.lastUid.load(), r.uid);

    // The stamp clears the change, and the slot too unless a gesture's end waits.
    record.suppress();
    EXPECT_EQ (record.changedAtMs.load(), 0u);
    EXPECT_EQ (record.lastUid.load(), 0u);
}

TEST (ManualEdits, AChangeAtCounterZeroIsStoredAsOne)
{
    EditRig r ("AudioUnit");
    // A changedAtMs of 0 means that no change is recorded, so a change at counter 0 has to be
    // stored as 1 or it would be lost.
    r.time.setCounter (0);
    r.plugin->editByHand (0, 0.9f, false);
    EXPECT_EQ (r.record().changedAtMs.load(), 1u);
}

TEST (ManualEdits, GestureEndsCountEvenInsideTheWindow)
{
    EditRig r ("AudioUnit");
    auto& record = r.record();
    record.suppress();

    // The last argument wraps the edit in a begin and an end of a gesture. Inside the window the
    // end still sets touched and the slot, while changedAtMs stays 0 because the value report
    // itself is suppressed.
    r.plugin->editByHand (0, 0.4f, true);
    EXPECT_TRUE (record.touched.load());
    EXPECT_EQ (record.lastUid.load(), r.uid);
    EXPECT_EQ (record.gestures.load(), 0);
    EXPECT_EQ (record.changedAtMs.load(), 0u);

    // The stamp keeps the slot while a gesture's end waits to be read.
    record.suppress();
    EXPECT_EQ (record.lastUid.load(), r.uid);

    // Two ends after one begin leave no gesture open, never -1.
    auto* p = r.plugin->getParameters()[0];
    p->beginChangeGesture();
    EXPECT_EQ (record.gestures.load(), 1);
    p->endChangeGesture();
    p->endChangeGesture();
    EXPECT_EQ (record.gestures.load(), 0);
}

TEST (ManualEdits, EachFormatIsJudgedByWhatItReports)
{
    struct Case
    {
        const char* format;
        bool plainValueCounts;  // before any gesture
        // Whether a change of program is taken as an edit made by hand.
        bool programCounts;
    };
    for (auto c : { Case { "AudioUnit", true, true }, Case { "VST3", false, false } })
    {
        EditRig r (c.format);
        auto& record = r.record();

        r.plugin->editByHand (0, 0.6f, false);
        EXPECT_EQ (record.changedAtMs.load() != 0, c.plainValueCounts) << c.format;
        // Cleared by hand after a check so that the next one sees the effect of its own report and
        // not a leftover time.
        record.changedAtMs = 0;

        r.plugin->editByHand (1, 0.6f, false); // not automatable
        EXPECT_EQ (record.changedAtMs.load(), 0u) << c.format;

        r.plugin->setCurrentProgram (1);
        EXPECT_EQ (record.changedAtMs.load() != 0, c.programCounts) << c.format;
        record.changedAtMs = 0;

        r.plugin->reportStateChange(); // state beyond the parameters counts for both
        EXPECT_NE (record.changedAtMs.load(), 0u) << c.format;
        record.changedAtMs = 0;

        // After the first gesture, plain value reports no longer count.
        r.plugin->editByHand (0, 0.1f, true);
        // Clearing touched marks the gesture as read but does not make plain reports count again,
        // not even for the Audio Unit, where they counted at the start of this loop. That a
        // gesture has been seen is remembered apart from this flag.
        record.touched = false;
        r.plugin->editByHand (0, 0.7f, false);
        EXPECT_EQ (record.changedAtMs.load(), 0u) << c.format;
    }
}

TEST (ManualEdits, ARemovedSlotStopsListening)
{
    EditRig r ("AudioUnit");
    auto* instance = r.rig.chain->instanceAt (0);
    EXPECT_EQ (instance->getParameters().size(), 2);
    {
        // Holds the retired instance alive past the unload. Without it the edit two lines down
        // could reach a destroyed plug-in; once this scope ends, the destroyed count below is 1.
        const RackChain::SlotUse use (*r.rig.chain);
        r.rig.chain->unloadPlugin (0);
        r.plugin->editByHand (0, 0.8f, false); // retired but alive: still reports
        EXPECT_EQ (r.record().lastUid.load(), r.uid);
    }
    EXPECT_EQ (r.knobs->counts().destroyed, 1);
}

//==============================================================================
TEST (ParameterDelivery, OneShortSilentBlockReachesAQuietVst3Slot)
{
    auto gain = registerScript (scripts::gain());
    ScopedManualClock time (100000);
    ChainRig rig;
    auto& chain = *rig.chain;
    const auto vst3 = rig.add (gain, "VST3");
    const auto au = rig.add (gain, "AudioUnit");
    const auto generation = chain.currentGeneration();

    // No host block has been stamped yet, so the slot counts as quiet at once. The block is 32
    // samples long, or the prepared block size where that is smaller, as the 16 at the end shows.
    EXPECT_TRUE (chain.deliverParameterChanges (vst3, 250));
    EXPECT_EQ (rig.plugin (0)->counts().processCalls, 1);
    EXPECT_EQ (gain->lastBlock().samples, 32);
    EXPECT_EQ (gain->lastBlock().channels, 2);
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), generation); // given back

    // An Audio Unit slot, uid 0 and an unknown uid are each refused, and the refusal runs no
    // plug-in.
    EXPECT_FALSE (chain.deliverParameterChanges (au, 250));
    EXPECT_FALSE (chain.deliverParameterChanges (0, 250));
    EXPECT_FALSE (chain.deliverParameterChanges (999, 250));
    EXPECT_EQ (rig.plugin (1)->counts().processCalls, 0);

    // The host ran a block within the quiet time.
    chain.stampBlockStart (clock::millisecondCounter());
    // 249 ms after the block start is too early; at exactly 250 ms the quiet time is over.
    time.advance (249);
    EXPECT_FALSE (chain.deliverParameterChanges (vst3, 250));
    time.advance (1);
    EXPECT_TRUE (chain.deliverParameterChanges (vst3, 250));
    EXPECT_EQ (rig.plugin (0)->counts().processCalls, 2);

    // A smaller prepared block gives a smaller block.
    chain.prepare (48000.0, 16, 2);
    EXPECT_TRUE (chain.deliverParameterChanges (vst3, 250));
    EXPECT_EQ (gain->lastBlock().samples, 16);
}

TEST (ParameterDelivery, OnlyAnInstancePreparedForTheSettingsNowInForceIsRun)
{
    auto gain = registerScript (scripts::gain());
    ScopedManualClock time (100000);
    ChainRig rig;
    auto& chain = *rig.chain;
    const auto uid = rig.add (gain);
    auto* plugin = rig.plugin (0);

    // Release sets the slot's prepared generation to 0, which matches no generation in force, so
    // the delivery has nothing it may run.
    chain.release(); // released: must not be run
    EXPECT_FALSE (chain.deliverParameterChanges (uid, 250));
    EXPECT_EQ (plugin->counts().processCalls, 0);
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), 0u);

    chain.prepare (44100.0, 512, 2);
    juce::AudioProcessor::BusesLayout wide;
    wide.inputBuses.add (juce::AudioChannelSet::discreteChannels (40));
    wide.outputBuses.add (juce::AudioChannelSet::discreteChannels (40));
    plugin->forceBusesLayout (wide);
    // Prepared a second time so that the chain meets the forced 40-channel layout; the first
    // prepare ran before it was in place.
    chain.prepare (44100.0, 512, 2); // the slot now passes dry
    ASSERT_TRUE (rig.slot (0)->passesDry.load());
    EXPECT_FALSE (chain.deliverParameterChanges (uid, 250));
    EXPECT_EQ (plugin->counts().processCalls, 0);
}

TEST (ParameterDelivery, TheBlockIsAsWideAsTheSlotAndAThrowIsLogged)
{
    // Two inputs and six outputs that the plug-in won't give up, so a block of the usual two
    // channels would be too narrow for its outputs.
    auto sixOut = registerScript (scripts::gain().named ("Six").withBuses (2, 6).withLayoutRule (layouts::onlyInitial()));
    CapturingLogger log;
    ScopedManualClock time (100000);
    ChainRig rig;
    auto& chain = *rig.chain;
    const auto uid = rig.add (sixOut);
    EXPECT_TRUE (chain.deliverParameterChanges (uid, 250));
    EXPECT_EQ (sixOut->lastBlock().channels, 6);

    // The clock has not moved since the first delivery, yet the next one still reaches the plug-in
    // and its throw: a delivery does not itself start a new quiet time.
    sixOut->throwAt (Stage::process, Throw::nonStd, 1);
    EXPECT_FALSE (chain.deliverParameterChanges (uid, 250));
    EXPECT_EQ (log.countContaining ("[RackChain] Six threw while it was handed a parameter change"), 1);
    // The generation is given back after a throw too; otherwise the slot would look unprepared
    // from then on.
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), chain.currentGeneration());
}
}
