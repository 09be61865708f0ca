/*
 * Drives the tool dispatcher against scripted plug-ins and compares its answers, down to the exact
 * error texts, with the state left in the rig. A test registers a script and, where the call needs
 * an identifier, announces it with rig.know. It then asks the dispatcher's inner functions through
 * seam or sends JSON through rig.call. The chain, undo stack, log, scanner lists and crash record
 * belong to one rig per test, so the steps inside a test build on each other: slot numbers and
 * step counts depend on what was added before.
 */
#include "tests/dispatch/ChainToolsSupport.h"
#include "tests/support/MessageThread.h"

#include "rack/RackPreset.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

// Plug-in lookup, the guards before a load, instances outside the chain, and
// load_plugin and load_held_slot through the dispatcher's call.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // The names run from P0 to P(count - 1), so a count of 41 ends at P40.
    PluginScript withParams (const juce::String& name, int count)
    {
        auto s = scripts::gain();
        s.named (name);
        // The gain script's own parameters have to go first, or the count and the indexes would be
        // off by them.
        s.params.clear();
        for (int i = 0; i < count; ++i)
            s.withParam (ParamScript::linear ("P" + juce::String (i)));
        return s;
    }

    // A crash record's suspect entry for the script's plug-in.
    void suspect (DispatcherRig& rig, const ScriptHandle& script, bool restoreOnly)
    {
        // Starts from the entries already recorded, so that marking a second plug-in hands the
        // first one back to writeSuspects too.
        auto entries = rig.pedal->suspects();
        // Keyed by identifier, so a second entry for the same plug-in replaces the first. The 2 is
        // the load count that the refusal text repeats as "2 time(s)".
        entries[script.identifier()] = { 2, "2026-01-02T03:04:05", script->script().name, restoreOnly, {} };
        rig.pedal->writeSuspects (entries);
    }

    // Makes the given line the whole content of one of the scanner's list files. ASSERT_TRUE needs
    // a void function and leaves just this helper when the write fails; the calling test goes on.
    void writeList (DispatcherRig& rig, const char* file, const juce::String& line)
    {
        ASSERT_TRUE (rig.scanner->cacheFolder().getChildFile (file).replaceWithText (line + "\n"));
        // The file was written without the scanner's part in it, so the scanner has to read its
        // folder again before the guards can answer from the new line.
        rig.scanner->load();
    }

    // A crash-held placeholder that keeps the slot object of the script's plug-in.
    juce::uint64 addHeld (RackChain& chain, const ScriptHandle& script, const juce::String& reason)
    {
        const auto d = script.description();
        // Preset name Warm and 0.25 for the first parameter are what LoadHeldSlotTool later
        // expects to find on the loaded instance.
        auto saved = RackPreset::slotVar (d, "Warm", false, nullptr, jsonObject ({ { "#0", "norm:0.2500000" } }), false, {});
        // The last argument sets a held plug-in apart from one that is missing: with false the
        // error text advises reinstalling, with true it points to Load anyway.
        auto slot = chain.placeholderSlot (d, saved, reason, true);
        // Read before the move below, which leaves slot empty.
        const auto uid = slot->uid;
        EXPECT_TRUE (chain.insertSlot (std::move (slot)));
        return uid;
    }
}

// Two spellings lead to the same description: the bare file or identifier, and the longer string
// JUCE builds from the description.
TEST (PluginLookup, FindsByExactIdentifierOnly)
{
    auto gain = registerScript (PluginScript (scripts::gain()).withIdentifier ("/Plugins/Gain.vst3"));
    DispatcherRig rig;
    const auto id = rig.know (gain);
    auto& d = rig.tools();
    const auto description = gain.description();
    EXPECT_EQ (seam (d).findDescription (id)->name, "Gain");
    EXPECT_EQ (seam (d).findDescription (description.createIdentifierString())->fileOrIdentifier, id);
    // Near misses: nothing at all, the display name, the path in another case and the path with a
    // trailing blank. None may fall back to a looser match.
    for (auto* other : { "", "Gain", "/plugins/gain.vst3", "/Plugins/Gain.vst3 " })
        EXPECT_FALSE (seam (d).findDescription (other)) << other;
}

