/*
 * Drives undo, redo and the rack preset tools with JSON arguments, as a client would, and compares
 * the answers with the chain, the undo stack, the log and the files on disk. Tests that save
 * presets first point an environment variable at a scratch folder, so the order in which folder,
 * variable and rig are built matters. Edits made through calls fill the undo list, and loading a
 * preset adds one step to it. The later tests break a load or a save halfway, by a throwing hook
 * or a file planted during the save, and check what is left behind.
 */
#include "tests/dispatch/ChainToolsSupport.h"

#include "rack/RackPreset.h"

#include <gtest/gtest.h>

#include <stdexcept>

// undo, redo and the rack preset tools through the dispatcher's call.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // A rig whose rack presets live in a folder of their own.
    struct PresetRig
    {
        // Slots of a gain plug-in and of one with a parameter of every kind.
        void twoSlots()
        {
            rig.add (gain);
            rig.add (kinds);
        }

        // Members are built in this order and destroyed in reverse: the folder exists before the
        // variable names it, the variable is set before the rig starts, and the rig is gone before
        // the script handles and the folder are released.
        ScratchFolder folder;
        ScopedEnv presetDir { "DORVEL_RACK_PRESET_DIR", folder.file().getFullPathName().toStdString() };
        ScriptHandle gain = registerScript (scripts::gain());
        ScriptHandle kinds = registerScript (scripts::manyKinds());
        DispatcherRig rig;
    };

    juce::String paramText (DispatcherRig& rig, int slot, int index)
    {
        // The slot must hold a live instance and the index must be one of its parameters, as both
        // pointers are used at once.
        return rig.chain->instanceAt (slot)->getParameters()[index]->getCurrentValueAsText();
    }
}

TEST (UndoRedoTools, ExpectStepAndEmptyLists)
{
    DispatcherRig rig;
    // With nothing to undo the next step counts as 0, so expecting 0 passes the step check and
    // meets the empty list, while 5 is stale. A negative number is refused as if it were no
    // integer.
    expectRefusals (rig, "undo", {
        { "{}", "nothing to undo" },
        { R"({"expect_step": 0})", "nothing to undo" },
        { R"({"expect_step": 5})", "stale_step: the next undo is not the step you meant (it is 0); call chain_state" },
        { R"({"expect_step": -1})", "expect_step must be an integer" },
        { R"({"expect_step": "one"})", "expect_step must be an integer" },
    });
    expectRefusals (rig, "redo", { { "{}", "nothing to redo" },
                                   { R"({"expect_step": 2})", "stale_step: the next redo is not the step you meant (it is 0); call chain_state" } });

    resultOf (rig.call ("chain_edit", R"({"output_gain_db": -4})"));
    resultOf (rig.call ("chain_edit", R"({"pan": 0.5})"));
    // Two edits, numbered 1 and 2; the number names the step that undo would take next.
    const auto step = resultOf (rig.call ("chain_state"))["undo_step"];
    EXPECT_EQ (step, juce::var (2));

    const auto undone = resultOf (rig.call ("undo", R"({"expect_step": 2})"));
    EXPECT_EQ (oneLineJson (undone), oneLineJson (undone)); // stable
    EXPECT_EQ (undone["undone"], juce::var ("pan"));
    EXPECT_EQ (undone["chain"]["pan"], juce::var (0.0));
    // The step keeps its number when it moves to the redo list, so the same 2 now names the next
    // redo.
    EXPECT_EQ (undone["chain"]["redo_step"], juce::var (2));
    EXPECT_EQ (oneLineJson (undone["restore_errors"]), "[]");
    EXPECT_EQ (rig.log.entries().back().label, "undid: pan");
    // The same call again meets the next step.
    expectRefusals (rig, "undo", { { R"({"expect_step": 2})", "stale_step: the next undo is not the step you meant (it is 1); call chain_state" } });

    // The expected step may also come as a string of digits, unlike "one" above.
    const auto redone = resultOf (rig.call ("redo", R"({"expect_step": "2"})"));
    EXPECT_EQ (redone["redone"], juce::var ("pan"));
    EXPECT_EQ (rig.chain->pan(), 0.5f);
    EXPECT_EQ (rig.log.entries().back().label, "redid: pan");

    // A new write empties the redo list.
    resultOf (rig.call ("undo"));
    // The pan step was just undone and waits in the redo list; this edit starts another line of
    // history, so redo has nothing left.
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": -1})"));
    expectRefusals (rig, "redo", { { "{}", "nothing to redo" } });
}

