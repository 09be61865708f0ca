/*
 * Checks chain_state and chain_edit against a DispatcherRig, mostly by JSON calls and, for object
 * identity, through the test seam. Slots are added straight to the chain, which leaves the undo
 * list and the revision alone, so the expected counts come from the tool calls only. Refusals run
 * through expectRefusals, which compares the full answer and then the rack with a mark taken just
 * before the call. Accepted edits are checked in the returned state as well as in the chain, the
 * undo stack and the activity log.
 */
#include "tests/dispatch/ChainToolsSupport.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

// chain_state and chain_edit through the dispatcher's call, on chains of
// test-format plug-ins and placeholders.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Appends a placeholder for a plug-in that is not installed (or was held back).
    juce::uint64 addPlaceholder (RackChain& chain, const juce::String& name, const juce::String& maker,
                                 const juce::String& reason, bool crashHeld)
    {
        // The name, maker and reason given here reappear in the slot's row and in the refusal text
        // for a slot that could not be loaded.
        auto d = missingPlugin (name);
        d.manufacturerName = maker;
        auto slot = chain.placeholderSlot (d, jsonObject ({ { "plugin", "<PLUGIN/>" } }), reason, crashHeld);
        // Read before the move below, which leaves the local pointer empty.
        const auto uid = slot->uid;
        EXPECT_TRUE (chain.insertSlot (std::move (slot)));
        return uid;
    }
}

TEST (ChainStateTool, ObjectKeysSlotsAndPlaceholders)
{
    auto gain = registerScript (scripts::gain());
    auto mono = registerScript (scripts::mono());
    DispatcherRig rig;
    // An untouched rack has no undo_label, redo_label or restore key: they appear only when there
    // is something to show. The two step keys are present from the start.
    const auto empty = resultOf (rig.call ("chain_state"));
    EXPECT_EQ (keysOf (empty), juce::StringArray ({ "slots", "max_slots", "full", "output_gain_db", "pan", "can_undo",
                                                    "can_redo", "undo_step", "redo_step", "rack_bypassed", "guard",
                                                    "capture_s", "revision" }));
    EXPECT_EQ (oneLineJson (empty["slots"]), "[]");
    EXPECT_EQ (empty["full"], juce::var (false));
    EXPECT_EQ (empty["max_slots"], juce::var (16));

    const auto uid = rig.add (gain);
    rig.add (mono);
    addPlaceholder (*rig.chain, "Tape", "Acme", "not installed", false);
    addPlaceholder (*rig.chain, "Crashy", "", "held back after a crash", true);
    // Gives the undo list one entry, so that undo_label joins the keys compared below.
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": -3})"));

    const auto state = resultOf (rig.call ("chain_state"));
    EXPECT_EQ (keysOf (state), juce::StringArray ({ "slots", "max_slots", "full", "output_gain_db", "pan", "can_undo",
                                                    "can_redo", "undo_label", "undo_step", "redo_step", "rack_bypassed",
                                                    "guard", "capture_s", "revision" }));
    EXPECT_EQ (state["undo_label"], juce::var ("output_gain"));
    EXPECT_EQ (state["undo_step"], juce::var (1));
    // The revision starts at 1 and this one edit raised it to 2; the four slots added directly did
    // not count.
    EXPECT_EQ (state["revision"], juce::var (2));
    EXPECT_EQ (state["capture_s"], juce::var (0.0));
    const auto& slots = *state["slots"].getArray();
    ASSERT_EQ (slots.size(), 4);
    // A live slot reports its channels. A placeholder's row has none and carries the reason in
    // error instead.
    EXPECT_EQ (keysOf (slots[0]), juce::StringArray ({ "slot", "uid", "plugin_id", "name", "manufacturer", "preset",
                                                       "preset_edited", "bypassed", "channels" }));
    // juce::var has no unsigned 64-bit type, so the uid is turned into text for the comparison.
    EXPECT_EQ (slots[0]["uid"], juce::var (juce::String (uid)));
    EXPECT_EQ (oneLineJson (slots[0]["channels"]), R"({"main_in": 2, "main_out": 2, "render": 2})");
    EXPECT_EQ (oneLineJson (slots[1]["channels"]), R"({"main_in": 1, "main_out": 1, "render": 1})");
    EXPECT_EQ (keysOf (slots[2]), juce::StringArray ({ "slot", "uid", "plugin_id", "name", "manufacturer", "preset",
                                                       "preset_edited", "bypassed", "missing", "error" }));
    EXPECT_EQ (slots[2]["error"], juce::var ("not installed"));
    // A plug-in held back after a crash is flagged held in place of missing, so a reader can tell
    // the two kinds of placeholder apart.
    EXPECT_EQ (slots[3]["held"], juce::var (true));
    EXPECT_FALSE (slots[3].hasProperty ("missing"));
    EXPECT_EQ (slots[3]["error"], juce::var ("held back after a crash"));

    // A full chain says so.
    while (rig.chain->numSlots() < RackChain::maxSlots)
        rig.add (gain);
    // Four slots were there, so the loop added twelve to reach the limit of 16.
    EXPECT_EQ (resultOf (rig.call ("chain_state"))["full"], juce::var (true));
}

