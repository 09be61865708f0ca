/*
 * Checks how a chain changes while it runs: slots are created, added, replaced, reordered and
 * removed, and instances already in place are altered. Tests register a scripted plug-in, drive a
 * chain through a ChainRig and compare what it returns and holds with the counts the script keeps.
 * Those counts add up over all instances of a script, so later expectations in a test build on its
 * earlier steps. Scripts can be told to refuse or throw at a chosen stage, which is how the
 * failure paths are reached.
 */
#include "tests/rack/ChainTestSupport.h"
#include "tests/support/JsonSupport.h"

#include <thread>

namespace dorvel::testing
{
namespace
{
    // One bus each way with the same width, so a slot's main and total channel counts come out
    // equal: square (32) reads as main 32 in / 32 out, total 32 in / 32 out.
    juce::AudioProcessor::BusesLayout square (int channels)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (channels));
        layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (channels));
        return layout;
    }
}

//==============================================================================
TEST (RackChainEdits, CreationFailuresLeaveNothingAndCloseTheLoad)
{
    auto gain = registerScript (scripts::gain());
    auto noLayout = registerScript (scripts::noLayout());

    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        const ScriptHandle* script;
        juce::String expected;
        bool instanceCame = true; // a throw out of the creation leaves nothing to note as loaded
    };
    // Each row breaks the load at a different point. An empty refusal ends up as a fixed text, a
    // std exception has its own text appended, and any other throw has none to append. In the last
    // row nothing throws: the check of the finished layout turns the plug-in away.
    const std::vector<Case> cases {
        { "format message", [&] { gain->refuseCreation ("cannot open the bundle"); }, &gain, "cannot open the bundle" },
        { "no message", [&] { gain->refuseCreation (""); }, &gain, "failed to create instance" },
        { "std throw at creation", [&] { gain->throwAt (Stage::create); }, &gain,
          "plugin threw while loading: " + scriptedFailureText (Stage::create), false },
        { "other throw at creation", [&] { gain->throwAt (Stage::create, Throw::nonStd); }, &gain,
          "plugin threw while loading", false },
        { "throw while prepared", [&] { gain->throwAt (Stage::prepare); }, &gain,
          "plugin threw while loading: " + scriptedFailureText (Stage::prepare) },
        { "no main input", [] {}, &noLayout,
          "plugin cannot be configured for 2-channel audio (ended up with main 0 in / 2 out, total 0 in / 2 out)" },
    };

    for (auto& c : cases)
    {
        ChainRig rig;
        RecordingLoadRecorder pedal;
        rig.chain->setLoadRecorder (&pedal);
        c.arrange();

        juce::String error;
        auto slot = rig.chain->createSlot (c.script->description(), error);
        EXPECT_EQ (slot, nullptr) << c.what;
        EXPECT_EQ (error, c.expected) << c.what;
        const auto counts = (*c.script)->counts();
        EXPECT_EQ (counts.created, counts.destroyed) << c.what;
        // Whatever went wrong, a load that was opened must be closed by its setup event. Index 1
        // is the loaded event, so without an instance only the loading and setup entries remain.
        juce::StringArray expected { "loading " + c.script->description().name, "loaded token1", "setup token1" };
        if (! c.instanceCame)
            expected.remove (1);
        EXPECT_EQ (pedal.events, expected) << c.what;

        // The scripts are shared by all rows. Left standing, a throw at creation would hit the
        // next row first and hide the failure that row is about.
        gain->clearThrows();
        gain->allowCreation();
    }
}

TEST (RackChainEdits, TheLoadReportedIsTheOneItsTokenNames)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    RecordingLoadRecorder pedal;
    rig.chain->setLoadRecorder (&pedal);

    rig.add (gain);
    rig.add (gain);
    EXPECT_EQ (pedal.events, (juce::StringArray { "loading Gain", "loaded token1", "setup token1", "loading Gain",
                                                  "loaded token2", "setup token2" }));

    // A marker that could not be written gives no token, and nothing follows it.
    pedal.events.clear();
    pedal.failMarker = true;
    rig.add (gain);
    EXPECT_EQ (pedal.events, (juce::StringArray { "loading Gain" }));
    // Losing the marker costs only the record: the plug-in still loads and becomes the third slot.
    EXPECT_EQ (rig.chain->numSlots(), 3);
}