TEST (RackPresetTools, SaveListAndRefusals)
{
    PresetRig p;
    auto& rig = p.rig;
    rig.add (p.gain);
    expectRefusals (rig, "save_rack_preset", { { "{}", "name required" }, { R"({"name": "   "})", "name required" } });
    expectRefusals (rig, "load_rack_preset", {
        { "{}", "name is required (list_rack_presets names the saved rack presets)" },
        { R"({"name": " "})", "name is required (list_rack_presets names the saved rack presets)" },
        { R"({"name": "Nope"})", "rack preset not found: Nope (no rack presets are saved yet)" },
    });

    const auto saved = resultOf (rig.call ("save_rack_preset", R"({"name": " Vocal "})"));
    EXPECT_EQ (saved["name"], juce::var ("Vocal"));
    EXPECT_EQ (saved["file"], juce::var (RackPreset::fileFor ("Vocal").getFullPathName()));
    EXPECT_EQ (saved["overwritten"], juce::var (false));
    // Saving only reads the chain: the revision stays at its starting value and no undo step
    // appears.
    EXPECT_EQ (saved["revision"], juce::var (1)); // no write
    EXPECT_TRUE (rig.undoStack->undoList().empty());

    expectRefusals (rig, "save_rack_preset", {
        { R"({"name": "Vocal"})", "rack preset \"Vocal\" already exists; pass overwrite: true to replace it or choose another name" },
        { R"({"name": "Vocal", "overwrite": false})", "rack preset \"Vocal\" already exists; pass overwrite: true to replace it or choose another name" },
    });
    EXPECT_EQ (resultOf (rig.call ("save_rack_preset", R"({"name": "Vocal", "overwrite": true})"))["overwritten"], juce::var (true));
    resultOf (rig.call ("save_rack_preset", R"({"name": "bass"})"));
    // The list ignores case, since plain character order would put "Vocal" before "bass". The
    // unknown argument does no harm.
    EXPECT_EQ (oneLineJson (resultOf (rig.call ("list_rack_presets", R"({"anything": 1})"))["presets"]),
               R"([{"name": "bass"}, {"name": "Vocal"}])");

    // 25 saved: an unknown name lists the first 20 and "...".
    for (int i = 0; i < 23; ++i)
        resultOf (rig.call ("save_rack_preset", "{\"name\": \"P" + juce::String (i).paddedLeft ('0', 2) + "\"}"));
    // There are 2 + 23 = 25 names. Taking them from RackPreset gives the expected message the same
    // order as the tool's; removing from index 20 leaves the first 20, as the count is clipped to
    // the end of the array.
    auto names = RackPreset::userPresetNames();
    names.removeRange (20, names.size());
    expectRefusals (rig, "load_rack_preset", {
        { R"({"name": "Nope"})", "rack preset not found: Nope (available: " + names.joinIntoString (", ") + ", ...)" },
    });
    // Written straight to disk to get a version number the rack does not accept; the rest is
    // well-formed JSON, so the refusal is about the version.
    ASSERT_TRUE (RackPreset::fileFor ("Broken").replaceWithText ("{\"version\": 9, \"slots\": []}"));
    expectRefusals (rig, "load_rack_preset", { { R"({"name": "Broken"})", "rack preset \"Broken\" was saved by a newer Sonivane (version 9)" } });

    {
        // Covers the rig's own folder setting until the block ends. All three tools must refuse
        // with the same words, the listing included, rather than answer with an empty list.
        const ScopedEnv relative ("DORVEL_RACK_PRESET_DIR", "relative/dir");
        const juce::String problem = "rack preset directory override DORVEL_RACK_PRESET_DIR is not an absolute path";
        expectRefusals (rig, "save_rack_preset", { { R"({"name": "X"})", problem } });
        expectRefusals (rig, "list_rack_presets", { { "{}", problem } });
        expectRefusals (rig, "load_rack_preset", { { R"({"name": "X"})", problem } });
    }
}

