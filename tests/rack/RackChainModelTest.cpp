/*
 * Checks the chain's own bookkeeping: how uids are given out, what the slot copies show, when
 * removed slots are destroyed, what moves the two fingerprints and which queries answer off the
 * message thread. A removed slot first goes through the retiring hook and is then destroyed, at
 * once or when the outermost SlotUse guard ends. Hooks write to locals of the test, so those are
 * declared before the rig or the hook is cleared at the end.
 */
#include "rack/ParamAccess.h"
#include "tests/rack/ChainTestSupport.h"
#include "tests/support/MessageThread.h"

#include <thread>

namespace dorvel::testing
{
// A uid is given when a slot is made, not when it is inserted. The placeholder is made third but
// inserted after uid 4, so the chain reads 2, 4, 3.
TEST (RackChainModel, UidsComeFromOneCounterAndAreNeverReused)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;

    EXPECT_EQ (rig.add (gain), 1u);
    chain.unloadPlugin (0);
    EXPECT_EQ (chain.numSlots(), 0);
    EXPECT_EQ (rig.add (gain), 2u);

    // A placeholder made between two live slots takes the uid between theirs.
    auto held = chain.placeholderSlot (missingPlugin ("Held"), {}, "not loaded: safe mode", true);
    EXPECT_EQ (held->uid, 3u);
    EXPECT_EQ (rig.add (gain), 4u);
    EXPECT_TRUE (chain.insertSlot (std::move (held)));
    EXPECT_EQ (chain.uids(), (std::vector<juce::uint64> { 2, 4, 3 }));

    // A failed creation may use up a uid, but never gives one twice.
    juce::String error;
    gain->throwAt (Stage::setState);
    // A state has to be passed, or the load would never reach the stage that throws. The failed
    // load spends uid 5, so the next slot gets 6.
    juce::MemoryBlock state ("x", 1);
    EXPECT_EQ (chain.createSlot (gain.description(), state, {}, error), nullptr);
    gain->clearThrows();
    EXPECT_EQ (rig.add (gain), 6u);

    // 0 is what uidAt() answers when there is no slot, so it must never be found as a uid. 1
    // belonged to the slot that was unloaded.
    EXPECT_EQ (chain.indexOf (0), -1);
    EXPECT_EQ (chain.indexOf (1), -1);
    EXPECT_EQ (chain.indexOf (3), 2);
    EXPECT_EQ (chain.uidAt (16), 0u);
    EXPECT_EQ (chain.uidAt (-1), 0u);
    EXPECT_EQ (chain.instanceAt (2), nullptr); // the placeholder
    EXPECT_EQ (chain.instanceAt (99), nullptr);

    RackChain empty (rig.formats);
    EXPECT_EQ (empty.indexOf (0), -1);
    EXPECT_TRUE (empty.slots().empty());
}

TEST (RackChainModel, SlotInfoCopiesEachSlotWithItsStatus)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;

    juce::DynamicObject::Ptr savedObject = new juce::DynamicObject();
    savedObject->setProperty ("preset_name", "Warm");
    const juce::var saved (savedObject.get());
    chain.insertSlot (chain.placeholderSlot (missingPlugin ("Held"), saved, "held after a crash", true));
    rig.add (gain);
    // The name goes first because setting it clears the edited mark.
    chain.setPresetName (1, "Bright");
    chain.setPresetEdited (1, true);
    chain.setBypassed (1, true);

    const auto infos = chain.slots();
    ASSERT_EQ (infos.size(), 2u);
    const auto& held = infos[0];
    EXPECT_EQ (held.index, 0);
    EXPECT_TRUE (held.placeholder);
    EXPECT_EQ (held.status, "held after a crash");
    EXPECT_TRUE (held.crashHeld);
    EXPECT_EQ (held.channels, SlotChannels {});
    EXPECT_EQ (held.saved["preset_name"].toString(), "Warm");
    // A juce::var holds its object by reference, so a plain copy would share it with the caller
    // and show this change. Asking for the slots again shows that the chain does not.
    savedObject->setProperty ("preset_name", "Changed later");
    EXPECT_EQ (chain.slots()[0].saved["preset_name"].toString(), "Warm"); // the slot keeps its own copy

    const auto& live = infos[1];
    EXPECT_FALSE (live.placeholder);
    EXPECT_FALSE (live.crashHeld);
    EXPECT_EQ (live.presetName, "Bright");
    EXPECT_TRUE (live.presetEdited);
    EXPECT_TRUE (live.bypassed);
    EXPECT_EQ (live.channels, (SlotChannels { 2, 2, 2, 2 }));
    EXPECT_EQ (live.status, "");

    // A live slot shows its dry reason before its invalid-audio notice.
    auto* slot = rig.slot (1);
    // Both texts are written straight into the slot to test their precedence alone. The notice
    // stays set while the dry reason covers it.
    slot->invalidNotice = "reset: it put out invalid audio (NaN or infinity); that block was silenced";
    EXPECT_EQ (chain.slots()[1].status, slot->invalidNotice);
    slot->dryReason = "passes audio through dry: plugin needs 40 channels";
    EXPECT_EQ (chain.slots()[1].status, slot->dryReason);
}

