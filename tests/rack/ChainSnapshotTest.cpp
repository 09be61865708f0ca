/*
 * Checks how a rack chain is captured into a ChainSnapshot, written to and read from the project's
 * JSON object, and put back into a chain. Scripted plug-ins count how often they are created,
 * destroyed and asked for or given their state, so the tests can tell a plug-in left alone from
 * one set again or made again. The usual path is capture, change the chain, restore, then compare
 * uids, counters and values. State and value blocks sit behind pointers that successive captures
 * can share, so several tests compare addresses rather than contents. The restore tests share a
 * rig of three plug-ins, which also records each instance that retires.
 */
#include "rack/Base64Block.h"
#include "tests/rack/SnapshotTestSupport.h"

namespace dorvel::testing
{
namespace
{
    // Gives the member names in the order the object holds them, so comparing with a list checks
    // order as well as presence. Anything that is not an object gives an empty list.
    juce::StringArray keysOf (const juce::var& object)
    {
        juce::StringArray keys;
        if (auto* o = object.getDynamicObject())
            for (auto& p : o->getProperties())
                keys.add (p.name.toString());
        return keys;
    }

    // Through text and back, as the host keeps the project state.
    juce::var throughText (const juce::var& v)
    {
        // Parsing builds a wholly new tree. A plain copy of a var would share its objects and
        // arrays, and a later edit would reach the source too.
        return juce::JSON::parse (juce::JSON::toString (v));
    }

    // Each call builds a new object with the same content, so a test can compare what a slot kept
    // with a fresh one by its JSON text.
    juce::var savedObject (const char* marker)
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("plugin", "<PLUGIN name=\"Held\"/>");
        o->setProperty ("marker", marker); // a member the rack does not know is kept too
        // The var made from the raw pointer takes its own reference before o lets go, so the
        // object survives the return.
        return o.get();
    }

    // The script is taken by value, so one base script can be named several times without changing
    // the caller's copy.
    PluginScript named (PluginScript s, const juce::String& name) { return s.named (name); }
}

//==============================================================================
TEST (ChainSnapshot, ACaptureReadsTheChainAndItsSlots)
{
    auto a = registerScript (named (scripts::gain(), "Snap A"));
    ChainRig rig;
    auto& chain = *rig.chain;
    chain.setOutputGainDb (-4.5f);
    chain.setPan (0.25f);

    // Without slots the levels and the fingerprint are still read. A null previous snapshot means
    // there is nothing to share blocks with.
    const auto empty = ChainSnapshot::capture (chain, nullptr);
    EXPECT_TRUE (empty.slots.empty());
    EXPECT_EQ (empty.outputGainDb, -4.5f);
    EXPECT_EQ (empty.pan, 0.25f);
    EXPECT_EQ (empty.paramFingerprint, chain.paramFingerprint());
    EXPECT_EQ (empty.editorCounter, 0);

    rig.add (a);
    chain.setPresetName (0, "Warm");
    chain.setPresetEdited (0, true);
    chain.setBypassed (0, true);
    // The held slot goes to the end, behind the live one, so the capture below must show both
    // kinds: index 0 live, index 1 held.
    chain.insertSlot (chain.placeholderSlot (missingPlugin ("Held"), savedObject ("kept"), "held after a crash", true));

    const auto s = ChainSnapshot::capture (chain, nullptr);
    ASSERT_EQ (s.slots.size(), 2u);
    const auto& live = s.slots[0];
    EXPECT_EQ (live.uid, chain.uidAt (0));
    EXPECT_EQ (live.description.name, "Snap A");
    EXPECT_EQ (live.presetName, "Warm");
    EXPECT_TRUE (live.presetEdited);
    EXPECT_TRUE (live.bypassed);
    ASSERT_NE (live.state, nullptr);
    // Asks the plug-in directly for its state, so the captured block is checked against the source
    // and not against another capture.
    juce::MemoryBlock state;
    chain.instanceAt (0)->getStateInformation (state);
    EXPECT_TRUE (sameBytes (*live.state, state));
    ASSERT_NE (live.exact, nullptr);
    EXPECT_EQ (*live.exact, ParamAccess::readExact (*chain.instanceAt (0)));
    // A live slot carries blocks and no saved object. A held slot is the reverse: null state, null
    // values, and the object it was given.
    EXPECT_TRUE (live.saved.isVoid());

    const auto& held = s.slots[1];
    EXPECT_EQ (held.uid, chain.uidAt (1));
    EXPECT_EQ (held.state, nullptr);
    EXPECT_EQ (held.exact, nullptr);
    EXPECT_EQ (held.saved["marker"].toString(), "kept");
    EXPECT_EQ (held.reason, "held after a crash");
    EXPECT_TRUE (held.crashHeld);
}