TEST (PluginGuards, BlacklistQuarantineAndAuv3InThatOrder)
{
    auto gain = registerScript (PluginScript (scripts::gain()).withIdentifier ("/Plugins/Gain.vst3"));
    auto v3 = registerScript (PluginScript (scripts::gain()).named ("Pad").withIdentifier ("au:pad"));
    v3->script();
    DispatcherRig rig;
    auto& d = rig.tools();
    EXPECT_EQ (seam (d).cannotHost (gain.description()), "");

    auto script = scripts::gain();
    script.named ("Pad V3").withIdentifier ("au:padv3");
    // This flag is what tells an AUv3 from an older Audio Unit here. Pad has the same format name
    // without the flag and is let through below.
    script.needsUnblockedMessageThread = true;
    auto auv3 = registerScript (script);
    EXPECT_EQ (seam (d).cannotHost (auv3.description ("AudioUnit")),
               "Pad V3 is an AUv3 Audio Unit, which Sonivane cannot host; load its VST3 or Audio Unit v2 version if it has one");
    EXPECT_EQ (seam (d).cannotHost (v3.description ("AudioUnit")), "");

    writeList (rig, PluginScanner::quarantinedFile, "/Plugins/Gain.vst3");
    EXPECT_EQ (seam (d).cannotHost (gain.description()),
               "plugin is quarantined by macOS Gatekeeper; remove the com.apple.quarantine attribute from its bundle");
    // The quarantine list still names the same path, so the plug-in is now on both lists and the
    // answer shows that the blacklist is asked first.
    writeList (rig, PluginScanner::blacklistFile, "/Plugins/Gain.vst3");
    EXPECT_EQ (seam (d).cannotHost (gain.description()), "plugin is blacklisted (crashed during scan)");
}

// The chain is slot 0 live, slot 1 missing and slot 2 held back, so each kind of slot gives its
// own answer from the same functions.
TEST (PluginGuards, PlaceholderTextsAndInstancesInTheChain)
{
    auto gain = registerScript (scripts::gain());
    auto held = registerScript (PluginScript (scripts::gain()).named ("Held"));
    DispatcherRig rig;
    auto& d = rig.tools();
    rig.add (gain);
    auto gone = missingPlugin ("Tape");
    gone.manufacturerName = "Acme";
    rig.chain->insertSlot (rig.chain->placeholderSlot (gone, jsonObject ({}), "not installed", false));
    addHeld (*rig.chain, held, "held back");

    // A live slot, an index past the end and a negative index all give the empty string, which
    // means there is no placeholder to complain about.
    EXPECT_EQ (seam (d).missingPluginError (0), "");
    EXPECT_EQ (seam (d).missingPluginError (3), "");
    EXPECT_EQ (seam (d).missingPluginError (-1), "");
    EXPECT_EQ (seam (d).missingPluginError (1),
               "slot 1 holds Tape by Acme, which could not be loaded (not installed); its settings are kept for the project. "
               "Reinstall or authorize the plugin and reopen the project, or remove the slot with chain_edit unload_slot.");
    EXPECT_EQ (seam (d).missingPluginError (2), "slot 2 holds Held, which was not loaded (held back); its settings are kept. Only "
                                         "the user can load it, with Load anyway in the slot's menu.");

    // Starts at 7, which neither answer below produces, so both calls must write it: -1 beside a
    // live instance, and the slot index 2 beside a null one.
    int placeholder = 7;
    EXPECT_EQ (seam (d).chainInstanceOf (gain.description(), placeholder), rig.chain->instanceAt (0));
    EXPECT_EQ (placeholder, -1);
    EXPECT_EQ (seam (d).chainInstanceOf (held.description(), placeholder), nullptr);
    EXPECT_EQ (placeholder, 2);
    // A placeholder's own text wins over the creation error passed in, so "x" does not appear.
    // With -1 there is no placeholder and the reason is wrapped instead.
    EXPECT_EQ (seam (d).cannotInstantiate (placeholder, "x"), seam (d).missingPluginError (2));
    EXPECT_EQ (seam (d).cannotInstantiate (-1, "no licence"), "cannot instantiate plugin: no licence");
}