TEST (ChainStateTool, TheSameObjectWhileNothingItShowsChanged)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    rig.add (gain);
    auto& d = rig.tools();

    const auto first = seam (d).chainStateVar();
    // Compares object addresses, not contents: a second read with nothing changed must hand back
    // the very same object.
    EXPECT_EQ (seam (d).chainStateVar().getDynamicObject(), first.getDynamicObject());

    // Each value of the key rebuilds it.
    const std::vector<std::pair<const char*, std::function<void()>>> changes {
        { "pan", [&] { rig.chain->setPan (0.5f); } },
        { "bypass", [&] { rig.chain->setBypassed (0, true); } },
        { "preset", [&] { rig.chain->setPresetName (0, "Warm"); } },
        { "undo list", [&] { rig.undoStack->push ("x"); } },
        { "redo list", [&] { rig.undoStack->undo(); } },
        { "guard", [&] { rig.chain->levelGuard().requestRelease (false, clock::epochMs()); } },
        { "restore", [&] { rig.session->setState ("{", 1, false); rig.session->applyPending(); } },
    };
    // Holding the previous object keeps it alive while the next one is built, so a new object
    // cannot turn up at the old address and pass for the same one.
    auto last = first;
    for (const auto& [what, change] : changes)
    {
        SCOPED_TRACE (what);
        // The changes build on each other and must keep their order: the undo entry needs the step
        // that the entry before it pushed, and moves that step to the redo list.
        change();
        const auto next = seam (d).chainStateVar();
        EXPECT_NE (next.getDynamicObject(), last.getDynamicObject());
        // A rebuilt object has to be kept in turn, or each read after a change would build
        // another.
        EXPECT_EQ (seam (d).chainStateVar().getDynamicObject(), next.getDynamicObject());
        last = next;
    }
    // By now the changes have piled up: pan was set first and still shows, "x" is the step that
    // was undone, and restore comes from applying the unfinished JSON text "{".
    EXPECT_EQ (last["pan"], juce::var (0.5));
    EXPECT_EQ (last["redo_label"], juce::var ("x"));
    EXPECT_TRUE (last.hasProperty ("restore"));

    // A revision rise alone keeps the rows.
    d.bumpRevision();
    const auto raised = seam (d).chainStateVar();
    EXPECT_EQ (raised["revision"], juce::var ((juce::int64) d.revision()));
    // Equal array addresses mean that the rows are shared and were not built again; only the
    // revision had to follow.
    EXPECT_EQ (raised["slots"].getArray(), last["slots"].getArray());
    EXPECT_EQ (seam (d).chainStateVar().getDynamicObject(), raised.getDynamicObject());
}

TEST (ChainStateTool, ReadOnly)
{
    DispatcherRig rig;
    juce::Array<juce::var> oneValue { 1 };
    // An empty object, a text, an array and a void value all count as no arguments. One named
    // property is enough for a refusal, even when its value is null.
    for (const auto& given : { json ("{}"), juce::var ("text"), juce::var (oneValue), juce::var() })
        EXPECT_TRUE (rig.tools().call ("chain_state", given)["ok"]) << oneLineJson (given);
    expectRefusals (rig, "chain_state", { { R"({"expect_revision": 3})", "chain_state is read-only; use chain_edit" },
                                          { R"({"anything": null})", "chain_state is read-only; use chain_edit" } });
}