TEST (RackChainModel, ARemovedSlotLivesUntilTheOutermostGuardEnds)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    rig.add (gain);
    rig.add (gain);

    {
        const RackChain::SlotUse outer (chain);
        auto* first = chain.instanceAt (0);
        auto* second = chain.instanceAt (1);
        {
            const RackChain::SlotUse inner (chain);
            // The slots behind a removed one move up, so two calls with index 0 remove the first
            // and the second slot. The end of the inner guard must not destroy them, since the
            // outer one still covers the pointers taken above.
            chain.unloadPlugin (0);
            chain.unloadPlugin (0);
            EXPECT_EQ (chain.numSlots(), 1);
        }
        // Still alive under the outer guard: the pointers can be used.
        EXPECT_EQ (gain->counts().destroyed, 0);
        EXPECT_EQ (first->getName(), "Gain");
        EXPECT_EQ (second->getTotalNumInputChannels(), 2);
    }
    EXPECT_EQ (gain->counts().destroyed, 2);

    // Without a guard a removed slot goes at once.
    chain.unloadPlugin (0);
    EXPECT_EQ (gain->counts().destroyed, 3);
}

TEST (RackChainModel, RetiredSlotsAreDestroyedLastFirstAfterTheHook)
{
    auto a = registerScript (scripts::gain().named ("A"));
    auto b = registerScript (scripts::gain().named ("B"));
    auto c = registerScript (scripts::gain().named ("C"));
    juce::StringArray order; // outlives the chain, whose hook writes it
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (a);
    rig.add (b);
    rig.add (c);

    // The hook runs when a slot leaves the chain, not when it is destroyed. Both retiring entries
    // therefore come before the guard ends, and the hook can still use the instance.
    chain.setOnInstanceRetiring ([&] (juce::AudioPluginInstance& i) { order.add ("retiring " + i.getName()); });
    {
        const RackChain::SlotUse use (chain);
        chain.unloadPlugin (0); // A
        chain.unloadPlugin (0); // B
        order.add ("guard ends");
    }
    EXPECT_EQ (order, (juce::StringArray { "retiring A", "retiring B", "guard ends" }));
    EXPECT_EQ (a->counts().destroyed, 1);
    EXPECT_EQ (b->counts().destroyed, 1);
    EXPECT_EQ (a->counts().releases, 1); // released before it went
    chain.setOnInstanceRetiring ({});
}

TEST (RackChainModel, AThrowingRetiringHookIsLoggedOncePerSlot)
{
    auto gain = registerScript (scripts::gain());
    CapturingLogger log;
    int calls = 0;
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    rig.add (gain);
    rig.add (gain);

    // The first call throws a std exception, whose text is logged, and the second throws an int,
    // which has none. The shorter search text below matches both lines and so counts 2. Neither
    // throw may stop the removal.
    chain.setOnInstanceRetiring ([&] (juce::AudioPluginInstance&) {
        if (++calls == 1)
            throw std::runtime_error ("window gone");
        throw 42;
    });
    chain.unloadPlugin (0);
    chain.unloadPlugin (0);
    EXPECT_EQ (chain.numSlots(), 1);
    EXPECT_EQ (gain->counts().destroyed, 2);
    EXPECT_EQ (log.countContaining ("[RackChain] the instance-retiring hook threw: window gone"), 1);
    EXPECT_EQ (log.countContaining ("[RackChain] the instance-retiring hook threw"), 2);
    chain.setOnInstanceRetiring ({});
}