// An instance made outside the chain must come back prepared and be entered in the crash record
// like a load into a slot.
TEST (PluginGuards, TemporaryInstancesAreWatchedByTheCrashRecord)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig (false, true);
    auto& d = rig.tools();
    juce::String error;

    auto instance = seam (d).temporaryInstance (gain.description(), error);
    ASSERT_NE (instance, nullptr) << error;
    // Nothing has prepared the analysis yet, so these are the values used until it has a rate of
    // its own.
    EXPECT_EQ (instance->getSampleRate(), 48000.0);
    EXPECT_EQ (instance->getBlockSize(), 512);
    EXPECT_EQ (gain->counts().prepares, 1);
    auto loads = rig.pedal->currentLoads();
    ASSERT_EQ (loads.size(), 1u);
    // Both marks are set by the time the caller gets the instance, although no slot was made for
    // it.
    EXPECT_TRUE (loads[0].loaded);
    EXPECT_TRUE (loads[0].setUp);
    EXPECT_TRUE (rig.chain->uids().empty());

    // Once the analysis is prepared, a new temporary instance takes its rate from there: 96000 in
    // place of 48000.
    rig.analysis.prepare (96000.0, 2, 3, true);
    EXPECT_EQ (seam (d).temporaryInstance (gain.description(), error)->getSampleRate(), 96000.0);

    // Where the plug-in throws, what it throws, and the exact text the caller must get.
    struct Case
    {
        Stage stage;
        Throw kind;
        const char* error;
    };
    // A standard exception adds its message after the colon. Anything else thrown carries no
    // message, so the text ends before the colon.
    const Case cases[] { { Stage::create, Throw::stdException, "plugin threw while it was loaded: scripted failure in create" },
                         { Stage::prepare, Throw::stdException, "plugin threw while it was loaded: scripted failure in prepare" },
                         { Stage::create, Throw::nonStd, "plugin threw while it was loaded" } };
    for (const auto& c : cases)
    {
        gain->throwAt (c.stage, c.kind, 1);
        // Emptied so that the text of the round before cannot pass for this one's.
        error.clear();
        EXPECT_EQ (seam (d).temporaryInstance (gain.description(), error), nullptr);
        EXPECT_EQ (error, c.error);
        // The newest entry belongs to the load that has just failed. It must be marked as set up
        // even though no instance came back.
        const auto last = rig.pedal->currentLoads().back();
        EXPECT_TRUE (last.setUp); // on every way out
    }
}