// Passing the previous snapshot to capture lets unchanged slots reuse its blocks. State and exact
// are pointers here, so EXPECT_EQ and EXPECT_NE on them ask whether it is the same block, not
// whether the content is equal.
TEST (ChainSnapshot, CapturesShareTheBlocksThatDidNotChange)
{
    auto a = registerScript (named (scripts::gain(), "Share A"));
    auto b = registerScript (named (scripts::gain(), "Share B"));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (a);
    rig.add (b);

    const auto first = ChainSnapshot::capture (chain, nullptr);
    const auto second = ChainSnapshot::capture (chain, &first);
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ (second.slots[i].state, first.slots[i].state);
        // Equal content in two separate blocks would fail here, as the addresses would differ.
        EXPECT_EQ (second.slots[i].exact, first.slots[i].exact);
    }
    // Every capture reads every plug-in; sharing saves memory, not time.
    EXPECT_EQ (a->counts().stateGets, 2);

    // One slot changes: only its blocks are new. Blocks follow uids, not places.
    setParam (chain, 1, 0, 0.8f);
    // The move swaps the places: slot 0 of the third capture is Share B, which was slot 1 of the
    // second. The checks below therefore compare crosswise.
    chain.moveSlot (1, 0);
    const auto third = ChainSnapshot::capture (chain, &second);
    EXPECT_EQ (third.slots[1].uid, second.slots[0].uid);
    EXPECT_EQ (third.slots[1].state, second.slots[0].state);
    EXPECT_EQ (third.slots[1].exact, second.slots[0].exact);
    EXPECT_NE (third.slots[0].state, second.slots[1].state);
    EXPECT_NE (third.slots[0].exact, second.slots[1].exact);

    // A NaN value counts as changed at every capture.
    setParam (chain, 0, 1, std::numeric_limits<float>::quiet_NaN());
    const auto fourth = ChainSnapshot::capture (chain, &third);
    // Nothing is set between these two captures. NaN is unequal even to itself, so slot 0 gets a
    // new value list anyway, while slot 1 goes on sharing its own.
    const auto fifth = ChainSnapshot::capture (chain, &fourth);
    EXPECT_NE (fifth.slots[0].exact, fourth.slots[0].exact);
    EXPECT_EQ (fifth.slots[1].exact, fourth.slots[1].exact);
}