TEST (RackChainModel, DestructionRetiresEverySlotAndLogsThrowingReleases)
{
    auto a = registerScript (scripts::gain().named ("A"));
    auto b = registerScript (scripts::gain().named ("B"));
    CapturingLogger log;
    juce::StringArray order;
    {
        ChainRig rig;
        rig.add (a);
        // Both throw while the chain is being destroyed, where an escaping exception would end the
        // program. Each must be caught on its own, so that a throw from A does not keep B from
        // being released and destroyed.
        rig.add (b);
        a->throwAt (Stage::release, Throw::stdException);
        b->throwAt (Stage::release, Throw::nonStd);
        rig.chain->setOnInstanceRetiring ([&] (juce::AudioPluginInstance& i) { order.add (i.getName()); });
    }
    EXPECT_EQ (order, (juce::StringArray { "A", "B" }));
    EXPECT_EQ (a->counts().destroyed, 1);
    EXPECT_EQ (b->counts().destroyed, 1);
    EXPECT_EQ (log.countContaining ("[RackChain] A threw while it was released: " + scriptedFailureText (Stage::release)), 1);
    EXPECT_EQ (log.countContaining ("[RackChain] B threw while it was released"), 1);
}

TEST (RackChainModel, FingerprintsFollowWhatTheChainShows)
{
    auto kinds = registerScript (scripts::manyKinds());
    ChainRig one, two;
    one.add (kinds);
    two.add (kinds);
    one.chain->insertSlot (one.chain->placeholderSlot (missingPlugin ("Held"), {}, "held", false));
    two.chain->insertSlot (two.chain->placeholderSlot (missingPlugin ("Held"), {}, "held", false));

    auto& a = *one.chain;
    auto& b = *two.chain;
    // Two chains built by the same steps agree, so a fingerprint depends on content and not on
    // which chain or instance it is taken from.
    EXPECT_EQ (a.stateFingerprint(), b.stateFingerprint());
    EXPECT_EQ (a.paramFingerprint(), b.paramFingerprint());

    // A settable parameter moves the parameter fingerprint only.
    const auto state = a.stateFingerprint();
    const auto params = a.paramFingerprint();
    auto* frequency = a.instanceAt (0)->getParameters()[0];
    // Picks the far side of the range, so the value moves by at least 0.4 wherever it started: 0.5
    // goes to 0.1, and 0.49 goes to 0.9.
    frequency->setValue (frequency->getValue() < 0.5f ? 0.9f : 0.1f);
    EXPECT_EQ (a.stateFingerprint(), state);
    EXPECT_NE (a.paramFingerprint(), params);
    // The untouched twin supplies the starting value. That the old fingerprint returns shows it
    // follows the present values and not the number of edits.
    frequency->setValue (b.instanceAt (0)->getParameters()[0]->getValue());
    EXPECT_EQ (a.paramFingerprint(), params);

    // A meter moves neither.
    auto* meter = a.instanceAt (0)->getParameters()[9];
    // Asserted first, because the check below would mean nothing if the parameter at index 9 were
    // not a meter.
    ASSERT_TRUE (ParamAccess::isMeter (*meter, a.valueStringsAt (0), 9));
    meter->setValue (meter->getValue() < 0.5f ? 0.8f : 0.2f);
    EXPECT_EQ (a.paramFingerprint(), params);

    // Labels, bypass, gain, pan and the rack bypass move the state fingerprint.
    struct Change
    {
        const char* what;
        std::function<void (RackChain&)> apply, undo;
    };
    // Each undo has to restore the starting state exactly, as all rows are compared with the same
    // fingerprint. For the order row, 0 to 1 and then 1 to 0 swaps the live slot with the
    // placeholder and back.
    const std::vector<Change> changes {
        { "preset name", [] (RackChain& c) { c.setPresetName (0, "Bright"); }, [] (RackChain& c) { c.setPresetName (0, ""); } },
        { "preset edited", [] (RackChain& c) { c.setPresetEdited (0, true); }, [] (RackChain& c) { c.setPresetEdited (0, false); } },
        { "bypass", [] (RackChain& c) { c.setBypassed (0, true); }, [] (RackChain& c) { c.setBypassed (0, false); } },
        { "gain", [] (RackChain& c) { c.setOutputGainDb (-3.0f); }, [] (RackChain& c) { c.setOutputGainDb (0.0f); } },
        { "pan", [] (RackChain& c) { c.setPan (0.5f); }, [] (RackChain& c) { c.setPan (0.0f); } },
        { "rack bypass", [] (RackChain& c) { c.setRackBypassed (true); }, [] (RackChain& c) { c.setRackBypassed (false); } },
        { "order", [] (RackChain& c) { c.moveSlot (0, 1); }, [] (RackChain& c) { c.moveSlot (1, 0); } },
    };
    for (auto& change : changes)
    {
        change.apply (a);
        EXPECT_NE (a.stateFingerprint(), state) << change.what;
        change.undo (a);
        EXPECT_EQ (a.stateFingerprint(), state) << change.what;
    }
}