TEST (LoadPluginTool, RefusalsLeaveNoStepSlotOrEntry)
{
    auto gain = registerScript (scripts::gain());
    auto broken = registerScript (PluginScript (scripts::gain()).named ("Broken"));
    broken->refuseCreation ("no licence found");
    auto crash = registerScript (PluginScript (scripts::gain()).named ("Crash"));
    crash->throwAt (Stage::prepare);
    DispatcherRig rig (false, true);
    const auto id = rig.know (gain);
    const auto brokenId = rig.know (broken);
    const auto crashId = rig.know (crash);
    // Fills slots 0 to 4, so below a load into slot 0 would replace and a load into slot 5 would
    // append. Both paths get a failing plug-in.
    for (int i = 0; i < 5; ++i)
        rig.add (gain);

    // The slot goes in without quotes, so "-1" and "16" reach the tool as JSON numbers.
    const auto load = [&] (const juce::String& slot, const juce::String& plugin) {
        return "{\"slot\": " + slot + ", \"plugin_id\": \"" + plugin + "\"}";
    };
    // The rows follow the order of the checks: the slot's type, its range, the presence of
    // plugin_id, the lookup and then the load. The second row has two faults and is answered for
    // the slot. An object as plugin_id counts as none given.
    expectRefusals (rig, "load_plugin", {
        { "{}", "slot is required and must be an integer 0-15" },
        { R"({"slot": "first", "plugin_id": "x"})", "slot is required and must be an integer 0-15" },
        { load ("16", id), "slot out of range (0-15)" },
        { load ("-1", id), "slot out of range (0-15)" },
        { R"({"slot": 0})", "plugin_id is required" },
        { R"({"slot": 0, "plugin_id": ""})", "plugin_id is required" },
        { R"({"slot": 0, "plugin_id": {}})", "plugin_id is required" },
        { load ("0", "Gain"), "unknown plugin_id: Gain" },
        { load ("0", brokenId), "no licence found" },
        { load ("5", crashId), "plugin threw while loading: scripted failure in prepare" },
    });

    // With every slot taken, an index past the end can no longer append. Slot 16 was out of range
    // with five plug-ins and now gets the advice to replace or unload; a negative slot is still a
    // range error.
    while (rig.chain->numSlots() < RackChain::maxSlots)
        rig.add (gain);
    expectRefusals (rig, "load_plugin", { { load ("16", id), "the rack is full (16 plugins): replace one (slot 0-15) or unload one first" },
                                          { load ("99", id), "the rack is full (16 plugins): replace one (slot 0-15) or unload one first" },
                                          { load ("-1", id), "slot out of range (0-15)" } });
}

TEST (LoadPluginTool, AppendsPastTheEndReplacesInPlaceAndListsFortyNames)
{
    auto gain = registerScript (scripts::gain());
    auto many = registerScript (withParams ("Many", 41));
    DispatcherRig rig;
    const auto gainId = rig.know (gain);
    const auto manyId = rig.know (many);
    rig.add (gain);
    const auto second = rig.add (gain);

    // Two slots are in use, so asking for slot 3 appends at the first free index, and the answer
    // says 2.
    const auto appended = resultOf (rig.call ("load_plugin", "{\"slot\": 3, \"plugin_id\": \"" + manyId + "\"}"));
    EXPECT_EQ (keysOf (appended), juce::StringArray ({ "slot", "param_count", "param_names", "names_truncated", "chain", "revision" }));
    EXPECT_EQ (appended["slot"], juce::var (2));
    EXPECT_EQ (appended["param_count"], juce::var (41));
    // Of the 41 names the first 40 are listed, P0 to P39, while param_count still gives the true
    // number.
    EXPECT_EQ (appended["param_names"].size(), 40);
    EXPECT_EQ (appended["param_names"][39], juce::var ("P39"));
    EXPECT_EQ (appended["names_truncated"], juce::var (true));
    EXPECT_FALSE (appended.hasProperty ("params"));
    EXPECT_EQ (appended["chain"]["slots"][2]["name"], juce::var ("Many"));
    EXPECT_EQ (appended["revision"], juce::var (2));
    EXPECT_EQ (rig.undoStack->undoLabel(), "load_plugin");
    EXPECT_EQ (rig.log.entries().back().label, "loaded Many");

    // The slot is a string here: digits in quotes are accepted, where "first" was refused. With
    // full set, the name list is not cut and the parameter rows come along.
    const auto replaced = resultOf (rig.call ("load_plugin", "{\"slot\": \"0\", \"plugin_id\": \"" + manyId + "\", \"full\": true}"));
    EXPECT_EQ (replaced["slot"], juce::var (0));
    EXPECT_EQ (replaced["param_names"].size(), 41);
    EXPECT_FALSE (replaced.hasProperty ("names_truncated"));
    EXPECT_EQ (replaced["params"].size(), 41);
    EXPECT_EQ (replaced["params"][40]["name"], juce::var ("P40"));
    // Replacing keeps the number of slots, and the neighbour in slot 1 keeps its uid.
    EXPECT_EQ (rig.chain->numSlots(), 3);
    EXPECT_EQ (rig.chain->uidAt (1), second);

    const auto small = resultOf (rig.call ("load_plugin", "{\"slot\": 1, \"plugin_id\": \"" + gainId + "\"}"));
    EXPECT_EQ (oneLineJson (small["param_names"]), R"(["Gain", "Mix"])");
    // One step for each of the three calls; the plug-ins put in with rig.add left none.
    EXPECT_EQ (rig.undoStack->undoList().size(), 3u);
}

