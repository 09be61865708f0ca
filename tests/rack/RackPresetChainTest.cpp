/*
 * Checks that a rack survives the way from a live chain to preset JSON and back, and that odd or
 * damaged input has a defined result. save and toVar turn a chain into an object with version,
 * gain, pan and slots; load reads such an object from a file, and applyFromVar rebuilds a chain
 * from it. A slot whose plug-in cannot be loaded becomes a placeholder that keeps the saved
 * object, so a later save does not lose it. The plug-ins are scripted, which lets a test choose an
 * empty state or a throw at a given stage. Problems come back as texts whose slot numbers count
 * from zero.
 */
#include "rack/Base64Block.h"
#include "rack/RackPreset.h"
#include "rack/SafeJson.h"
#include "tests/rack/SnapshotTestSupport.h"
#include "tests/support/JsonSupport.h"

namespace dorvel::testing
{
namespace
{
    // Writes version 1 whatever the number of slots, so tests can also pass in lists that are
    // longer than the rack takes.
    juce::var rackOf (juce::Array<juce::var> slots, double gain = 0.0, double pan = 0.0)
    {
        return jsonObject ({ { "version", 1 }, { "name", "test" }, { "output_gain_db", gain }, { "pan", pan },
                             { "slots", slots } });
    }

    // A slot object as the rack writes one, for a description and an optional state.
    juce::var savedSlot (const juce::PluginDescription& d, const juce::MemoryBlock* state = nullptr,
                         const juce::var& params = {}, const juce::var& exact = {})
    {
        // Labels and flags stay empty or false here. A test that needs them adds them afterwards
        // with withMember.
        return RackPreset::slotVar (d, "", false, state, params, false, exact);
    }

    juce::var withMember (juce::var object, const char* key, const juce::var& value)
    {
        // Copies of a juce::var share one underlying object, so setting the property without the
        // clone would also change the caller's. The value passed in has to be an object, as its
        // dynamic object is used unchecked.
        auto copy = object.clone();
        copy.getDynamicObject()->setProperty (key, value);
        return copy;
    }