TEST (RackChainEdits, SlotsAreCreatedOnTheMessageThreadOnly)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    RecordingLoadRecorder pedal;
    rig.chain->setLoadRecorder (&pedal);

    juce::String error;
    // Starts as true, so the check below holds only if the thread really wrote its result. The
    // join has to come before the reads, because the thread writes created and error by reference.
    bool created = true;
    std::thread host ([&] { created = rig.chain->createSlot (gain.description(), error) != nullptr; });
    host.join();
    EXPECT_FALSE (created);
    EXPECT_EQ (error, "plugins are loaded on the message thread only");
    EXPECT_TRUE (pedal.events.isEmpty());
    EXPECT_EQ (gain->counts().created, 0);
}

TEST (RackChainEdits, CreationAppliesStateAndExactValues)
{
    auto kinds = registerScript (scripts::manyKinds());
    ChainRig rig;
    auto& chain = *rig.chain;
    CapturingLogger log;

    // Exact values alone are set as "#<index>" keys with normalised values,
    // each on its own: an index beyond the range of int names no parameter
    // (it must not wrap round to #2) and a value that is no number is dropped.
    juce::String error;
    // 4294967298 is 2^32 + 2: cut to 32 bits it would become 2, and its 0.7 could land on the
    // parameter meant to get 0.25. Parameter 3 gets no usable number and keeps its scripted
    // default.
    auto slot = chain.createSlot (kinds.description(), {},
                                  jsonObject ({ { "#2", "norm:0.2500000" },
                                                 { "#4294967298", "norm:0.7" },
                                                 { "#3", "norm:nan" },
                                                 { "#9", "norm:0.9" } }),
                                  error);
    ASSERT_NE (slot, nullptr) << error;
    const auto& made = slot->instance->getParameters();
    EXPECT_NEAR (made[2]->getValue(), 0.25f, 1e-6f);
    EXPECT_EQ (made[3]->getValue(), kinds->script().params[3].defaultValue);
    // Nothing is refused beforehand for being a meter; only the plug-in can refuse.
    EXPECT_NEAR (made[9]->getValue(), 0.9f, 1e-6f);
    EXPECT_EQ (log.countContaining ("set again"), 0);

    // A state block, then the exact values over it: the one the state left
    // elsewhere is set again and logged; a NaN is never handed over.
    made[0]->setValue (0.75f);
    made[2]->setValue (0.5f);
    juce::MemoryBlock state;
    slot->instance->getStateInformation (state);
    // The state holds 0.75 for #0 and 0.5 for #2. The saved 0.75 agrees and is not counted; 0.1
    // against 0.5 does not, so #2 is the one parameter set again and logged. For #1 the value from
    // the state stands.
    auto restored = chain.createSlot (kinds.description(), state,
                                      jsonObject ({ { "#0", "norm:0.7500000" }, { "#2", "norm:0.1" }, { "#1", "norm:nan" } }),
                                      error);
    ASSERT_NE (restored, nullptr) << error;
    EXPECT_NEAR (restored->instance->getParameters()[0]->getValue(), 0.75f, 1e-6f);
    EXPECT_NEAR (restored->instance->getParameters()[1]->getValue(), made[1]->getValue(), 1e-6f);
    EXPECT_NEAR (restored->instance->getParameters()[2]->getValue(), 0.1f, 1e-6f);
    EXPECT_EQ (ScriptedPlugin::from (restored->instance.get())->counts().stateSets, 1);
    EXPECT_EQ (log.countContaining ("[Sonivane] Many Kinds: its state left 1 parameter unlike the rack saved them; set again: Mix"), 1);

    // A throw while the state is set is a failed load.
    kinds->throwAt (Stage::setState);
    EXPECT_EQ (chain.createSlot (kinds.description(), state, {}, error), nullptr);
    EXPECT_EQ (error, "plugin threw while loading: " + scriptedFailureText (Stage::setState));
}