TEST (LoadPluginTool, SuspectsNeedAJsonTrueAndAreForgivenWhenTheySurvive)
{
    auto plain = registerScript (PluginScript (scripts::gain()).named ("Fuzz").withIdentifier ("/Plugins/Fuzz.vst3"));
    auto once = registerScript (PluginScript (scripts::gain()).named ("Once").withIdentifier ("/Plugins/Once.vst3"));
    DispatcherRig rig (false, true);
    const auto plainId = rig.know (plain);
    const auto onceId = rig.know (once);
    suspect (rig, plain, false);
    // Marked restoreOnly, so load_plugin takes this one further down without force.
    suspect (rig, once, true);

    // Built from the recorded entry, so the rows below compare against the same count and date
    // that the tool reads.
    const auto refusal = CrashPedal::refusal ("Fuzz", *rig.pedal->suspect (plainId));
    EXPECT_TRUE (refusal.startsWith ("Fuzz was loaded 2 time(s) shortly before the host crashed (last "));
    const auto load = [&] (const juce::String& force) {
        return "{\"slot\": 0, \"plugin_id\": \"" + plainId + "\"" + (force.isEmpty() ? juce::String() : ", \"force\": " + force) + "}";
    };
    // Only the JSON true is consent: what var's conversion calls true is not.
    std::vector<Refusal> refused;
    // The empty string leaves force out of the call; the others send it with a value that is not
    // the JSON true.
    for (auto* force : { "", "false", "\"yes\"", "\"true\"", "1", "{}", "[1]" })
        refused.push_back ({ load (force), refusal });
    expectRefusals (rig, "load_plugin", refused);

    resultOf (rig.call ("load_plugin", load ("true")));
    resultOf (rig.call ("load_plugin", "{\"slot\": 1, \"plugin_id\": \"" + onceId + "\"}"));
    EXPECT_EQ (rig.chain->numSlots(), 2);

    // Both run on the user's word: past 30 s without a crash they are forgiven.
    rig.pedal->tick (clock::epochMs(), -1.0);
    // The time is passed in, so 31 seconds go by without waiting.
    rig.pedal->tick (clock::epochMs() + 31000, -1.0);
    EXPECT_FALSE (rig.pedal->suspect (plainId));
    EXPECT_FALSE (rig.pedal->suspect (onceId));
}

TEST (LoadPluginTool, AChainChangedWhileThePluginLoadsLeavesNoStepAndNoSlot)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    // Two are needed: the first case unloads slot 0, and the second case then replaces the one
    // that moved up into it.
    rig.add (gain);
    rig.add (gain);

    // Another caller on the message thread runs while the plug-in is created.
    std::function<void()> meanwhile;
    auto script = PluginScript (scripts::gain()).named ("Slow");
    // Posts the pending change and pumps messages, so the change runs in the middle of the
    // creation. The exchange empties meanwhile, so it is posted once per round. It is captured by
    // reference because each round sets it after the script is registered.
    script.duringCreation = [&meanwhile] {
        if (meanwhile)
            juce::MessageManager::callAsync (std::exchange (meanwhile, nullptr));
        pumpMessages (5);
    };
    auto slow = registerScript (script);
    const auto id = rig.know (slow);

    const std::vector<std::pair<const char*, std::function<void()>>> cases {
        { "the replaced slot goes", [&] { rig.chain->unloadPlugin (0); } },
        { "the history is cleared", [&] { rig.undoStack->clear(); } },
    };
    for (const auto& [what, change] : cases)
    {
        SCOPED_TRACE (what);
        // A known step beneath the load's own: if the failed load takes back exactly one step,
        // this label is on top again.
        rig.undoStack->push ("before");
        const auto slots = rig.chain->numSlots();
        const auto revision = rig.tools().revision();
        meanwhile = change;
        const auto answer = rig.call ("load_plugin", "{\"slot\": 0, \"plugin_id\": \"" + id + "\"}");
        EXPECT_EQ (answer["error"], juce::var (ToolDispatcher::chainChangedText));
        // In the first case "before" is still on the stack, so the last push can only have been
        // the load's own step, taken off again. In the second case the clearing removed both.
        EXPECT_FALSE (rig.undoStack->contains (rig.undoStack->lastPushId()));
        EXPECT_EQ (rig.undoStack->undoLabel(), juce::String (std::string (what) == "the history is cleared" ? "" : "before"));
        // Not equal, because the first case really does take a slot away.
        EXPECT_LE (rig.chain->numSlots(), slots);
        for (auto& s : rig.chain->slots())
            EXPECT_NE (s.description.name, "Slow");
        // The other caller's change went straight to the chain or the history, and the failed call
        // must not count as a revision either.
        EXPECT_EQ (rig.tools().revision(), revision);
    }
}