// A snapshot stops describing the chain for two reasons that behave differently: a moved value
// counts only until it moves back, but an open editor counts for good.
TEST (ChainSnapshot, StillDescribesUntilAValueMovesOrAnEditorWasFoundOpen)
{
    auto script = named (scripts::gain(), "Describe");
    // Needed for createEditorIfNeeded to return an editor further down.
    script.hasEditor = true;
    auto editable = registerScript (script);
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (editable);

    const auto s = ChainSnapshot::capture (chain, nullptr);
    EXPECT_TRUE (s.stillDescribes (chain));

    const auto before = valueOf (chain, 0, 0);
    setParam (chain, 0, 0, 0.9f);
    EXPECT_FALSE (s.stillDescribes (chain));
    setParam (chain, 0, 0, before);
    // With the old value back the snapshot fits again, so the check looks at the present values
    // and not at whether a change ever happened.
    EXPECT_TRUE (s.stillDescribes (chain));

    // An editor found open outdates every earlier snapshot, even once closed.
    std::unique_ptr<juce::AudioProcessorEditor> editor (chain.instanceAt (0)->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_FALSE (s.stillDescribes (chain));
    const auto whileOpen = ChainSnapshot::capture (chain, nullptr);
    // A capture made with an editor open is marked -1 instead of a real count, and it still does
    // not describe the chain once the editor is closed.
    EXPECT_EQ (whileOpen.editorCounter, -1);
    editor.reset();
    EXPECT_FALSE (s.stillDescribes (chain));
    EXPECT_FALSE (whileOpen.stillDescribes (chain));

    // A capture after closing takes the chain's count as it stands now, so it is current again.
    const auto closed = ChainSnapshot::capture (chain, nullptr);
    EXPECT_EQ (closed.editorCounter, (juce::int64) chain.editorCount());
    EXPECT_TRUE (closed.stillDescribes (chain));
}

//==============================================================================
TEST (ChainSnapshot, TheProjectStateObjectCountsItsSlotObjects)
{
    auto a = registerScript (named (scripts::gain(), "Session A"));
    struct Case
    {
        int live;
        bool heldWithoutObject;
        int version;
    };
    // The version follows the number of slot objects written: 8 give version 1 and 9 give version
    // 2. In the third case the chain has 9 slots, but the held one has no object to write, so 8
    // objects remain and the version is 1.
    for (auto c : { Case { 8, false, 1 }, Case { 9, false, 2 }, Case { 8, true, 1 } })
    {
        ChainRig rig;
        auto& chain = *rig.chain;
        for (int i = 0; i < c.live; ++i)
            rig.add (a);
        if (c.heldWithoutObject)
            chain.insertSlot (chain.placeholderSlot (missingPlugin ("Lost"), {}, "held", false));
        chain.setOutputGainDb (-1.5f);
        chain.setPan (-0.5f);

        const auto o = ChainSnapshot::capture (chain, nullptr).toSessionVar ("session");
        EXPECT_EQ (keysOf (o), (juce::StringArray { "version", "name", "output_gain_db", "pan", "slots" }));
        EXPECT_EQ ((int) o["version"], c.version) << c.live;
        EXPECT_EQ (o["name"].toString(), "session");
        EXPECT_EQ ((double) o["output_gain_db"], -1.5);
        EXPECT_EQ ((double) o["pan"], -0.5);
        ASSERT_TRUE (o["slots"].isArray());
        // The held slot without an object is left out of the list altogether, so the size is the
        // number of live slots in all three cases.
        EXPECT_EQ (o["slots"].size(), c.live);
    }
}

// The member that holds the values depends on the state: "exact_params" beside a state with bytes,
// "params" beside an empty one. The reader relies on the same choice.
TEST (ChainSnapshot, SlotObjectsCarryTheBlocksOrTheObjectAHeldSlotKeeps)
{
    auto a = registerScript (named (scripts::gain(), "Object A"));
    auto bare = registerScript (named (scripts::gain(), "Object Bare").withEmptyState());
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (a);
    rig.add (bare);
    chain.setPresetName (0, "Warm");
    // Only the slot with this flag set writes a "preset_edited" member; the second slot below has
    // none. "preset_name" is written for both.
    chain.setPresetEdited (0, true);
    chain.insertSlot (chain.placeholderSlot (missingPlugin ("Held"), savedObject ("kept"), "held", true));

    const auto s = ChainSnapshot::capture (chain, nullptr);
    const auto slots = s.toSessionVar ("session")["slots"];
    ASSERT_EQ (slots.size(), 3);

    // A state block: the values go under "exact_params".
    EXPECT_EQ (keysOf (slots[0]), (juce::StringArray { "plugin", "preset_name", "preset_edited", "bypassed",
                                                       "exact_params", "state_b64" }));
    EXPECT_EQ (slots[0]["preset_name"].toString(), "Warm");
    EXPECT_EQ (slots[0]["state_b64"].toString(), base64Block::encode (*s.slots[0].state));
    EXPECT_EQ (ParamAccess::exactFromVar (slots[0]["exact_params"]), *s.slots[0].exact);

    // An empty state: under "params".
    EXPECT_EQ (keysOf (slots[1]), (juce::StringArray { "plugin", "preset_name", "bypassed", "params", "state_b64" }));
    // The encoded form is a byte count, a point and the payload, so zero bytes become "0." and not
    // an empty text, which would not decode.
    EXPECT_EQ (slots[1]["state_b64"].toString(), "0.");
    EXPECT_EQ (ParamAccess::exactFromVar (slots[1]["params"]), *s.slots[1].exact);

    // A held slot writes back what it keeps, unknown members included.
    EXPECT_EQ (juce::JSON::toString (slots[2]), juce::JSON::toString (savedObject ("kept")));
}

// Both blocks are empty here, and empty must stay distinct from absent on the way through the
// saved text.
TEST (ChainSnapshot, APluginWithoutParametersOrStateReadsBack)
{
    auto script = named (scripts::gain(), "Nothing").withEmptyState();
    script.params.clear();
    auto nothing = registerScript (script);
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (nothing);

    const auto s = ChainSnapshot::capture (chain, nullptr);
    const auto saved = throughText (s.toSessionVar ("session"));
    const auto slot = saved["slots"][0];
    // A plug-in without parameters still writes an object with no members. Reading back refuses a
    // slot whose values member is missing.
    ASSERT_TRUE (slot["params"].isObject());
    EXPECT_TRUE (keysOf (slot["params"]).isEmpty());
    EXPECT_EQ (slot["state_b64"].toString(), "0.");

    ChainSnapshot back;
    ASSERT_TRUE (ChainSnapshot::fromSaved (chain, saved, back));
    ASSERT_EQ (back.slots.size(), 1u);
    // The blocks read back exist and are empty; a null pointer is what marks a held slot.
    EXPECT_EQ (back.slots[0].state->getSize(), 0u);
    EXPECT_TRUE (back.slots[0].exact->empty());
}

// The saved object supplies only state and values. Uids, labels, levels, fingerprint and editor
// count are read from the chain as it is at the time of reading, so the two must still agree slot
// by slot.
TEST (ChainSnapshot, FromSavedTakesBlocksFromTheSavedObjectAndTheRestFromTheChain)
{
    auto a = registerScript (named (scripts::gain(), "Saved A"));
    auto bare = registerScript (named (scripts::gain(), "Saved Bare").withEmptyState());
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (a);
    rig.add (bare);
    chain.insertSlot (chain.placeholderSlot (missingPlugin ("Held"), savedObject ("kept"), "held", true));
    setParam (chain, 0, 0, 0.3f);

    const auto captured = ChainSnapshot::capture (chain, nullptr);
    const auto saved = throughText (captured.toSessionVar ("session"));

    // The chain moves on after the save; identity and labels come from it.
    chain.setPresetName (0, "Later");
    chain.setOutputGainDb (2.0f);
    ChainSnapshot back;
    ASSERT_TRUE (ChainSnapshot::fromSaved (chain, saved, back));
    // The saved text still holds the gain from before the change; 2 dB shows that the chain's own
    // gain was used.
    EXPECT_EQ (back.outputGainDb, 2.0f);
    EXPECT_EQ (back.paramFingerprint, chain.paramFingerprint());
    EXPECT_EQ (back.editorCounter, (juce::int64) chain.editorCount());
    ASSERT_EQ (back.slots.size(), 3u);
    EXPECT_EQ (back.slots[0].presetName, "Later");
    EXPECT_EQ (back.slots[0].uid, chain.uidAt (0));
    for (size_t i = 0; i < 2; ++i)
    {
        // These blocks were decoded from text, so they can equal the captured ones only in
        // content, not in address.
        EXPECT_TRUE (sameBytes (*back.slots[i].state, *captured.slots[i].state)) << i;
        EXPECT_EQ (*back.slots[i].exact, *captured.slots[i].exact) << i;
    }
    EXPECT_EQ (back.slots[2].state, nullptr);
    EXPECT_EQ (back.slots[2].reason, "held");
    EXPECT_TRUE (back.slots[2].crashHeld);
    EXPECT_EQ (back.slots[2].saved["marker"].toString(), "kept");

    // Objects that do not fit the chain leave the output untouched.
    auto damaged = [&] (std::function<void (juce::Array<juce::var>&)> change)
    {
        // Every case starts from its own parsed copy, so one case's damage does not carry into the
        // next. getArray points into that copy, which is then returned changed.
        auto copy = throughText (saved);
        change (*copy["slots"].getArray());
        return copy;
    };
    // The object is passed by value, but a var shares its object, so the new member lands in the
    // list being damaged.
    auto setMember = [] (juce::var object, const char* key, juce::var value) { object.getDynamicObject()->setProperty (key, value); };
    struct Case
    {
        const char* what;
        juce::var saved;
    };
    // Slot 0 has a state and slot 1 an empty one, so each is damaged in the member that applies to
    // it. In the oversized count, 4 symbols carry 24 bits, which is 3 bytes, far fewer than the
    // number before the point claims.
    const std::vector<Case> cases {
        { "no slots", juce::var (new juce::DynamicObject()) },
        { "fewer objects than slots", damaged ([] (auto& list) { list.remove (2); }) },
        { "more objects than slots", damaged ([] (auto& list) { list.add (list[0]); }) },
        { "no state", damaged ([] (auto& list) { list[0].getDynamicObject()->removeProperty ("state_b64"); }) },
        { "a count beyond its payload", damaged ([&] (auto& list) { setMember (list[0], "state_b64", "9999999999.AAAA"); }) },
        { "a negative count", damaged ([&] (auto& list) { setMember (list[1], "state_b64", "-1."); }) },
        { "values that are no object", damaged ([&] (auto& list) { setMember (list[0], "exact_params", "norm:0.5"); }) },
        { "values under the wrong member", damaged ([] (auto& list) { list[1].getDynamicObject()->removeProperty ("params"); }) },
        { "a value that is no exact value",
          damaged ([&] (auto& list) { list[0]["exact_params"].getDynamicObject()->setProperty ("Gain", "-6 dB"); }) },
    };
    for (auto& c : cases)
    {
        ChainSnapshot out;
        // A value set beforehand shows any write to the output, even one made before the damage is
        // found.
        out.pan = 0.75f;
        EXPECT_FALSE (ChainSnapshot::fromSaved (chain, c.saved, out)) << c.what;
        EXPECT_EQ (out.pan, 0.75f) << c.what;
        EXPECT_TRUE (out.slots.empty()) << c.what;
    }
}

// The list is cut at sixteen before it is matched with the chain. Otherwise 17 entries against 16
// slots would be refused, as 4 against 3 are in the test above.
TEST (ChainSnapshot, FromSavedReadsOnlyTheFirstSixteenObjects)
{
    auto a = registerScript (named (scripts::gain(), "Sixteen"));
    ChainRig rig;
    auto& chain = *rig.chain;
    for (int i = 0; i < 16; ++i)
        rig.add (a);

    auto saved = throughText (ChainSnapshot::capture (chain, nullptr).toSessionVar ("session"));
    auto& list = *saved["slots"].getArray();
    // If this seventeenth entry were read at all, it could not pass as a slot object.
    list.add (juce::var ("not even an object"));
    ChainSnapshot out;
    EXPECT_TRUE (ChainSnapshot::fromSaved (chain, saved, out));
    EXPECT_EQ (out.slots.size(), 16u);
}

//==============================================================================
namespace
{
    // A chain of three counted plug-ins A, B, C, with a record of every
    // instance that leaves it.
    struct RestoreRig
    {
        // The three scripts differ only in name, so each handle's counters tell which plug-in was
        // touched, and the retired list can name it.
        RestoreRig (PluginScript base = scripts::gain())
            : a (registerScript (named (base, "Restore A"))),
              b (registerScript (named (base, "Restore B"))),
              c (registerScript (named (base, "Restore C")))
        {
            rig.add (a);
            rig.add (b);
            rig.add (c);
            chain().setOnInstanceRetiring ([this] (juce::AudioPluginInstance& i) { retired.add (i.getName()); });
        }

        // Members are destroyed from the last to the first, so the retired list goes before the
        // chain. The callback must be cleared first, or an instance retiring with the chain would
        // be added to a list that no longer exists.
        ~RestoreRig() { chain().setOnInstanceRetiring ({}); }

        RackChain& chain() { return *rig.chain; }
        ChainSnapshot capture (const ChainSnapshot* previous = nullptr) { return ChainSnapshot::capture (chain(), previous); }

        // Takes a fresh capture with the target as previous, so unchanged slots share the target's
        // blocks, and hands it to restore as the present state of the chain.
        juce::StringArray restore (const ChainSnapshot& target, bool* failed = nullptr)
        {
            const auto now = capture (&target);
            return ChainSnapshot::restore (chain(), target, now, failed);
        }

        // Includes the three instances made by the constructor, so 3 means that a restore made
        // none.
        int created() const { return a->counts().created + b->counts().created + c->counts().created; }
        int stateSets() const { return a->counts().stateSets + b->counts().stateSets + c->counts().stateSets; }

        ScriptHandle a, b, c;
        ChainRig rig;
        juce::StringArray retired;
    };
}

// Labels, bypass and levels are all changed after the capture, but no parameter is. The restore
// has to write them back without creating, retiring or setting the state of a plug-in.
TEST (ChainSnapshot, RestoringAnEqualTargetTouchesNoPluginButRestatesLabelsAndLevels)
{
    RestoreRig r;
    auto& chain = r.chain();
    chain.setPresetName (1, "Warm");
    chain.setBypassed (2, true);
    chain.setOutputGainDb (-3.0f);
    chain.setPan (0.5f);
    const auto target = r.capture();
    const auto uids = chain.uids();

    chain.setPresetName (1, "Cold");
    chain.setPresetEdited (0, true);
    chain.setBypassed (2, false);
    chain.setOutputGainDb (0.0f);
    chain.setPan (0.0f);

    // Starts as true, so finding it false afterwards proves that the restore wrote it.
    bool failed = true;
    EXPECT_TRUE (r.restore (target, &failed).isEmpty());
    EXPECT_FALSE (failed);
    EXPECT_EQ (r.stateSets(), 0);
    EXPECT_EQ (r.created(), 3);
    EXPECT_TRUE (r.retired.isEmpty());
    EXPECT_EQ (chain.uids(), uids);

    const auto slots = chain.slots();
    EXPECT_EQ (slots[1].presetName, "Warm");
    EXPECT_FALSE (slots[0].presetEdited);
    EXPECT_TRUE (slots[2].bypassed);
    EXPECT_EQ (chain.outputGainDb(), -3.0f);
    EXPECT_EQ (chain.pan(), 0.5f);
    expectSameRack (r.capture(), target, true);
}

TEST (ChainSnapshot, RestoringReordersAndRemovesSlotsWithoutMakingThemAgain)
{
    RestoreRig r;
    auto& chain = r.chain();
    const auto full = r.capture();
    const auto uids = chain.uids();

    // Swapped slots are moved, not made again.
    chain.moveSlot (0, 2);
    EXPECT_TRUE (r.restore (full).isEmpty());
    EXPECT_EQ (chain.uids(), uids);
    EXPECT_EQ (r.created(), 3);
    EXPECT_EQ (r.stateSets(), 0);
    EXPECT_TRUE (r.retired.isEmpty());

    // A target without B removes B and only B.
    auto withoutB = full;
    // A snapshot is a plain value, so a target can be made by editing a copy; full keeps its three
    // slots.
    withoutB.slots.erase (withoutB.slots.begin() + 1);
    EXPECT_TRUE (r.restore (withoutB).isEmpty());
    EXPECT_EQ (chain.uids(), (std::vector<juce::uint64> { uids[0], uids[2] }));
    EXPECT_EQ (r.retired, (juce::StringArray { "Restore B" }));
    EXPECT_EQ (r.b->counts().destroyed, 1);
    EXPECT_EQ (r.created(), 3);
    EXPECT_EQ (r.stateSets(), 0);
}

// An unloaded instance is gone for good, so the target's slot needs a new one, fed from the
// captured blocks. A and C stay the same instances throughout.
TEST (ChainSnapshot, RestoringMakesAgainWhatTheChainNoLongerHas)
{
    RestoreRig r;
    auto& chain = r.chain();
    setParam (chain, 1, 0, 0.8f);
    chain.setPresetName (1, "Kept");
    const auto target = r.capture();
    const auto uids = chain.uids();

    chain.unloadPlugin (1);
    EXPECT_TRUE (r.restore (target).isEmpty());

    // B comes back from its state and values under a new uid, in its place.
    const auto now = chain.uids();
    ASSERT_EQ (now.size(), 3u);
    EXPECT_EQ (now[0], uids[0]);
    EXPECT_EQ (now[2], uids[2]);
    // The new uid is larger than the last one given out, so B's old uid is not used again.
    EXPECT_GT (now[1], uids[2]);
    // One instance from the rig and one from the restore.
    EXPECT_EQ (r.b->counts().created, 2);
    EXPECT_EQ (r.b->counts().stateSets, 1);
    EXPECT_EQ (r.a->counts().stateSets + r.c->counts().stateSets, 0);
    EXPECT_NEAR (valueOf (chain, 1, 0), 0.8f, 1e-6f);
    expectSameRack (r.capture(), target, false);
}

// B is live in the target but cannot be created, once because creation fails and once because the
// hook gives a reason to hold it. In both cases the restore keeps its place with a placeholder and
// reports one problem.
TEST (ChainSnapshot, SlotsThatCannotComeBackStayHeldWithTheirReason)
{
    struct Case
    {
        const char* what;
        bool hold;
        juce::String reason;
        bool crashHeld;
    };
    for (auto c : { Case { "creation fails", false, "no licence", false },
                    Case { "held by the hook", true, "held: it crashed the host", true } })
    {
        RestoreRig r;
        auto& chain = r.chain();
        const auto target = r.capture();
        chain.unloadPlugin (1);
        // An empty string from the hook lets the plug-in be made; any other text holds it and
        // becomes the slot's status.
        if (c.hold)
            chain.setHoldReasonHook ([&] (const juce::PluginDescription& d) {
                return d.name == "Restore B" ? c.reason : juce::String();
            });
        else
            r.b->refuseCreation ("no licence");

        // The number in the message is the index counted from 0, so the second slot reads "slot
        // 1".
        EXPECT_EQ (r.restore (target), (juce::StringArray { "slot 1 (Restore B): " + c.reason })) << c.what;
        const auto slots = chain.slots();
        ASSERT_EQ (slots.size(), 3u);
        EXPECT_TRUE (slots[1].placeholder);
        EXPECT_EQ (slots[1].status, c.reason);
        EXPECT_EQ (slots[1].crashHeld, c.crashHeld);
        // It keeps the slot object of what was asked for, to save it back.
        EXPECT_EQ (slots[1].saved["state_b64"].toString(), base64Block::encode (*target.slots[1].state));
        EXPECT_EQ (ParamAccess::exactFromVar (slots[1].saved["exact_params"]), *target.slots[1].exact);
        EXPECT_FALSE (slots[0].placeholder);
        EXPECT_FALSE (slots[2].placeholder);
        // The one instance is the rig's own, so neither case made another.
        EXPECT_EQ (r.b->counts().created, 1) << c.what;

        // A held slot in a target comes back held as it was, with no problem.
        const auto held = r.capture();
        chain.unloadPlugin (1);
        // The refusal or the hook is still in force, yet nothing is reported: the target itself
        // says that this slot is held, so coming back held is what was asked for.
        EXPECT_TRUE (r.restore (held).isEmpty());
        const auto again = chain.slots();
        EXPECT_TRUE (again[1].placeholder);
        EXPECT_EQ (again[1].status, c.reason);
        EXPECT_EQ (again[1].crashHeld, c.crashHeld);
        EXPECT_EQ (juce::JSON::toString (again[1].saved), juce::JSON::toString (slots[1].saved));
    }
}

TEST (ChainSnapshot, AChangedSlotGetsItsStateAndThenItsValues)
{
    // A plug-in whose state does not carry its values: the exact values go on top.
    auto base = scripts::gain();
    base.ignoresState = true;
    RestoreRig r (base);
    auto& chain = r.chain();
    // Has to exist before the restore, whose message is checked at the end.
    CapturingLogger log;
    const auto target = r.capture();

    setParam (chain, 1, 0, 0.9f);
    setParam (chain, 1, 1, 0.1f);
    EXPECT_TRUE (r.restore (target).isEmpty());
    // Only B differs from the target, so only B is given a state, although this plug-in ignores
    // it.
    EXPECT_EQ (r.b->counts().stateSets, 1);
    EXPECT_EQ (r.a->counts().stateSets + r.c->counts().stateSets, 0);
    EXPECT_NEAR (valueOf (chain, 1, 0), target.slots[1].exact->at (0).second, 1e-6f);
    EXPECT_NEAR (valueOf (chain, 1, 1), target.slots[1].exact->at (1).second, 1e-6f);
    // The ignored state leaves Gain at 0.9 and Mix at 0.1. Both differ from the saved values, so
    // both are set by value and named in a single message.
    EXPECT_EQ (log.countContaining ("[Sonivane] Restore B: its state left 2 parameters unlike the rack saved them; set again: Gain, Mix"), 1);
}

// A pan of 1.5 arrives as 1.0, while a gain of -200 dB arrives as it is.
TEST (ChainSnapshot, PanIsClampedAndGainIsNot)
{
    RestoreRig r;
    auto target = r.capture();
    target.pan = 1.5f;
    target.outputGainDb = -200.0f;
    EXPECT_TRUE (r.restore (target).isEmpty());
    EXPECT_EQ (r.chain().pan(), 1.0f);
    EXPECT_EQ (r.chain().outputGainDb(), -200.0f);
}

TEST (ChainSnapshot, AChainThatChangesUnderneathFailsTheRestore)
{
    // While A takes its state, something removes B from the chain.
    std::function<void()> whileSet;
    auto base = scripts::gain();
    // All three plug-ins share this hook, and it does nothing while whileSet is empty, so the rig
    // can be built and captured undisturbed.
    base.onSetState = [&] (ScriptedPlugin&, const juce::MemoryBlock&) { if (whileSet) whileSet(); };
    RestoreRig r (base);
    auto& chain = r.chain();
    const auto target = r.capture();
    const auto uidA = chain.uidAt (0);

    // With C gone the restore has to make one instance, and with A's value moved it has to set one
    // state. That gives it work both before and after the point where the chain changes.
    chain.unloadPlugin (2);
    setParam (chain, 0, 0, 0.9f);
    whileSet = [&] { whileSet = nullptr; chain.unloadPlugin (1); };

    bool failed = false;
    // The failure is told through the flag alone; the list of problems stays empty.
    EXPECT_TRUE (r.restore (target, &failed).isEmpty());
    EXPECT_TRUE (failed);
    // Nothing that was made for the target entered the chain, and it is gone.
    EXPECT_EQ (chain.uids(), (std::vector<juce::uint64> { uidA }));
    // One C came from the rig and was unloaded above. The other was made for the target and
    // destroyed when the restore gave up.
    EXPECT_EQ (r.c->counts().created, 2);
    EXPECT_EQ (r.c->counts().destroyed, 2);
    // Compares the two counts instead of fixing a number, so it holds whether or not a second B
    // was made; what matters is that none is left alive.
    EXPECT_EQ (r.b->counts().created - r.b->counts().destroyed, 0);
    // Gain, pan and labels are not applied; the state already set stays set.
    EXPECT_EQ (r.a->counts().stateSets, 1);
}

// Restore trusts the snapshot it is given as the present state and does not check it against the
// plug-ins. A caller that keeps such a mirror must invalidate its blocks once the chain may have
// changed behind it.
TEST (ChainSnapshot, InvalidatedBlocksMakeARestoreApplyEverySlotAgain)
{
    // A plug-in with an empty state gets its values only from its list: a
    // mirror whose lists were kept would look unchanged after a later edit.
    RestoreRig r (scripts::gain().withEmptyState());
    auto& chain = r.chain();
    const auto target = r.capture();
    // The copy shares the target's blocks, so every slot looks unchanged whatever is edited in the
    // chain afterwards.
    auto mirror = target;

    setParam (chain, 0, 0, 0.9f);
    setParam (chain, 2, 1, 0.2f);
    ChainSnapshot::restore (chain, target, mirror, nullptr);
    EXPECT_NEAR (valueOf (chain, 0, 0), 0.9f, 1e-6f); // the mirror said nothing changed

    mirror.invalidateBlocks();
    EXPECT_TRUE (ChainSnapshot::restore (chain, target, mirror, nullptr).isEmpty());
    expectSameRack (r.capture(), target, true);
    EXPECT_EQ (r.stateSets(), 0); // values by name only: the state is empty

    // With non-empty states every slot takes its state again.
    RestoreRig full;
    const auto fullTarget = full.capture();
    auto fullMirror = fullTarget;
    setParam (full.chain(), 1, 0, 0.9f);
    fullMirror.invalidateBlocks();
    EXPECT_TRUE (ChainSnapshot::restore (full.chain(), fullTarget, fullMirror, nullptr).isEmpty());
    // Only B was edited, but without valid blocks no slot can be shown to be unchanged, so all
    // three take their state.
    EXPECT_EQ (full.stateSets(), 3);
    expectSameRack (full.capture(), fullTarget, true);
}
}