TEST (RackChainModel, TheParameterFingerprintFollowsAnAudioUnitsOwnFlags)
{
    // "Level" may be automated but its unit says the host cannot write it;
    // "Quality" may not be automated but its unit lets the host write it.
    auto script = scripts::gain().named ("Flags");
    script.params = { ParamScript::linear ("Level").withAuFlags (AudioToolboxStandIn::isReadableFlag),
                      ParamScript::linear ("Quality").notAutomatable() };
    auto flags = registerScript (script);

    struct Case
    {
        const char* format;
        bool levelCounts, qualityCounts;
    };
    // The same script is hosted under both formats, and the answers turn round. For the Audio Unit
    // the unit's own flags decide; for VST3 it is whether the parameter may be automated. What
    // counts in the fingerprint is exactly what isMeter() denies.
    for (auto c : { Case { "AudioUnit", false, true }, Case { "VST3", true, false } })
    {
        ChainRig rig;
        rig.add (flags, c.format);
        auto& chain = *rig.chain;
        for (auto [index, counts] : { std::pair { 0, c.levelCounts }, std::pair { 1, c.qualityCounts } })
        {
            const auto before = chain.paramFingerprint();
            auto* param = chain.instanceAt (0)->getParameters()[index];
            param->setValue (param->getValue() < 0.5f ? 0.9f : 0.1f);
            EXPECT_EQ (chain.paramFingerprint() != before, counts) << c.format << " parameter " << index;
            EXPECT_EQ (ParamAccess::isMeter (*param, chain.valueStringsAt (0), index), ! counts) << c.format;
        }
    }
}

TEST (RackChainModel, AnyEditorOpenCountsCallsThatFindOne)
{
    ChainRig rig;
    auto& chain = *rig.chain;
    auto script = scripts::gain();
    script.hasEditor = true;
    auto editable = registerScript (script.named ("Editable"));
    rig.add (editable);
    rig.add (editable);

    // A call that finds no editor leaves the count at 0. With two editors open, the two calls
    // below bring it to 2 and not 4.
    EXPECT_FALSE (chain.anyEditorOpen());
    EXPECT_EQ (chain.editorCount(), 0u);

    std::unique_ptr<juce::AudioProcessorEditor> first (chain.instanceAt (0)->createEditorIfNeeded());
    std::unique_ptr<juce::AudioProcessorEditor> second (chain.instanceAt (1)->createEditorIfNeeded());
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (chain.anyEditorOpen());
    EXPECT_TRUE (chain.anyEditorOpen());
    EXPECT_EQ (chain.editorCount(), 2u); // once per call, however many are open

    first.reset();
    second.reset();
    EXPECT_FALSE (chain.anyEditorOpen());
    EXPECT_EQ (chain.editorCount(), 2u);
}

TEST (RackChainModel, PointerQueriesAnswerNothingOffTheMessageThread)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);

    // The starting values differ from the expected ones, so a query that never ran would fail its
    // check. Pointers are refused off the message thread because a slot could be removed while
    // they are in use; plain numbers such as the count and the uid are still answered.
    juce::AudioPluginInstance* offThread = reinterpret_cast<juce::AudioPluginInstance*> (1);
    std::size_t livePointers = 99;
    juce::AudioPluginInstance* locked = nullptr;
    int count = -1;
    juce::uint64 uid = 0;
    std::thread other ([&] {
        offThread = chain.instanceAt (0);
        livePointers = chain.livePointers().size();
        count = chain.numSlots();
        uid = chain.uidAt (0);
        // While this lock is held, the locked variant does give the pointer on another thread. The
        // lock ends with the lambda, before the main thread asks again.
        const RackChain::SlotsLock lock (chain);
        locked = chain.instanceAtLocked (0);
    });
    other.join();

    EXPECT_EQ (offThread, nullptr);
    EXPECT_EQ (livePointers, 0u);
    EXPECT_EQ (count, 1);
    EXPECT_EQ (uid, 1u);
    EXPECT_EQ (locked, chain.instanceAt (0));
}

TEST (RackChainModel, AGuardThatOutlivesItsChainTouchesNothing)
{
    auto gain = registerScript (scripts::gain());
    auto rig = std::make_unique<ChainRig>();
    rig->add (gain);
    // Held in an optional so that the test decides when the guard ends, here after the chain is
    // gone.
    std::optional<RackChain::SlotUse> late;
    late.emplace (*rig->chain);
    rig.reset(); // a programming error the chain survives: its slots still go
    EXPECT_EQ (gain->counts().destroyed, 1);
    // The guard ends with no chain left to report to. The destroyed count was already 1 before
    // this, so nothing is left for it to do.
    late.reset();
}
}
