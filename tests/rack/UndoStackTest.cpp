/*
 * Checks the undo history of a rack: entries that each hold a label, an id and a snapshot taken
 * before a change. A push captures the chain first and the change follows; undo() and redo() then
 * restore a snapshot and move the entry to the other list. The early cases pin ids, trimming,
 * discarding and the limit on state bytes. The later ones make the chain or a plug-in interfere
 * during a restore, and the last runs a series of edits on fixture plug-ins back and forth.
 */
#include "rack/UndoStack.h"
#include "tests/rack/SnapshotTestSupport.h"

namespace dorvel::testing
{
namespace
{
    std::vector<juce::uint64> idsOf (const std::deque<UndoStack::Entry>& list)
    {
        std::vector<juce::uint64> ids;
        for (auto& e : list)
            ids.push_back (e.id);
        return ids;
    }

    // Both ends are included: range (2, 4) gives 2, 3, 4.
    std::vector<juce::uint64> range (juce::uint64 first, juce::uint64 last)
    {
        std::vector<juce::uint64> ids;
        for (auto id = first; id <= last; ++id)
            ids.push_back (id);
        return ids;
    }

    // A chain of counted plug-ins and a stack over it.
    struct StackRig
    {
        // Every slot uses the one registered script, so the call counts and forced failures of the
        // plugin handle cover all slots together.
        explicit StackRig (PluginScript base = scripts::gain(), int slots = 2, int maxEntries = UndoStack::defaultMaxEntries,
                           juce::uint64 maxBytes = UndoStack::defaultMaxBytes)
            : plugin (registerScript (base.named ("Undo " + base.name))), stack (*rig.chain, maxEntries, maxBytes)
        {
            for (int i = 0; i < slots; ++i)
                rig.add (plugin);
        }

        RackChain& chain() { return *rig.chain; }

        // A step as the tools make one: push, then change.
        juce::uint64 step (const juce::String& label, const std::function<void()>& change = {})
        {
            // The order matters: the push captures the chain as it stands, so the change must come
            // after it to be undoable. Without a change the step holds the same rack as its
            // neighbour.
            stack.push (label);
            if (change)
                change();
            return stack.lastPushId();
        }