// A name with characters a file name cannot hold is saved, listed and answered
// as stored, so the answered name loads it; the name as given finds it too.
TEST (RackPresetTools, ThePresetIsAnsweredByTheNameItIsStoredUnder)
{
    PresetRig p;
    auto& rig = p.rig;
    rig.add (p.gain);

    const auto saved = resultOf (rig.call ("save_rack_preset", R"({"name": "Real plugs / test"})"));
    // Only the slash goes; the spaces on both sides of it stay, which makes two in a row.
    EXPECT_EQ (saved["name"], juce::var ("Real plugs  test"));
    EXPECT_EQ (saved["file"], juce::var (RackPreset::fileFor ("Real plugs  test").getFullPathName()));
    EXPECT_EQ (oneLineJson (resultOf (rig.call ("list_rack_presets"))["presets"]), R"([{"name": "Real plugs  test"}])");
    juce::var stored;
    // The name inside the file must match the file's own name, not the text the client sent.
    ASSERT_TRUE (juce::JSON::parse (RackPreset::fileFor ("Real plugs  test").loadFileAsString(), stored).wasOk());
    EXPECT_EQ (stored["name"], saved["name"]);

    for (const auto* asked : { "Real plugs  test", "Real plugs / test" })
    {
        const auto loaded = resultOf (rig.call ("load_rack_preset", "{\"name\": \"" + juce::String (asked) + "\"}"));
        EXPECT_EQ (loaded["name"], saved["name"]) << asked;
        EXPECT_EQ (rig.log.entries().back().label, "loaded rack preset Real plugs  test") << asked;
    }
    // Different requests can meet in one file: "|" is dropped just like "/", so this name collides
    // with the one saved above. "//?" has nothing left once its characters go.
    expectRefusals (rig, "save_rack_preset", {
        { R"({"name": "Real plugs | test"})", "rack preset \"Real plugs  test\" already exists; pass overwrite: true to replace it or choose another name" },
        { R"({"name": "//?"})", "rack preset name \"//?\" has no character a file name can hold; choose another name" },
    });

    // What is left at the end after the characters go is trimmed, or the listed name would not load.
    EXPECT_EQ (resultOf (rig.call ("save_rack_preset", R"({"name": "Bass /"})"))["name"], juce::var ("Bass"));
    EXPECT_EQ (resultOf (rig.call ("load_rack_preset", R"({"name": "Bass"})"))["name"], juce::var ("Bass"));
}

TEST (RackPresetTools, LoadIsOneStepAndIgnoresTheRevision)
{
    PresetRig p;
    auto& rig = p.rig;
    p.twoSlots();
    // These parameter texts, the gain and the pan are what the preset must bring back. -3.5 and
    // -0.25 are exact in binary, so the float comparisons below can be exact too.
    resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Gain": "-7.5 dB"}})"));
    resultOf (rig.call ("set_params", R"({"slot": 1, "params": {"Frequency": "2.40 kHz"}})"));
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": -3.5, "pan": -0.25})"));
    resultOf (rig.call ("save_rack_preset", R"({"name": "Mix"})"));
    const auto texts = [&rig] { return paramText (rig, 0, 0) + "|" + paramText (rig, 1, 0); };
    const auto saved = texts();

    // Moves the chain away from the preset in slots, gain and pan, so that a load that did nothing
    // would show.
    resultOf (rig.call ("chain_edit", R"({"unload_slot": 0})"));
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": 0, "pan": 0})"));
    const auto undoBefore = rig.undoStack->undoList().size();

    // Five writes have come before this call, so revision 1 is an old one, and the load goes
    // through all the same.
    const auto loaded = resultOf (rig.call ("load_rack_preset", R"({"name": "Mix", "expect_revision": 1})"));
    EXPECT_EQ (loaded["name"], juce::var ("Mix"));
    EXPECT_EQ (oneLineJson (loaded["restore_errors"]), "[]");
    EXPECT_EQ (loaded["chain"]["slots"].size(), 2);
    EXPECT_EQ (texts(), saved);
    EXPECT_EQ (rig.chain->outputGainDb(), -3.5f);
    EXPECT_EQ (rig.chain->pan(), -0.25f);
    // Slots, parameters, gain and pan come back as one entry, so a single undo takes back the
    // whole load.
    EXPECT_EQ (rig.undoStack->undoList().size(), undoBefore + 1);
    EXPECT_EQ (rig.undoStack->undoLabel(), "load_rack_preset");
    EXPECT_EQ (rig.log.entries().back().label, "loaded rack preset Mix");

    // Undo and redo give back exact values, gain and pan.
    resultOf (rig.call ("undo"));
    // Back to the state just before the load, not before the save: slot 0 unloaded and the gain at
    // 0.
    EXPECT_EQ (rig.chain->numSlots(), 1);
    EXPECT_EQ (rig.chain->outputGainDb(), 0.0f);
    resultOf (rig.call ("redo"));
    EXPECT_EQ (texts(), saved);
    EXPECT_EQ (rig.chain->pan(), -0.25f);

    // A plug-in that is gone stays a placeholder, reported per slot.
    {
        // Moving the handle out and then emptying it releases the script's registration, so the
        // gain plug-in can no longer be made.
        auto gone = std::move (p.gain);
        gone = {};
    }
    const auto partly = resultOf (rig.call ("load_rack_preset", R"({"name": "Mix"})"));
    // One error for two slots: the other plug-in is still registered and loads, and the call as a
    // whole succeeds.
    ASSERT_EQ (partly["restore_errors"].size(), 1);
    EXPECT_TRUE (partly["restore_errors"][0].toString().startsWith ("slot 0 (Gain): ")) << oneLineJson (partly);
    EXPECT_EQ (partly["chain"]["slots"][0]["missing"], juce::var (true));
}