TEST (LoadHeldSlotTool, LoadsWhatTheProjectSavedOnTheUsersWord)
{
    auto gain = registerScript (PluginScript (scripts::gain()).withIdentifier ("/Plugins/Gain.vst3"));
    auto broken = registerScript (PluginScript (scripts::gain()).named ("Broken").withIdentifier ("/Plugins/Broken.vst3"));
    DispatcherRig rig (false, true);
    rig.add (gain);
    auto gone = missingPlugin ("Tape");
    rig.chain->insertSlot (rig.chain->placeholderSlot (gone, jsonObject ({}), "not installed", false));
    const auto heldUid = addHeld (*rig.chain, gain, "held back after a crash");
    addHeld (*rig.chain, broken, "held back after a crash");
    broken->refuseCreation ("no licence found");
    // The held plug-in is also a suspect that load_plugin would refuse without force. Here the
    // call itself is the consent, and none is passed.
    suspect (rig, gain, false);

    // A live slot, a plug-in that is not installed and an index past the end get the same text:
    // none of them is held back. Slot 3 is held, so it gets as far as the creation and reports why
    // that failed.
    expectRefusals (rig, "load_held_slot", {
        { "{}", "slot is required and must be an integer" },
        { R"({"slot": 0})", "slot 0 holds no plugin waiting to be loaded" },
        { R"({"slot": 1})", "slot 1 holds no plugin waiting to be loaded" },
        { R"({"slot": 9})", "slot 9 holds no plugin waiting to be loaded" },
        { R"({"slot": 3})", "could not load Broken: no licence found" },
    });

    const auto loaded = resultOf (rig.call ("load_held_slot", R"({"slot": 2})"));
    EXPECT_EQ (keysOf (loaded), juce::StringArray ({ "slot", "chain", "revision" }));
    EXPECT_EQ (loaded["slot"], juce::var (2));
    // The loaded plug-in sits at the same index under a new uid, so the placeholder's uid leads
    // nowhere.
    EXPECT_EQ (rig.chain->indexOf (heldUid), -1);
    ASSERT_NE (rig.chain->instanceAt (2), nullptr);
    // The normalised value saved by addHeld, so the placeholder's settings went into the new
    // instance.
    EXPECT_FLOAT_EQ (rig.chain->instanceAt (2)->getParameters()[0]->getValue(), 0.25f);
    EXPECT_EQ (loaded["chain"]["slots"][2]["preset"], juce::var ("Warm"));
    EXPECT_EQ (rig.undoStack->undoLabel(), "load_held_slot");
    EXPECT_EQ (rig.log.entries().back().label, "loaded Gain");

    rig.pedal->tick (clock::epochMs(), -1.0);
    rig.pedal->tick (clock::epochMs() + 31000, -1.0);
    EXPECT_FALSE (rig.pedal->suspect ("/Plugins/Gain.vst3"));
}
}