TEST (RackChainEdits, ASlotKeepsTheValueStringsOfItsAudioUnit)
{
    // "Drive" starts out held at 12 of 0..24 by the unit while its host side reads 0.25.
    auto script = scripts::gain().named ("Strings");
    script.params = { ParamScript::lowMidHigh ("Mode"),
                      ParamScript::linear ("Drive", 0.25f).withAuRange (0.0f, 24.0f).withAuDriftAtStart (12.0f) };
    auto strings = registerScript (script);
    ChainRig rig;
    auto& chain = *rig.chain;

    // An Audio Unit's table is read once when it is made; a fresh unit whose
    // held values drifted from its host side has its state saved and handed back.
    rig.add (strings, "AudioUnit");
    auto* table = chain.valueStringsAt (0);
    ASSERT_NE (table, nullptr);
    EXPECT_TRUE (table->valid);
    ASSERT_NE (AuValueStrings::namesFor (table, 0), nullptr);
    EXPECT_EQ (*AuValueStrings::namesFor (table, 0), (juce::StringArray { "Low", "Mid", "High" }));
    // 12 of 0..24 is 0.5 normalised, so after the round trip the host side reads 0.5 and no longer
    // 0.25. The single state read and state set counted below are that round trip, made by the
    // chain during creation.
    EXPECT_NEAR (chain.instanceAt (0)->getParameters()[1]->getValue(), 0.5f, 1e-6f);
    EXPECT_EQ (strings->counts().stateGets, 1);
    EXPECT_EQ (strings->counts().stateSets, 1);

    // With a state to restore there is nothing to bring in line.
    juce::MemoryBlock state;
    chain.instanceAt (0)->getStateInformation (state);
    // Taken after the test's own getStateInformation(), which would otherwise look like a read by
    // the chain.
    const auto before = strings->counts();
    juce::String error;
    auto fromState = chain.createSlot (strings.description ("AudioUnit"), state, {}, error);
    ASSERT_NE (fromState, nullptr) << error;
    EXPECT_EQ (strings->counts().stateGets, before.stateGets);
    EXPECT_EQ (strings->counts().stateSets, before.stateSets + 1);

    // A VST3 slot's table is invalid and its values are left alone; a
    // placeholder and an index out of range have none.
    rig.add (strings, "VST3");
    ASSERT_NE (chain.valueStringsAt (1), nullptr);
    EXPECT_FALSE (chain.valueStringsAt (1)->valid);
    EXPECT_EQ (AuValueStrings::namesFor (chain.valueStringsAt (1), 0), nullptr);
    EXPECT_NEAR (chain.instanceAt (1)->getParameters()[1]->getValue(), 0.25f, 1e-6f);
    EXPECT_EQ (strings->counts().stateSets, before.stateSets + 1);

    juce::PluginDescription gone;
    gone.name = "Gone";
    // This lands at index 2, since fromState was never inserted, and 3 is the first index past the
    // end. Callers must be ready for both a null table, as here, and the invalid one a VST3 slot
    // gives.
    chain.insertSlot (chain.placeholderSlot (gone, {}, "held", false));
    EXPECT_EQ (chain.valueStringsAt (2), nullptr);
    EXPECT_EQ (chain.valueStringsAt (3), nullptr);
    EXPECT_EQ (chain.valueStringsAt (-1), nullptr);
}

// Setting a state can make a plug-in change its own buses, so the chain has to check the layout
// again afterwards. 31 and 32 sit on either side of the limit. An empty error in a row also marks
// it as a load that should succeed.
TEST (RackChainEdits, AStateThatChangesTheLayoutIsFollowedOrRefused)
{
    struct Case
    {
        int channels;
        juce::String error;
    };
    for (auto c : { Case { 4, "" }, Case { 31, "" },
                    Case { 32, "plugin needs 32 channels to render, more than the 31 this rack hosts "
                               "(main 32 in / 32 out, total 32 in / 32 out)" } })
    {
        auto script = scripts::gain().named ("Shifty").withRawState (juce::MemoryBlock ("raw", 3));
        // The buses change inside the state call, when the slot has already been prepared once.
        // That is why an accepted load counts two prepares.
        script.onSetState = [c] (ScriptedPlugin& p, const juce::MemoryBlock&) { p.forceBusesLayout (square (c.channels)); };
        auto shifty = registerScript (script);
        ChainRig rig;

        juce::String error;
        auto slot = rig.chain->createSlot (shifty.description(), juce::MemoryBlock ("state", 5), {}, error);
        EXPECT_EQ (error, c.error) << c.channels;
        if (c.error.isEmpty())
        {
            ASSERT_NE (slot, nullptr);
            EXPECT_EQ (slot->channels, (SlotChannels { c.channels, c.channels, c.channels, c.channels }));
            EXPECT_EQ (shifty->counts().prepares, 2); // prepared again for the new buses
        }
        else
        {
            EXPECT_EQ (slot, nullptr);
            EXPECT_EQ (shifty->counts().stateSets, 1); // refused after the state was loaded
            EXPECT_EQ (shifty->counts().destroyed, 1);
        }
    }
}