    PluginScript named (PluginScript s, const juce::String& name) { return s.named (name); }
}

//==============================================================================
TEST (RackPresetChain, ASavedPresetListsLoadsAndRebuildsTheRack)
{
    ScratchFolder scratch;
    // Points the preset folder into the scratch folder, which is declared first and so outlives
    // this setting.
    ScopedEnv folder ("DORVEL_RACK_PRESET_DIR", (scratch / "presets").getFullPathName().toStdString());
    auto a = registerScript (named (scripts::gain(), "Preset A"));
    auto quiet = registerScript (named (scripts::gain(), "Preset Quiet").withEmptyState());

    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (a);
    rig.add (quiet);
    setParam (chain, 0, 0, 0.75f);
    setParam (chain, 1, 1, 0.25f);
    chain.setPresetName (0, "Warm");
    chain.setPresetEdited (0, true);
    chain.setBypassed (1, true);
    // "marker" is a member that the checks on live slots never mention. It shows that a held slot
    // is written back whole and not rebuilt from known fields.
    const auto heldObject = jsonObject ({ { "plugin", "<PLUGIN name=\"Held\" format=\"VST3\" file=\"/gone/Held.vst3\"/>" },
                                          { "state_b64", "" },
                                          { "marker", "kept" } });
    chain.insertSlot (chain.placeholderSlot (missingPlugin ("Held"), heldObject, "held after a crash", true));
    chain.setOutputGainDb (-3.5f);
    chain.setPan (0.25f);

    juce::String error;
    const auto file = RackPreset::save (chain, "My Rack", error);
    ASSERT_EQ (error, "");
    EXPECT_EQ (file, RackPreset::fileFor ("My Rack"));
    EXPECT_EQ (RackPreset::userPresetNames(), (juce::StringArray { "My Rack" }));

    // The file: the framework's multi-line writer, no zero byte.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    EXPECT_TRUE (bytes.toString().contains ("\n"));
    EXPECT_EQ (std::memchr (bytes.getData(), 0, bytes.getSize()), nullptr);

    const auto rack = RackPreset::load ("My Rack", error);
    ASSERT_EQ (error, "");
    EXPECT_EQ ((int) rack["version"], 1);
    EXPECT_EQ (rack["name"].toString(), "My Rack");
    EXPECT_EQ ((double) rack["output_gain_db"], -3.5);
    const auto* slots = rack["slots"].getArray();
    ASSERT_NE (slots, nullptr);
    ASSERT_EQ (slots->size(), 3);
    // A slot with a state: names to texts for people, exact values for the rack.
    const auto live = (*slots)[0];
    EXPECT_EQ (live["params"]["Gain"].toString(), ParamAccess::textAt (paramOf (chain, 0, 0), 0.75f, nullptr));
    // "#0" addresses the parameter by its index, and the normalised value is written with seven
    // decimals. This is what gets read back, while "params" holds display text for this slot.
    EXPECT_EQ (live["exact_params"]["#0"].toString(), "norm:0.7500000");
    EXPECT_EQ (live["preset_name"].toString(), "Warm");
    EXPECT_TRUE ((bool) live["preset_edited"]);
    // An empty state: its exact values under "params".
    const auto empty = (*slots)[1];
    EXPECT_EQ (empty["state_b64"].toString(), "0.");
    // With no state to restore from, "params" has to hold the exact values itself, so a second
    // list would add nothing.
    EXPECT_EQ (empty["params"]["#1"].toString(), "norm:0.2500000");
    EXPECT_FALSE (empty.hasProperty ("exact_params"));
    EXPECT_TRUE ((bool) empty["bypassed"]);
    // The held slot writes back what it keeps.
    EXPECT_EQ (oneLineJson ((*slots)[2]), oneLineJson (heldObject));

    ChainRig other;
    auto& next = *other.chain;
    // The empty third argument means that no still-current check is made before the chain is
    // changed.
    const auto problems = RackPreset::applyFromVar (next, rack, {});
    ASSERT_EQ (problems.size(), 1) << problems.joinIntoString ("\n");
    EXPECT_TRUE (problems[0].startsWith ("slot 2 (Held): ")) << problems[0];
    ASSERT_EQ (next.numSlots(), 3);
    EXPECT_NEAR (valueOf (next, 0, 0), 0.75f, 1e-6f);
    EXPECT_NEAR (valueOf (next, 1, 1), 0.25f, 1e-6f);
    EXPECT_EQ (next.outputGainDb(), -3.5f);
    EXPECT_EQ (next.pan(), 0.25f);
    const auto infos = next.slots();
    EXPECT_EQ (infos[0].presetName, "Warm");
    EXPECT_TRUE (infos[0].presetEdited);
    EXPECT_TRUE (infos[1].bypassed);
    EXPECT_TRUE (infos[2].placeholder);
    // The hold is not part of what is saved. On loading, the plug-in is tried like any other and
    // fails because it is missing, so this is a plain placeholder.
    EXPECT_FALSE (infos[2].crashHeld);
    EXPECT_EQ (oneLineJson (infos[2].saved), oneLineJson (heldObject));

    // Saving again over the same name replaces the file; nine slots make version 2.
    for (int i = 0; i < 6; ++i)
        rig.add (a);
    // Three slots plus six make nine. The first save with three slots was version 1, so the
    // version depends on the slot count.
    RackPreset::save (chain, "My Rack", error);
    ASSERT_EQ (error, "");
    EXPECT_EQ ((int) RackPreset::load ("My Rack", error)["version"], 2);
    EXPECT_EQ (RackPreset::userPresetNames().size(), 1);
}

TEST (RackPresetChain, APluginThatThrowsWhileSavedEndsTheSaveWithATextAndWritesNothing)
{
    ScratchFolder scratch;
    ScopedEnv folder ("DORVEL_RACK_PRESET_DIR", (scratch / "presets").getFullPathName().toStdString());
    auto thrower = registerScript (named (scripts::gain(), "Thrower"));

    ChainRig rig;
    rig.add (thrower);
    juce::String error;

    thrower->throwAt (Stage::getState, Throw::stdException);
    EXPECT_EQ (RackPreset::save (*rig.chain, "Broken", error), juce::File());
    // A standard exception adds its own message after the colon. The other kind of throw, tested
    // next, carries no text, so the sentence ends at "saved".
    EXPECT_EQ (error, "a plugin threw while rack preset \"Broken\" was saved: scripted failure in get state");

    thrower->throwAt (Stage::getState, Throw::nonStd);
    EXPECT_EQ (RackPreset::save (*rig.chain, "Broken", error), juce::File());
    EXPECT_EQ (error, "a plugin threw while rack preset \"Broken\" was saved");
    // Neither failed save may leave a file behind, not even a partial one that would show up in
    // the list.
    EXPECT_TRUE (RackPreset::userPresetNames().isEmpty());
}

TEST (RackPresetChain, TheStateBlockDecidesWhichValuesASavedSlotGets)
{
    auto stateful = registerScript (named (scripts::gain(), "Stateful"));
    auto stateless = registerScript (named (scripts::gain(), "Stateless").withEmptyState());
    ChainRig rig;
    auto& chain = *rig.chain;

    // No state ("0." is an empty block): "params" are set.
    {
        const juce::MemoryBlock none;
        // The two lists disagree on purpose, 0.25 against 0.9. Getting 0.25 shows that
        // "exact_params" is not used when the state is empty.
        const auto saved = savedSlot (stateless.description(), &none,
                                      jsonObject ({ { "#0", "norm:0.2500000" } }), jsonObject ({ { "#0", "norm:0.9" } }));
        juce::String error;
        auto slot = RackPreset::slotFromSaved (chain, stateless.description(), saved, error);
        ASSERT_NE (slot, nullptr) << error;
        EXPECT_NEAR (slot->instance->getParameters()[0]->getValue(), 0.25f, 1e-6f);
    }

    // A state: "params" are ignored, the state and then "exact_params" apply.
    {
        rig.add (stateful);
        setParam (chain, 0, 0, 0.8f);
        setParam (chain, 0, 1, 0.6f);
        juce::MemoryBlock state;
        chain.instanceAt (0)->getStateInformation (state);

        // The state holds 0.8 and 0.6. "params" asks for 0.1 on the first value and is ignored, so
        // 0.8 stays; "exact_params" then changes the second from 0.6 to 0.3. Applied the other way
        // round, the state would put 0.6 back.
        const auto saved = savedSlot (stateful.description(), &state, jsonObject ({ { "#0", "norm:0.1" } }),
                                      jsonObject ({ { "#1", "norm:0.3000000" } }));
        juce::String error;
        auto slot = RackPreset::slotFromSaved (chain, stateful.description(),
                                               withMember (withMember (saved, "preset_name", "Bright"), "bypassed", true),
                                               error);
        ASSERT_NE (slot, nullptr) << error;
        EXPECT_NEAR (slot->instance->getParameters()[0]->getValue(), 0.8f, 1e-6f);
        EXPECT_NEAR (slot->instance->getParameters()[1]->getValue(), 0.3f, 1e-6f);
        EXPECT_EQ (slot->presetName, "Bright");
        EXPECT_TRUE (slot->bypassed.load());
    }

    // Damaged state texts do not decode: the slot loads from its "params".
    for (auto* damaged : { "-5.AAAA", "99999999999999999999.AAAA", "8.AA", "abc", "" })
    {
        // A state text is a byte count, a dot and the data. The damaged ones include a negative
        // count, a count too large for an integer, eight bytes promised with only two characters
        // of data, and a text with no dot.
        const auto saved = withMember (savedSlot (stateless.description(), nullptr,
                                                  jsonObject ({ { "#0", "norm:0.5000000" } })),
                                       "state_b64", damaged);
        juce::String error;
        auto slot = RackPreset::slotFromSaved (chain, stateless.description(), saved, error);
        ASSERT_NE (slot, nullptr) << damaged << ": " << error;
        EXPECT_NEAR (slot->instance->getParameters()[0]->getValue(), 0.5f, 1e-6f) << damaged;
    }

    // A plug-in that cannot be made: no slot, the creation's error.
    juce::String error;
    EXPECT_EQ (RackPreset::slotFromSaved (chain, missingPlugin ("Nowhere"), savedSlot (missingPlugin ("Nowhere")), error),
               nullptr);
    EXPECT_NE (error, "");
}

TEST (RackPresetChain, EverySavedSlotComesBackLiveOrAsAPlaceholderThatKeepsIt)
{
    auto a = registerScript (named (scripts::gain(), "Keep A"));
    auto moved = registerScript (named (scripts::gain(), "Keep Moved").withIdentifier ("test:new place"));
    auto held = registerScript (named (scripts::gain(), "Keep Held"));
    ChainRig rig;
    auto& chain = *rig.chain;
    // A text that is not empty holds the plug-in back and becomes the slot's status; an empty one
    // lets it load.
    chain.setHoldReasonHook ([&] (const juce::PluginDescription& d)
    { return d.name == "Keep Held" ? juce::String ("not loaded: safe mode") : juce::String(); });
    // Asked with the saved description. Returning nothing means that no new place is known, and
    // the saved one stands.
    chain.setMovedPluginLookup ([&] (const juce::PluginDescription& d) -> std::optional<juce::PluginDescription>
    {
        if (d.fileOrIdentifier == "test:old place")
            return moved.description();
        return std::nullopt;
    });

    auto oldPlace = moved.description();
    oldPlace.fileOrIdentifier = "test:old place";
    const auto badXml = jsonObject ({ { "plugin", "<PLUGIN name=\"x\"" }, { "preset_name", "Label" },
                                      { "bypassed", true }, { "marker", 7 } });
    // The positions matter below: 0 loads, 1 and 2 have no readable description, 3 has moved, 4 is
    // held back and 5 is missing.
    juce::Array<juce::var> slots { savedSlot (a.description()),
                                   badXml,
                                   juce::var (5),
                                   savedSlot (oldPlace),
                                   savedSlot (held.description()),
                                   savedSlot (missingPlugin ("Absent")) };
    // Fills the list up to 18, two more than the 16 slots a rack keeps. The last two are then
    // replaced so that the message about dropped slots has to name one readable and one unreadable
    // description.
    for (int i = 0; slots.size() < 18; ++i)
        slots.add (savedSlot (a.description()));
    slots.set (16, savedSlot (missingPlugin ("Seventeenth")));
    slots.set (17, jsonObject ({ { "plugin", "broken" } }));

    CapturingLogger log;
    const auto problems = RackPreset::applyFromVar (chain, rackOf (slots), {});

    ASSERT_EQ (chain.numSlots(), 16);
    const auto infos = chain.slots();
    // The moved plug-in at position 3 is not among the problems: finding it elsewhere counts as
    // success and only goes to the log. The two dropped slots share one text.
    ASSERT_EQ (problems.size(), 5) << problems.joinIntoString ("\n");
    EXPECT_EQ (problems[0], "slot 1 (unknown plugin): bad plugin description");
    EXPECT_EQ (problems[1], "slot 2 (unknown plugin): bad plugin description");
    EXPECT_EQ (problems[2], "slot 4 (Keep Held): not loaded: safe mode");
    EXPECT_TRUE (problems[3].startsWith ("slot 5 (Absent): ")) << problems[3];
    EXPECT_EQ (problems[4], "slots after 16 were dropped: Seventeenth, unknown plugin");

    // A description that does not read: a placeholder keeping its whole object and its labels.
    EXPECT_TRUE (infos[1].placeholder);
    EXPECT_EQ (infos[1].description.name, "unknown plugin");
    EXPECT_EQ (infos[1].status, "bad plugin description");
    EXPECT_EQ (oneLineJson (infos[1].saved), oneLineJson (badXml));
    EXPECT_EQ (infos[1].presetName, "Label");
    EXPECT_TRUE (infos[1].bypassed);
    // Even a bare number is kept as it was, although it is no slot object.
    EXPECT_EQ (oneLineJson (infos[2].saved), "5");

    // A plug-in that moved loads from its new place, and the move is logged.
    EXPECT_FALSE (infos[3].placeholder);
    EXPECT_EQ (infos[3].description.fileOrIdentifier, "test:new place");
    EXPECT_EQ (log.countContaining ("[RackPreset] Keep Moved was saved at test:old place; loading it from test:new place"), 1);

    // Held back by the hook, and failed to load.
    EXPECT_TRUE (infos[4].placeholder);
    EXPECT_TRUE (infos[4].crashHeld);
    EXPECT_EQ (infos[4].status, "not loaded: safe mode");
    EXPECT_TRUE (infos[5].placeholder);
    EXPECT_FALSE (infos[5].crashHeld);

    // What the rack would save again holds every kept object unchanged.
    const auto again = RackPreset::toVar (chain, "again");
    EXPECT_EQ (oneLineJson (again["slots"][1]), oneLineJson (badXml));
    EXPECT_EQ (oneLineJson (again["slots"][4]), oneLineJson (slots[4]));
    EXPECT_EQ ((int) again["version"], 2);
}

TEST (RackPresetChain, GainAndPanFollowTheirRulesAndAStaleCallChangesNothing)
{
    auto a = registerScript (named (scripts::gain(), "Stage A"));
    ChainRig rig;
    auto& chain = *rig.chain;

    // Numbers out of range are clamped to -60..12 dB and -1..1. 1e39 is above the largest float,
    // about 3.4e38, so it is not finite and falls back to 0, whereas 1e30 still fits and is
    // clamped to 12. Texts and arrays count as missing and give 0 as well.
    const std::tuple<juce::var, juce::var, float, float> cases[] = { // gain, pan, expected gain, expected pan
        { -200.0, 1.7, -60.0f, 1.0f },
        { 6.0, -3.0, 6.0f, -1.0f },
        { 300.0, 0.25, 12.0f, 0.25f },   // would be +288 dBFS
        { 1e30, 0.0, 12.0f, 0.0f },      // finite as a float, yet the gain is infinite
        { {}, {}, 0.0f, 0.0f },
        { 1e39, "nan", 0.0f, 0.0f },
        { "inf", juce::var (juce::Array<juce::var> { 1 }), 0.0f, 0.0f },
    };
    for (auto& [gain, pan, expectedGain, expectedPan] : cases)
    {
        // Starts from values other than the defaults. A rack without gain or pan must set them to
        // 0, and this shows that the old ones are not simply left standing.
        chain.setOutputGainDb (99.0f);
        chain.setPan (0.5f);
        auto rack = rackOf ({ savedSlot (a.description()) });
        auto* o = rack.getDynamicObject();
        o->removeProperty ("output_gain_db");
        o->removeProperty ("pan");
        // A void entry in the table means that the member is left out altogether, not written as
        // null.
        if (! gain.isVoid())
            o->setProperty ("output_gain_db", gain);
        if (! pan.isVoid())
            o->setProperty ("pan", pan);
        // Clamping a value or falling back to 0 is not reported as a problem.
        EXPECT_TRUE (RackPreset::applyFromVar (chain, rack, {}).isEmpty());
        EXPECT_EQ (chain.outputGainDb(), expectedGain) << oneLineJson (rack);
        EXPECT_EQ (chain.pan(), expectedPan) << oneLineJson (rack);
    }

    // The still-current check answers false: nothing changes.
    rig.add (a);
    const auto uids = chain.uids();
    chain.setOutputGainDb (-1.0f);
    chain.setPan (0.1f);
    // The rack passed in has no slots and a different gain and pan, so even a partly applied
    // preset would show in one of the checks below.
    const auto changed = RackPreset::applyFromVar (chain, rackOf ({}, 5.0, 0.5), [] { return false; });
    EXPECT_EQ (changed, (juce::StringArray { "the chain changed during this call; read chain_state and try again" }));
    EXPECT_EQ (chain.uids(), uids);
    EXPECT_EQ (chain.outputGainDb(), -1.0f);
    EXPECT_EQ (chain.pan(), 0.1f);

    // Not a rack object at all.
    for (auto& notARack : { juce::var(), juce::var (3), juce::var (juce::Array<juce::var>()) })
        EXPECT_EQ (RackPreset::applyFromVar (chain, notARack, {}), (juce::StringArray { "preset is not an object" }));
    // A value that is not an object is refused before the chain is touched, unlike an object with
    // a bad slot list, which empties it.
    EXPECT_EQ (chain.uids(), uids);

    // A missing or wrong slot list counts as empty.
    EXPECT_TRUE (RackPreset::applyFromVar (chain, jsonObject ({ { "slots", "none" } }), [] { return true; }).isEmpty());
    // The check answered true this time, so the preset was applied and the slots that were in the
    // chain are gone.
    EXPECT_EQ (chain.numSlots(), 0);
}
}