        // Declared in the order they are needed: the slots use the script, and the stack works on
        // the rig's chain, so it is built last and destroyed first.
        ScriptHandle plugin;
        ChainRig rig;
        UndoStack stack;
    };
}

//==============================================================================
TEST (UndoStack, StepIdsRiseByOneAndNeverStartAgain)
{
    StackRig r;
    auto& stack = r.stack;
    // Step 0 stands for "none". Real ids start at 1, which is why contains (0) is false even on a
    // new stack.
    EXPECT_EQ (stack.undoStep(), 0u);
    EXPECT_EQ (stack.redoStep(), 0u);
    EXPECT_FALSE (stack.contains (0));

    EXPECT_EQ (r.step ("load_plugin"), 1u);
    EXPECT_TRUE (stack.contains (1));
    EXPECT_EQ (stack.undoStep(), 1u);
    EXPECT_EQ (stack.undoLabel(), "load_plugin");
    for (int i = 0; i < 4; ++i)
        r.step ("set_params");
    EXPECT_EQ (stack.undoStep(), 5u);

    // The generation changes with each clear, so that work begun earlier can tell that its history
    // is gone. The ids run on regardless: five steps came before, so the next is 6.
    const auto generation = stack.generation();
    stack.clear();
    EXPECT_EQ (stack.generation(), generation + 1);
    EXPECT_FALSE (stack.canUndo());
    EXPECT_FALSE (stack.contains (5));
    EXPECT_EQ (r.step ("bypass"), 6u);
    EXPECT_EQ (idsOf (stack.undoList()), (std::vector<juce::uint64> { 6 }));
}

TEST (UndoStack, ACaptureFromBeforeAClearIsNotPushed)
{
    StackRig r;
    auto& stack = r.stack;
    // Read before the capture, as a caller has to do, so that a clear happening at any point after
    // this makes the two generations differ.
    const auto generation = stack.generation();
    auto snapshot = ChainSnapshot::capture (r.chain(), nullptr);

    stack.clear();
    stack.pushCaptured ("set_params", snapshot, generation);
    // 0 means the last push added nothing. The refused push uses up no id either, as the accepted
    // one below gets 1.
    EXPECT_EQ (stack.lastPushId(), 0u);
    EXPECT_FALSE (stack.contains (stack.lastPushId()));
    EXPECT_FALSE (stack.canUndo());

    stack.pushCaptured ("set_params", snapshot, stack.generation());
    EXPECT_EQ (stack.lastPushId(), 1u);
    EXPECT_TRUE (stack.contains (1));
    // The pushed snapshot is the one given: its blocks are shared, not copied.
    EXPECT_EQ (stack.undoList().back().before.slots[0].state, snapshot.slots[0].state);
}

TEST (UndoStack, UndoAndRedoMoveOneStepBetweenTheLists)
{
    StackRig r;
    auto& stack = r.stack;
    auto& chain = r.chain();
    // Taken directly, not through the stack, so the restored rack is compared with something
    // undo() had no hand in.
    const auto before = ChainSnapshot::capture (chain, nullptr);

    const auto id = r.step ("set_params", [&] { setParam (chain, 1, 0, 0.9f); });
    const auto after = ChainSnapshot::capture (chain, nullptr);

    EXPECT_EQ (stack.undo(), "set_params");
    EXPECT_NEAR (valueOf (chain, 1, 0), before.slots[1].exact->at (0).second, 1e-6f);
    EXPECT_EQ (stack.undoStep(), 0u);
    EXPECT_EQ (stack.redoStep(), id);
    EXPECT_EQ (stack.redoLabel(), "set_params");
    EXPECT_TRUE (stack.restoreWarnings().isEmpty());
    ASSERT_TRUE (stack.restoredSnapshot().has_value());
    // The uids must match as well: an undo of a parameter change keeps the plug-in instances and
    // does not create them again.
    expectSameRack (*stack.restoredSnapshot(), before, true);
    expectSameRack (ChainSnapshot::capture (chain, nullptr), before, true);
    // Only the changed slot took a state.
    EXPECT_EQ (r.plugin->counts().stateSets, 1);

    EXPECT_EQ (stack.redo(), "set_params");
    EXPECT_NEAR (valueOf (chain, 1, 0), 0.9f, 1e-6f);
    EXPECT_EQ (stack.undoStep(), id);
    EXPECT_EQ (stack.redoStep(), 0u);
    expectSameRack (ChainSnapshot::capture (chain, nullptr), after, true);

    // Nothing left to redo: no restored snapshot any more.
    EXPECT_EQ (stack.redo(), "");
    // A call that finds nothing to do still clears the snapshot of the last successful one, so a
    // caller cannot take an old restore for its own. The lists are left alone, and the undo that
    // follows works.
    EXPECT_FALSE (stack.restoredSnapshot().has_value());
    EXPECT_EQ (stack.undo(), "set_params");
    EXPECT_EQ (stack.undo(), "");
    EXPECT_FALSE (stack.restoredSnapshot().has_value());
    EXPECT_EQ (stack.redoStep(), id);
}

TEST (UndoStack, ADiscardTakesThePushBackWithWhatItDropped)
{
    StackRig r (scripts::gain(), 1);
    auto& stack = r.stack;
    // Fifty steps just fill the default limit, so nothing has been trimmed yet.
    for (int i = 0; i < 50; ++i)
        r.step ("set_params");
    EXPECT_EQ (idsOf (stack.undoList()), range (1, 50));

    // The 51st push trims the oldest; taking it back puts the oldest back.
    const auto id = r.step ("set_params");
    EXPECT_EQ (idsOf (stack.undoList()), range (2, 51));
    // Stands for a tool whose change did not happen after all: the history must look as if the
    // push had never been made, step 1 included.
    stack.discard (id);
    EXPECT_EQ (idsOf (stack.undoList()), range (1, 50));
    EXPECT_FALSE (stack.contains (id));

    // A push after an undo empties the redo list; taking it back returns it.
    EXPECT_EQ (stack.undo(), "set_params");
    // The undo moved step 50 to the redo list, and this push displaces it from there. Id 51 was
    // used up by the discarded push, hence 52.
    const auto pushed = r.step ("bypass");
    EXPECT_EQ (pushed, 52u); // ids are never given again
    EXPECT_FALSE (stack.canRedo());
    stack.discard (pushed);
    EXPECT_EQ (stack.redoStep(), 50u);
    EXPECT_EQ (stack.undoStep(), 49u);

    // A redo entry made since belongs to a newer history: the displaced one stays away.
    const auto third = r.step ("move_slot");
    // Step 53 is now itself on the redo list. The discard does not remove it from there, and it
    // does not bring back step 50, which 53 had displaced, since that would mix two histories.
    EXPECT_EQ (stack.undo(), "move_slot");
    stack.discard (third);
    EXPECT_EQ (idsOf (stack.redoList()), (std::vector<juce::uint64> { third }));

    // Nothing happens for 0 or an id that is not there.
    const auto list = idsOf (stack.undoList());
    stack.discard (0);
    stack.discard (999);
    EXPECT_EQ (idsOf (stack.undoList()), list);
}

TEST (UndoStack, WhatARedoTrimsIsGoneForGood)
{
    // With room for three entries, the fourth push trims step 1 and leaves 2 to 4.
    StackRig r (scripts::gain(), 1, 3);
    auto& stack = r.stack;
    for (int i = 0; i < 4; ++i)
        r.step ("set_params");
    EXPECT_EQ (idsOf (stack.undoList()), range (2, 4));

    EXPECT_EQ (stack.undo(), "set_params");
    // After the undo the list holds 2 and 3. There is room again, so the discard returns step 1,
    // while step 4 remains available for redo.
    stack.discard (4); // not on the undo list, but its push trimmed step 1
    EXPECT_EQ (idsOf (stack.undoList()), range (1, 3));
    EXPECT_EQ (idsOf (stack.redoList()), (std::vector<juce::uint64> { 4 }));

    // The redo puts step 4 back on a full list of 1 to 3, so step 1 is trimmed a second time, now
    // by the redo and not by a push.
    EXPECT_EQ (stack.redo(), "set_params");
    EXPECT_EQ (idsOf (stack.undoList()), range (2, 4));
    // Step 4 goes, but step 1 does not come back: a discard only returns what the push itself
    // trimmed.
    stack.discard (4);
    EXPECT_EQ (idsOf (stack.undoList()), range (2, 3));
}

TEST (UndoStack, DistinctStateIsBoundedAndSharedBlocksCountOnce)
{
    // 600-byte states under a 1000-byte limit.
    StackRig r (scripts::gain().withStateSize (600), 1, 50, 1000);
    auto& stack = r.stack;

    // Two entries sharing one block count it once.
    r.step ("a");
    // Nothing changed between the two steps, so the second capture refers to the same state block,
    // and the total stays at 600 and not 1200.
    r.step ("b");
    EXPECT_EQ (idsOf (stack.undoList()), range (1, 2));
    EXPECT_EQ (stack.distinctStateBytes(), 600u);

    // A new block makes 1200 bytes: the oldest entries go, the newest never.
    setParam (r.chain(), 0, 0, 0.9f);
    // Steps 1 and 2 share the old block, so dropping step 1 alone would free nothing. Both have to
    // go before the total falls from 1200 to 600.
    r.step ("c");
    EXPECT_EQ (idsOf (stack.undoList()), (std::vector<juce::uint64> { 3 }));
    EXPECT_EQ (stack.distinctStateBytes(), 600u);

    // One entry beyond the limit on its own stays.
    StackRig big (scripts::gain().withStateSize (2000).named ("Big"), 1, 50, 1000);
    // 2000 bytes are twice the limit, but this is the newest entry, and trimming it would leave
    // the latest change without an undo.
    big.step ("a");
    EXPECT_EQ (idsOf (big.stack.undoList()), (std::vector<juce::uint64> { 1 }));
    EXPECT_EQ (big.stack.distinctStateBytes(), 2000u);
}

TEST (UndoStack, FiftyStepsOfUnchangedLargeStatesKeepOneCopyOfEach)
{
    // One state is 2^20 bytes. Were each step to keep its own copies, fifty steps would hold fifty
    // times the amount expected below.
    constexpr int mib = 1 << 20;
    StackRig r (scripts::gain().withStateSize (mib).named ("Large"), RackChain::maxSlots);
    auto& stack = r.stack;
    for (int i = 0; i < 50; ++i)
        r.step ("set_params");
    EXPECT_EQ (stack.undoList().size(), 50u);
    // One block per slot, whatever the number of steps. The cast comes first so that the product
    // is formed in 64 bits.
    EXPECT_EQ (stack.distinctStateBytes(), (juce::uint64) RackChain::maxSlots * mib);

    // A step that changes one slot adds only that slot's block.
    setParam (r.chain(), 7, 0, 0.9f);
    // This 51st push trims the oldest step, but the others still hold slot 7's old block. Old and
    // new therefore both count, which makes one block more than there are slots.
    r.step ("set_params");
    EXPECT_EQ (stack.undoList().size(), 50u);
    EXPECT_EQ (stack.distinctStateBytes(), (juce::uint64) (RackChain::maxSlots + 1) * mib);
}

//==============================================================================
TEST (UndoStack, AStepWhoseChainChangedUnderneathStaysWhereItWas)
{
    // Declared before the rig because the plug-in callback refers to it. While it is empty the
    // callback does nothing, so only the restores that a test prepares are disturbed.
    std::function<void()> whileSet;
    auto base = scripts::gain();
    base.onSetState = [&] (ScriptedPlugin&, const juce::MemoryBlock&) { if (whileSet) whileSet(); };
    StackRig r (base, 3);
    auto& stack = r.stack;
    auto& chain = r.chain();

    r.step ("load_plugin");
    // The undo has to give slot 0 a state again, which is what triggers the callback. A step
    // without any change might never reach it.
    r.step ("set_params", [&] { setParam (chain, 0, 0, 0.9f); });
    const auto list = idsOf (stack.undoList());

    // While the first slot takes its state back, the last one is removed.
    whileSet = [&] { whileSet = nullptr; chain.unloadPlugin (2); };
    // An empty label says that nothing was undone. The entry is back in its old place and did not
    // slip over to the redo list, so the history still matches what the user did.
    EXPECT_EQ (stack.undo(), "");
    EXPECT_EQ (idsOf (stack.undoList()), list);
    EXPECT_FALSE (stack.canRedo());
    EXPECT_TRUE (stack.restoreWarnings().isEmpty());
    EXPECT_FALSE (stack.restoredSnapshot().has_value());

    // The same for a redo: the entry goes back to the redo list.
    juce::String error;
    // The interrupted undo left two slots. A third is needed again so that the next callback has a
    // slot 2 to remove.
    ASSERT_TRUE (chain.insertSlot (chain.createSlot (r.plugin.description(), error))) << error;
    r.step ("set_params", [&] { setParam (chain, 0, 0, 0.1f); });
    EXPECT_EQ (stack.undo(), "set_params");
    // This undo ran undisturbed, since the callback had been emptied, and it leaves the step on
    // the redo list for the attempt below.
    const auto redo = idsOf (stack.redoList());
    whileSet = [&] { whileSet = nullptr; chain.unloadPlugin (2); };
    EXPECT_EQ (stack.redo(), "");
    EXPECT_EQ (idsOf (stack.redoList()), redo);
}

TEST (UndoStack, APluginThatThrowsLeavesTheStepInPlace)
{
    // Both stages must be covered, because an undo reads states from the plug-ins as well as
    // setting them, and either call can throw.
    for (auto stage : { Stage::getState, Stage::setState })
    {
        StackRig r (scripts::gain().named ("Thrower"));
        auto& stack = r.stack;
        auto& chain = r.chain();
        r.step ("set_params", [&] { setParam (chain, 0, 0, 0.9f); });
        r.step ("set_params", [&] { setParam (chain, 1, 0, 0.9f); });

        // The 1 makes the plug-in throw once, so the next attempt succeeds without any clean-up by
        // the test.
        r.plugin->throwAt (stage, Throw::stdException, 1);
        EXPECT_THROW (stack.undo(), std::runtime_error) << stageName (stage);
        // The exception passes through to the caller, but not before both lists are as they were:
        // steps 1 and 2 can be undone and nothing can be redone.
        EXPECT_EQ (idsOf (stack.undoList()), range (1, 2));
        EXPECT_FALSE (stack.canRedo());

        // Once the plug-in behaves, the step undoes.
        EXPECT_EQ (stack.undo(), "set_params");
        EXPECT_EQ (stack.redoStep(), 2u);

        // The same in the other direction: a redo that throws must leave step 2 on the redo list,
        // ready for the retry.
        r.plugin->throwAt (stage, Throw::stdException, 1);
        EXPECT_THROW (stack.redo(), std::runtime_error);
        EXPECT_EQ (stack.redoStep(), 2u);
        EXPECT_EQ (stack.redo(), "set_params");
        EXPECT_EQ (stack.undoStep(), 2u);

        // A push whose capture throws pushes nothing.
        r.plugin->throwAt (Stage::getState, Throw::stdException, 1);
        // The last push id falls back to 0, though the steps before had ids 1 and 2. A caller that
        // discards the last push after a failure therefore cannot remove an older step by mistake.
        EXPECT_THROW (stack.push ("bypass"), std::runtime_error);
        EXPECT_EQ (stack.lastPushId(), 0u);
        EXPECT_EQ (idsOf (stack.undoList()), range (1, 2));
    }
}

TEST (UndoStack, AStepInterruptedByAClearOrAPushIsDropped)
{
    // The callback is registered with the script before the rig and its stack exist, so it reaches
    // the stack through this pointer, set right after construction.
    UndoStack* stackOf = nullptr;
    std::function<void (UndoStack&)> whileSet;
    auto base = scripts::gain();
    base.onSetState = [&] (ScriptedPlugin&, const juce::MemoryBlock&) {
        // The action is taken out of the variable before it runs. It therefore fires once, even if
        // it causes another state to be set, and the function being run stays alive in the local
        // variable.
        if (auto act = std::exchange (whileSet, nullptr))
            act (*stackOf);
    };
    StackRig r (base, 3);
    stackOf = &r.stack;
    auto& stack = r.stack;
    auto& chain = r.chain();

    // A clear while a step is undone: the history it belonged to is gone.
    r.step ("set_params", [&] { setParam (chain, 0, 0, 0.9f); });
    whileSet = [] (UndoStack& s) { s.clear(); };
    // Unlike a step whose chain changed, this one is not put back: the clear ended its history,
    // and returning it would revive one entry of a list that was emptied on purpose.
    EXPECT_EQ (stack.undo(), "");
    EXPECT_FALSE (stack.canUndo());
    EXPECT_FALSE (stack.canRedo());

    // A push while a failing redo runs has emptied the redo list for good.
    r.step ("set_params", [&] { setParam (chain, 0, 0, 0.2f); });
    EXPECT_EQ (stack.undo(), "set_params");
    // Two things happen during the redo: the push empties the redo list and begins a newer
    // history, and the removal of slot 2 makes the redo fail.
    whileSet = [&] (UndoStack& s) {
        s.push ("manual_edit");
        chain.unloadPlugin (2);
    };
    // The failed step would normally return to the redo list, but the push came in between, so it
    // is dropped. The pushed step stays on top of the undo list.
    EXPECT_EQ (stack.redo(), "");
    EXPECT_FALSE (stack.canRedo());
    EXPECT_EQ (stack.undoLabel(), "manual_edit");
}

TEST (UndoStack, ProblemsOfARestoreAreKeptAsWarnings)
{
    StackRig r;
    auto& stack = r.stack;
    auto& chain = r.chain();
    // Undoing a removal needs a new plug-in instance, unlike undoing a parameter change, and so
    // depends on creation succeeding.
    r.step ("remove_plugin", [&] { chain.unloadPlugin (1); });

    r.plugin->refuseCreation ("no licence");
    // A plug-in that cannot be created does not fail the undo: the label is returned as usual, and
    // the warning gives the slot index, the plug-in's name and the reason.
    EXPECT_EQ (stack.undo(), "remove_plugin");
    EXPECT_EQ (stack.restoreWarnings(), (juce::StringArray { "slot 1 (Undo Gain): no licence" }));
    EXPECT_FALSE (stack.restoredSnapshot().has_value()); // the chain holds a placeholder the snapshot does not
    EXPECT_TRUE (chain.slots()[1].placeholder);
}

//==============================================================================
TEST (UndoStack, UndoAndRedoOfRealEditsRestoreAChainOfFixturesExactly)
{
    namespace fx = dorvel::fixtures;
    // Fixture bundles take the place of the scripted plug-ins here, so creation, parameters and
    // state go through plug-ins loaded from bundles.
    const auto gainPlugin = fixtureDescription (fx::gainBundle);
    const auto latencyPlugin = fixtureDescription (fx::latencyBundle);
    ChainRig rig;
    auto& chain = *rig.chain;
    UndoStack stack (chain);
    chain.prepare (48000.0, 256, 2);

    auto add = [&] (const juce::PluginDescription& d)
    {
        juce::String error;
        auto slot = chain.createSlot (d, error);
        ASSERT_NE (slot, nullptr) << error;
        ASSERT_TRUE (chain.insertSlot (std::move (slot)));
    };
    add (gainPlugin);
    add (latencyPlugin);
    add (gainPlugin);
    // The uids before any edit, to tell later which slots kept their instance and which were made
    // again.
    const auto first = chain.uids();

    // Looks a parameter up by name and throws if there is none, so an edit aimed at the wrong
    // plug-in is noticed at once.
    auto param = [&] (int slot, const juce::String& name) -> juce::AudioProcessorParameter&
    {
        const RackChain::SlotUse use (chain);
        if (auto* p = ParamAccess::findParam (*chain.instanceAt (slot), name))
            return *p;
        throw std::runtime_error ("no parameter " + name.toStdString());
    };

    struct Edit
    {
        const char* label;
        std::function<void()> change;
    };
    // Slot numbers are those at the time of each edit. The rack starts as gain, latency, gain; the
    // move takes the first to the end, a latency plug-in joins as slot 3, and removing slot 1
    // shifts that one to 2, where the last edit addresses it.
    const std::vector<Edit> edits {
        { "set_params", [&] { param (0, "Gain").setValueNotifyingHost (0.25f); param (0, "Cutoff").setValueNotifyingHost (0.7f); } },
        { "bypass", [&] { chain.setBypassed (1, true); } },
        { "load_preset", [&] { chain.setPresetName (2, "Bright"); param (2, "Band").setValueNotifyingHost (1.0f); } },
        { "move_slot", [&] { chain.moveSlot (0, 2); } },
        { "load_plugin", [&] { add (latencyPlugin); param (3, "Latency").setValueNotifyingHost (0.5f); } },
        { "remove_plugin", [&] { chain.unloadPlugin (1); } },
        { "set_output", [&] { chain.setOutputGainDb (-6.0f); chain.setPan (-0.25f); param (2, "Latency").setValueNotifyingHost (0.125f); } },
    };

    // Holds one more entry than there are edits: states[k] is the rack before edit k and states[k
    // + 1] the rack after it. The undo loop compares with the former, the redo loop with the
    // latter.
    std::vector<ChainSnapshot> states { ChainSnapshot::capture (chain, nullptr) };
    std::vector<std::vector<juce::uint64>> uids { chain.uids() };
    for (auto& edit : edits)
    {
        stack.push (edit.label);
        edit.change();
        states.push_back (ChainSnapshot::capture (chain, nullptr));
        uids.push_back (chain.uids());
    }

    // Runs from the last edit down to 0. The test comes before the decrement, so the unsigned
    // index is never used after wrapping below zero.
    for (size_t k = edits.size(); k-- > 0;)
    {
        SCOPED_TRACE (std::string ("undo ") + edits[k].label);
        ASSERT_EQ (stack.undo(), edits[k].label);
        EXPECT_TRUE (stack.restoreWarnings().isEmpty());
        // The uids are left out of this comparison, because undoing the removal creates the
        // plug-in again under a new one. They are checked separately after the loop.
        expectSameRack (ChainSnapshot::capture (chain, nullptr), states[k], false, 1e-6f);
    }
    // Slots that never left keep their uids; the one removed came back with a new one.
    const auto back = chain.uids();
    ASSERT_EQ (back.size(), 3u);
    // The first two slots were moved or bypassed but never unloaded. The third was removed by edit
    // 5, and its new uid is greater than the old one, so uids are not used again.
    EXPECT_EQ (back[0], first[0]);
    EXPECT_EQ (back[1], first[1]);
    EXPECT_GT (back[2], first[2]);

    for (size_t k = 0; k < edits.size(); ++k)
    {
        SCOPED_TRACE (std::string ("redo ") + edits[k].label);
        ASSERT_EQ (stack.redo(), edits[k].label);
        EXPECT_TRUE (stack.restoreWarnings().isEmpty());
        expectSameRack (ChainSnapshot::capture (chain, nullptr), states[k + 1], false, 1e-6f);
    }
    // The slots that stayed through it all keep their uids; the plug-in that was
    // loaded is made again under a new one.
    const auto last = chain.uids();
    ASSERT_EQ (last.size(), 3u);
    // Compared with the uids after the last edit. The third slot is the latency plug-in from edit
    // 4, which its undo took out of the rack and its redo had to create again.
    EXPECT_EQ (last[0], uids.back()[0]);
    EXPECT_EQ (last[1], uids.back()[1]);
    EXPECT_GT (last[2], uids.back()[2]);
}
}