// Creation opens a window of 1000 ms in which parameter changes do not count as edits by hand:
// here from 50000 to 51000 on the manual clock. It also clears the time of the last change.
TEST (RackChainEdits, CreationStampsTheHandEditRecordAndListens)
{
    auto gain = registerScript (scripts::gain());
    ScopedManualClock time (50000);
    ChainRig rig;
    auto& edits = rig.chain->manualEdits();
    edits.touched = true;
    edits.lastUid = 77;
    edits.changedAtMs = 123;

    rig.add (gain, "AudioUnit");
    EXPECT_TRUE (edits.suppressed.load());
    EXPECT_EQ (edits.suppressUntilMs.load(), 51000u);
    EXPECT_EQ (edits.changedAtMs.load(), 0u);
    EXPECT_EQ (edits.lastUid.load(), 77u); // kept while a gesture's end waits to be read

    time.advance (1001);
    // The clock now reads 51001, just past the window, so this edit counts. It is made on the
    // plug-in itself and reaches the record only because creation attached a listener.
    rig.plugin (0)->editByHand (0, 0.3f, false);
    EXPECT_EQ (edits.lastUid.load(), rig.chain->uidAt (0));
    EXPECT_EQ (edits.changedAtMs.load(), 51001u);
}

//==============================================================================
TEST (RackChainEdits, InsertAppendsUpToSixteenAndReplacesInPlace)
{
    // insertSlot() takes ownership either way, and a slot it turns away is destroyed. The
    // destroyed count follows this: one for the seventeenth slot, one for the unknown uid, one for
    // the slot replaced. Replacing works in a full chain because the number of slots stays at 16.
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    for (int i = 0; i < 16; ++i)
        rig.add (gain);
    ASSERT_EQ (chain.numSlots(), 16);
    const auto before = chain.uids();

    EXPECT_FALSE (chain.insertSlot (nullptr));
    EXPECT_FALSE (chain.insertSlot (rig.create (gain)));
    EXPECT_EQ (chain.uids(), before);
    EXPECT_EQ (gain->counts().destroyed, 1); // the slot that did not get in

    EXPECT_FALSE (chain.insertSlot (rig.create (gain), 9999)); // a uid that is gone
    EXPECT_EQ (gain->counts().destroyed, 2);

    auto replacement = rig.create (gain);
    const auto newUid = replacement->uid;
    const auto oldUid = chain.uidAt (5);
    EXPECT_TRUE (chain.insertSlot (std::move (replacement), oldUid));
    EXPECT_EQ (chain.numSlots(), 16);
    EXPECT_EQ (chain.uidAt (5), newUid);
    EXPECT_EQ (chain.indexOf (oldUid), -1);
    EXPECT_EQ (gain->counts().destroyed, 3);
}

TEST (RackChainEdits, ReplaceAllKeepsTheFirstSixteen)
{
    auto gain = registerScript (scripts::gain());
    std::vector<juce::AudioPluginInstance*> retiring; // outlives the chain, whose hook writes it
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    const auto oldUid = chain.uidAt (0);

    std::vector<std::unique_ptr<RackChain::Slot>> next;
    std::vector<juce::uint64> made;
    // The null goes in at index 4 and makes 19 entries, so index 17 holds the 17th live slot and
    // index 18 the 18th. made lists live slots alone, and its first 16 must survive: the null may
    // not use up a place.
    for (int i = 0; i < 18; ++i)
    {
        next.push_back (rig.create (gain));
        made.push_back (next.back()->uid);
        if (i == 3)
            next.push_back (nullptr);
    }

    chain.setOnInstanceRetiring ([&] (juce::AudioPluginInstance& i) { retiring.push_back (&i); });
    // Read before the move empties next. These pointers are only compared later, never followed,
    // because the instances are destroyed by then.
    const auto instance17 = next[17]->instance.get();
    const auto instance18 = next[18]->instance.get();
    chain.replaceAll (std::move (next));

    EXPECT_EQ (chain.uids(), std::vector<juce::uint64> (made.begin(), made.begin() + 16));
    ASSERT_EQ (retiring.size(), 3u);
    EXPECT_EQ (retiring[0], instance18); // the cut slots, last first
    EXPECT_EQ (retiring[1], instance17);
    EXPECT_EQ (chain.indexOf (oldUid), -1);
    EXPECT_EQ (gain->counts().destroyed, 3);
    chain.setOnInstanceRetiring ({});
}