TEST (ChainEditTool, RefusalsInTheirOrderChangeNothing)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    rig.add (gain);
    rig.add (gain);
    addPlaceholder (*rig.chain, "Tape", "Acme", "not installed", false);
    // Slot number, name, maker and reason are the ones given to addPlaceholder above, so changing
    // that call means changing this text.
    const juce::String missing = "slot 2 holds Tape by Acme, which could not be loaded (not installed); its settings are "
                                 "kept for the project. Reinstall or authorize the plugin and reopen the project, or "
                                 "remove the slot with chain_edit unload_slot.";
    // The cases share one rack, which works because each must leave it untouched. Slots 0 and 1
    // are live and slot 2 is the placeholder, so 3 and -1 are out of range. A number too large for
    // a double, such as 1e999, is refused as no number at all. Where a call holds a good gain and
    // a bad second value, the gain must not be applied either. Where a call has two faults, the
    // expected text fixes which check comes first.
    expectRefusals (rig, "chain_edit", {
        { "{}", "chain_edit needs one of output_gain_db, pan, bypass, unload_slot, move or rack_bypass" },
        { R"({"join_step": 1, "expect_revision": 1})", "chain_edit needs one of output_gain_db, pan, bypass, unload_slot, move or rack_bypass" },
        { R"({"output_gain_db": "loud"})", "output_gain_db must be a number" },
        { R"({"output_gain_db": "1e999"})", "output_gain_db must be a number" },
        { R"({"output_gain_db": 1e999})", "output_gain_db must be a number" },
        { R"({"output_gain_db": true})", "output_gain_db must be a number" },
        { R"({"output_gain_db": "inf"})", "output_gain_db must be a number" },
        { R"({"output_gain_db": 1, "pan": "left"})", "pan must be a number between -1 and 1" },
        { R"({"pan": "nan"})", "pan must be a number between -1 and 1" },
        { R"({"pan": -1e999})", "pan must be a number between -1 and 1" },
        { R"({"pan": 1.5})", "pan must be between -1 and 1" },
        { R"({"bypass": 1})", "bypass must be an object {slot, bypassed}" },
        { R"({"bypass": {"slot": "two", "bypassed": true}})", "bypass.slot must be an integer" },
        { R"({"bypass": {"slot": 3, "bypassed": true}})", "bypass.slot out of range (no plugin in slot 3)" },
        { R"({"bypass": {"slot": -1, "bypassed": true}})", "bypass.slot out of range (no plugin in slot -1)" },
        { R"({"bypass": {"slot": 2, "bypassed": true}})", missing },
        { R"({"bypass": {"slot": 1}})", "bypass.bypassed is required" },
        { R"({"bypass": {"slot": 1, "bypassed": "true"}})", "bypass.bypassed must be true or false" },
        { R"({"bypass": {"slot": 1, "bypassed": 1}})", "bypass.bypassed must be true or false" },
        { R"({"bypass": {"slot": 1, "bypassed": null}})", "bypass.bypassed must be true or false" },
        { R"({"unload_slot": 0.5})", "unload_slot must be an integer" },
        { R"({"unload_slot": 3})", "unload_slot out of range (no plugin in slot 3)" },
        { R"({"move": [0, 1]})", "move must be an object {from, to}" },
        { R"({"move": {"from": 0}})", "move.from and move.to must be integers" },
        { R"({"move": {"from": 0, "to": 3}})", "move out of range" },
        // The algorithm's order holds: the move's range comes before the pairing.
        { R"({"unload_slot": 0, "move": {"from": 0, "to": 9}})", "move out of range" },
        { R"({"unload_slot": 9, "move": {"from": 0, "to": 1}})", "unload_slot out of range (no plugin in slot 9)" },
        { R"({"rack_bypass": 1})", "rack_bypass must be true or false" },
        { R"({"rack_bypass": "true"})", "rack_bypass must be true or false" },
        { R"({"output_gain_db": 1, "rack_bypass": "yes"})", "rack_bypass must be true or false" },
        { R"({"unload_slot": 0, "move": {"from": 0, "to": 1}})", "unload_slot and move renumber the chain; ask for them in separate calls" },
        { R"({"output_gain_db": 1, "join_step": 0})", "join_step must be a positive integer" },
        { R"({"output_gain_db": 1, "join_step": 1.5})", "join_step must be a positive integer" },
        { R"({"output_gain_db": 1, "join_step": "x"})", "join_step must be a positive integer" },
        { R"({"output_gain_db": 1, "pan": 0, "join_step": 1})", "join_step joins an output_gain_db change only" },
        { R"({"rack_bypass": true, "join_step": 1})", "join_step joins an output_gain_db change only" },
    });
}