TEST (RackPresetTools, ARebuildThatThrowsLeavesNoStepAndPutsTheChainBack)
{
    PresetRig p;
    auto& rig = p.rig;
    p.twoSlots();
    resultOf (rig.call ("save_rack_preset", R"({"name": "Two"})"));
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": -2})"));
    resultOf (rig.call ("chain_edit", R"({"output_gain_db": -4})"));
    // Leaves the gain at -2 with the -4 edit waiting for redo, so the loop can see whether a
    // failed load loses redo entries.
    resultOf (rig.call ("undo"));

    struct Case
    {
        const char* what;
        std::function<void()> meanwhile; // what the rebuild does before it throws
        bool stepStays;
    };
    int calls = 0;
    const Case cases[] {
        { "nothing changed yet", [] {}, false },
        { "the gain moved", [&rig] { rig.chain->setOutputGainDb (-30.0f); }, false },
        // Putting back needs the removed slot made anew, which throws as well.
        { "a slot went", [&rig] { if (rig.chain->numSlots() == 2) rig.chain->unloadPlugin (0); }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Taken anew in each round, so a case is compared with the state it started from.
        const auto uids = rig.chain->uids();
        const auto undo = rig.undoStack->undoList().size();
        const auto redo = rig.undoStack->redoList().size();
        const auto revision = rig.tools().revision();
        rig.chain->setHoldReasonHook ([&] (const juce::PluginDescription&) -> juce::String {
            ++calls;
            c.meanwhile();
            throw std::runtime_error ("disk on fire");
        });
        const auto answer = rig.call ("load_rack_preset", R"({"name": "Two"})");
        // The hook must be off before the undo after the loop, which has to make the removed slot
        // again.
        rig.chain->setHoldReasonHook (nullptr);
        EXPECT_EQ (oneLineJson (answer), oneLineJson (ToolDispatcher::fail ("tool load_rack_preset threw: disk on fire")));
        // A failed load does not raise the revision, even where its step stays.
        EXPECT_EQ (rig.tools().revision(), revision);
        if (c.stepStays)
        {
            EXPECT_EQ (rig.undoStack->undoList().size(), undo + 1);
            EXPECT_EQ (rig.undoStack->undoLabel(), "load_rack_preset");
            // The checks below expect a chain fully put back, which this case does not have.
            continue;
        }
        EXPECT_EQ (rig.chain->uids(), uids);
        EXPECT_EQ (rig.chain->outputGainDb(), -2.0f);
        EXPECT_EQ (rig.undoStack->undoList().size(), undo);
        EXPECT_EQ (rig.undoStack->redoList().size(), redo); // the redo entry is back as well
    }
    // Shows that the hook really ran, so the failures above came from the rebuild.
    EXPECT_GT (calls, 0);
    // What the step kept can be undone by the user.
    resultOf (rig.call ("undo"));
    EXPECT_EQ (rig.chain->numSlots(), 2);
}