// An entry of the wanted order either names a live slot by uid or, with uid 0, carries a new slot.
// Live slots that no entry names are removed.
TEST (RackChainEdits, RearrangeReachesTheWantedOrderOrChangesNothing)
{
    auto gain = registerScript (scripts::gain());
    int retiredCount = 0;
    ChainRig rig;
    auto& chain = *rig.chain;
    const auto a = rig.add (gain), b = rig.add (gain), c = rig.add (gain);
    auto* instanceC = chain.instanceAt (2);

    auto wanted = [] (std::initializer_list<juce::uint64> uids) {
        std::vector<RackChain::NextSlot> out;
        for (auto uid : uids)
            out.push_back ({ uid, nullptr });
        return out;
    };

    // Reorder, bring a new slot, drop one, name one twice.
    auto order = wanted ({ c, a });
    auto fresh = rig.create (gain);
    const auto d = fresh->uid;
    // The order becomes c, new, a, c. The second c is dropped without failing the call, which
    // leaves c, d, a, and b is destroyed because nothing names it.
    order.insert (order.begin() + 1, RackChain::NextSlot { 0, std::move (fresh) });
    order.push_back ({ c, nullptr });
    chain.rearrange (std::move (order));
    EXPECT_EQ (chain.uids(), (std::vector<juce::uint64> { c, d, a }));
    EXPECT_EQ (chain.instanceAt (0), instanceC); // kept its running instance
    EXPECT_EQ (gain->counts().destroyed, 1);     // b

    // A uid that an edit removed meanwhile: nothing changes, the new slot goes.
    order = wanted ({ a, b });
    // b is gone, so this order cannot be met. All entries have to be checked before the first
    // change, or c and d would already be lost. The new slot was handed over with the order and is
    // destroyed with it.
    order.push_back ({ 0, rig.create (gain) });
    const auto createdBefore = gain->counts().created;
    chain.rearrange (std::move (order));
    EXPECT_EQ (chain.uids(), (std::vector<juce::uint64> { c, d, a }));
    EXPECT_EQ (gain->counts().destroyed, 2);
    EXPECT_EQ (gain->counts().created, createdBefore);

    // More than sixteen entries are cut to sixteen.
    order.clear();
    for (int i = 0; i < 18; ++i)
        order.push_back ({ 0, rig.create (gain) });
    chain.rearrange (std::move (order));
    EXPECT_EQ (chain.numSlots(), 16);

    // An empty order removes and retires everything.
    chain.setOnInstanceRetiring ([&] (juce::AudioPluginInstance&) { ++retiredCount; });
    // With no entries there is no uid that could be missing, so this counts as a valid order and
    // not as a refused one.
    chain.rearrange ({});
    EXPECT_EQ (chain.numSlots(), 0);
    EXPECT_EQ (retiredCount, 16);
    chain.setOnInstanceRetiring ({});
}