TEST (ChainEditTool, EditsApplyInOrderAsOneStep)
{
    auto gain = registerScript (scripts::gain());
    auto mono = registerScript (scripts::mono());
    DispatcherRig rig;
    // The uids stay with their plug-ins when slots are renumbered, so they can prove the order
    // after the removal and the move.
    const auto a = rig.add (gain);
    const auto b = rig.add (mono);
    const auto missing = addPlaceholder (*rig.chain, "Tape", "", "not installed", false);

    struct Case
    {
        const char* arguments;
        const char* label;
        float gainDb, pan;
    };
    // The cases run on one rack and add up: the third names no gain, so it still expects the -60
    // dB of the second. Gain is held to -60..12 dB, so 20 becomes 12 and -100 becomes -60, whereas
    // a pan out of range is refused. Numbers may come as text, as the pan "-0.25" and the slot "1"
    // do.
    const Case cases[] {
        { R"({"output_gain_db": 20})", "output_gain", 12.0f, 0.0f },
        { R"({"output_gain_db": -100, "pan": "-0.25"})", "output_gain, pan", -60.0f, -0.25f },
        { R"({"pan": 1, "bypass": {"slot": "1", "bypassed": true}})", "pan, bypass", -60.0f, 1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments);
        const auto state = resultOf (rig.call ("chain_edit", c.arguments));
        // The label lists the edits of the call in order, yet the call is one step.
        EXPECT_EQ (rig.undoStack->undoLabel(), c.label);
        EXPECT_EQ (rig.chain->outputGainDb(), c.gainDb);
        EXPECT_EQ (rig.chain->pan(), c.pan);
        EXPECT_EQ (state["output_gain_db"], juce::var ((double) c.gainDb));
        EXPECT_EQ (state["undo_label"], juce::var (c.label));
    }
    EXPECT_TRUE (rig.chain->slots()[1].bypassed);
    // The newest activity entry names the plug-in that was bypassed, while the undo label of the
    // same call reads "pan, bypass".
    EXPECT_EQ (rig.log.entries().back().label, "bypassed Mono");

    // A missing plug-in's slot may be removed; a move names slots by where they are.
    resultOf (rig.call ("chain_edit", R"({"unload_slot": 2})"));
    EXPECT_EQ (rig.chain->uids(), (std::vector<juce::uint64> { a, b }));
    // The uid of a removed slot is no longer found.
    EXPECT_EQ (rig.chain->indexOf (missing), -1);
    const auto moved = resultOf (rig.call ("chain_edit", R"({"move": {"from": 1, "to": 0}})"));
    // Moving slot 1 to 0 turns a, b into b, a.
    EXPECT_EQ (rig.chain->uids(), (std::vector<juce::uint64> { b, a }));
    EXPECT_EQ (moved["slots"][0]["name"], juce::var ("Mono"));
    // Three cases, one removal and one move make five steps, though two of the cases changed two
    // things at once.
    EXPECT_EQ (rig.undoStack->undoList().size(), 5u);
    // Starting at 1, the five calls bring the revision to 6.
    EXPECT_EQ (rig.tools().revision(), 6u);

    // A lone rack bypass is no write: no step, no revision, no activity; chain_state shows it.
    const auto entries = rig.log.entries().size();
    // The revision is 6, so the 99 expected here is wrong, and the call still succeeds: a lone
    // rack bypass does not check it.
    const auto bypassed = resultOf (rig.call ("chain_edit", R"({"rack_bypass": true, "expect_revision": 99})"));
    EXPECT_EQ (bypassed["rack_bypassed"], juce::var (true));
    EXPECT_EQ (bypassed["revision"], juce::var (6));
    EXPECT_TRUE (rig.chain->isRackBypassed());
    EXPECT_EQ (rig.undoStack->undoList().size(), 5u);
    EXPECT_EQ (rig.log.entries().size(), entries);

    // With another edit it rides along in that edit's step.
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": 0, "rack_bypass": false})"));
    EXPECT_FALSE (rig.chain->isRackBypassed());
    // The step is labelled for the gain alone; the rack bypass that came along is not named.
    EXPECT_EQ (rig.undoStack->undoLabel(), "output_gain");
}

TEST (ChainEditTool, JoinStepMakesOneStepOfAGainDrag)
{
    DispatcherRig rig;
    const auto first = resultOf (rig.call ("chain_edit", R"({"output_gain_db": -2})"));
    // The step's number is kept as text so that it can be spliced into the JSON of the next call.
    const auto step = first["undo_step"].toString();
    const auto second = resultOf (rig.call ("chain_edit", "{\"output_gain_db\": -5, \"join_step\": " + step + "}"));
    EXPECT_EQ (second["undo_step"].toString(), step);
    // The second change went into the first one's step, so the list did not grow although the gain
    // moved from -2 to -5 dB.
    EXPECT_EQ (rig.undoStack->undoList().size(), 1u);
    EXPECT_EQ (rig.chain->outputGainDb(), -5.0f);
    // Two entries of one step: both texts stay, as their labels differ.
    EXPECT_EQ (rig.log.entries().back().step, (juce::uint64) step.getLargeIntValue());

    resultOf (rig.call ("undo"));
    EXPECT_EQ (rig.chain->outputGainDb(), 0.0f); // from before the first call

    // With something to redo the call pushes a step of its own; a step that is not the newest too.
    resultOf (rig.call ("chain_edit", "{\"output_gain_db\": -7, \"join_step\": " + step + "}"));
    // The undo above emptied the undo list and left something to redo, so the old step number
    // cannot be joined. The call is not refused: it becomes the one step in the list, under a new
    // number.
    EXPECT_EQ (rig.undoStack->undoList().size(), 1u);
    EXPECT_NE (juce::String (rig.undoStack->undoStep()), step);
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": -8, "join_step": 999})"));
    // No step 999 is at the top of the list, so this change also gets its own step, the second.
    EXPECT_EQ (rig.undoStack->undoList().size(), 2u);
}
}