// Another process saves a new preset of the same name while this rack reads its
// plug-ins for its own save: the first file stays, and this save answers as for a
// name that existed (refused without overwrite, "overwritten" with it).
TEST (RackPresetTools, ASaveMeetingANameTakenMeanwhileDoesNotClaimItNew)
{
    const struct
    {
        const char* arguments;
        bool replaces;
    } cases[] = {
        { R"({"name": "Race"})", false },
        { R"({"name": "Race", "overwrite": true})", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments);
        // A new folder for each case, or the file left by the first would already be there when
        // the second begins.
        ScratchFolder folder;
        ScopedEnv presetDir { "DORVEL_RACK_PRESET_DIR", folder.file().getFullPathName().toStdString() };
        const auto theirs = R"({"version": 1, "name": "Race", "output_gain_db": 0, "pan": 0, "slots": []})";
        // Declared before the script and the rig, because the callback writes to it by reference
        // for as long as the plug-in can be asked for its state.
        bool planted = false;
        auto script = scripts::gain();
        script.onGetState = [&] {
            // Plants the other file once, when the plug-in's state is first read. Writing it on
            // later reads too could cover the file this save puts there. A failed write leaves the
            // flag false, and the check after the call catches it.
            if (! planted)
                planted = RackPreset::fileFor ("Race").replaceWithText (theirs);
        };
        const auto gain = registerScript (script);
        DispatcherRig rig;
        rig.add (gain);

        const auto answer = rig.call ("save_rack_preset", c.arguments);
        ASSERT_TRUE (planted);
        if (c.replaces)
        {
            EXPECT_EQ (resultOf (answer)["overwritten"], juce::var (true));
            // Comparing the contents shows that the file was really replaced, not just reported
            // so.
            EXPECT_NE (RackPreset::fileFor ("Race").loadFileAsString(), theirs);
        }
        else
        {
            EXPECT_EQ (oneLineJson (answer),
                       oneLineJson (ToolDispatcher::fail ("rack preset \"Race\" already exists; pass overwrite: true to "
                                                          "replace it or choose another name")));
            EXPECT_EQ (RackPreset::fileFor ("Race").loadFileAsString(), theirs);
        }
        // The one entry is the preset itself; a temporary file left by the refused or the finished
        // save would make it two.
        EXPECT_EQ (folder.file().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1); // no temporary left
    }
}
}