TEST (RackChainEdits, MoveUnloadAndLabels)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    for (int i = 0; i < 4; ++i)
        rig.add (gain);
    const auto start = chain.uids();

    // The rows share one chain and build on each other: 0 to 3 takes the first slot to the end and
    // 3 to 0 brings it back. With four slots, index 4 is already out of range.
    struct Move
    {
        int from, to;
        bool ok;
        std::vector<juce::uint64> after;
    };
    for (auto m : { Move { 0, 4, false, start }, Move { -1, 0, false, start },
                    Move { 0, 3, true, { start[1], start[2], start[3], start[0] } },
                    Move { 3, 0, true, start }, Move { 2, 2, true, start } })
    {
        EXPECT_EQ (chain.moveSlot (m.from, m.to), m.ok) << m.from << "->" << m.to;
        EXPECT_EQ (chain.uids(), m.after) << m.from << "->" << m.to;
    }

    chain.unloadPlugin (4);
    chain.unloadPlugin (-1);
    chain.setPresetName (9, "x");
    chain.setBypassed (9, true);
    EXPECT_EQ (chain.uids(), start);

    // Set first to show that a new name clears the edited mark. Code that restores both must
    // therefore set the name before the mark.
    chain.setPresetEdited (1, true);
    chain.setPresetName (1, "Bright");
    EXPECT_EQ (chain.slots()[1].presetName, "Bright");
    EXPECT_FALSE (chain.slots()[1].presetEdited);
    chain.setPresetEdited (1, true);
    EXPECT_TRUE (chain.slots()[1].presetEdited);

    chain.unloadPlugin (1);
    EXPECT_EQ (chain.uids(), (std::vector<juce::uint64> { start[0], start[2], start[3] }));
}

//==============================================================================
TEST (RackChainEdits, ChangeLiveInstanceTakesOnlyVst3SlotsOutOfTheAudioPath)
{
    // A slot with preparedGeneration 0 is out of the audio path; one that carries the chain's
    // current generation is in it. The first two changes read the value while they run: 0 for the
    // VST3 slot, the full generation for the Audio Unit.
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    const auto vst3 = rig.add (gain, "VST3");
    const auto au = rig.add (gain, "AudioUnit");
    const auto generation = chain.currentGeneration();

    juce::uint64 seen = 99;
    EXPECT_EQ (chain.changeLiveInstance (vst3, [&] { seen = rig.slot (0)->preparedGeneration.load(); }), "");
    EXPECT_EQ (seen, 0u);
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), generation);

    EXPECT_EQ (chain.changeLiveInstance (au, [&] { seen = rig.slot (1)->preparedGeneration.load(); }), "");
    EXPECT_EQ (seen, generation);

    // A throwing change reaches the caller after the slot got its preparation back.
    EXPECT_THROW (chain.changeLiveInstance (vst3, [] { throw std::runtime_error ("bad preset"); }), std::runtime_error);
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), generation);

    // A uid that is gone: the change still runs.
    bool ran = false;
    // The uid only says which slot to take out of the audio path. With none to take out, the
    // change runs as it is and reports no error.
    EXPECT_EQ (chain.changeLiveInstance (4242, [&] { ran = true; }), "");
    EXPECT_TRUE (ran);
}

TEST (RackChainEdits, ChangeLiveInstanceFollowsANewLayout)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    const auto uid = rig.add (gain);
    auto* plugin = rig.plugin (0);
    const auto preparesBefore = gain->counts().prepares;

    EXPECT_EQ (chain.changeLiveInstance (uid, [&] { plugin->forceBusesLayout (square (1)); }), "");
    EXPECT_EQ (rig.slot (0)->channels, (SlotChannels { 1, 1, 1, 1 }));
    EXPECT_EQ (gain->counts().prepares, preparesBefore + 1);
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), chain.currentGeneration());

    // createSlot() answers 32 channels by giving no slot. Here the slot is already in the chain
    // and stays, so the reason comes back both as the return value and as the slot's status.
    const auto refused = chain.changeLiveInstance (uid, [&] { plugin->forceBusesLayout (square (32)); });
    EXPECT_EQ (refused, "passes audio through dry: plugin needs 32 channels to render, more than the 31 this rack "
                        "hosts (main 32 in / 32 out, total 32 in / 32 out)");
    EXPECT_TRUE (rig.slot (0)->passesDry.load());
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), 0u); // not given back: it must pass dry
    EXPECT_EQ (chain.slots()[0].status, refused);

    // Back to stereo: usable again.
    EXPECT_EQ (chain.changeLiveInstance (uid, [&] { plugin->forceBusesLayout (square (2)); }), "");
    // A refusal is not final: the layout is checked after each change, and one that fits clears
    // the dry flag and the status and gives the generation back.
    EXPECT_FALSE (rig.slot (0)->passesDry.load());
    EXPECT_EQ (chain.slots()[0].status, "");
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), chain.currentGeneration());
}
}
