/*
 * Runs the preset tools against a plug-in whose programs and preset files are known to the last
 * value, so each load has a predictable effect on parameters A and B. A test makes the scratch
 * preset tree first, writes files at the place derived from the plug-in's description, and then
 * calls the tools through the rig. The answers are checked together with the chain, undo stack and
 * log. Values carry over from one load to the next, since a preset moves just what it names, so
 * the order of loads within a test matters.
 */
#include "tests/dispatch/ChainToolsSupport.h"

#include "discovery/PresetLibrary.h"
#include "rack/ParamAccess.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

// list_presets and load_preset through the dispatcher's call, on test-format
// plug-ins with factory programs and preset files in a scratch preset tree.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // A scratch tree of preset folders in place of the user's home and the file system's root.
    struct PresetTree
    {
        // The user preset folder of a plug-in: <home>/Library/Audio/Presets/<maker>/<name>.
        juce::File folderOf (const juce::PluginDescription& d) const
        {
            // Maker and name come from the description, so the files of two scripts with different
            // names stay apart.
            return (scratch / "home/Library/Audio/Presets").getChildFile (d.manufacturerName).getChildFile (d.name);
        }

        // A folder in the relative path becomes the preset's category: "Dark/Warm Pad.vpreset" is
        // listed as Warm Pad in Dark. The file is returned even if the write failed, which is
        // reported without ending the test.
        juce::File write (const juce::PluginDescription& d, const juce::String& relative, const juce::String& text) const
        {
            const auto file = folderOf (d).getChildFile (relative);
            // The category folder does not exist yet, and writing the file needs it.
            file.getParentDirectory().createDirectory();
            EXPECT_TRUE (file.replaceWithText (text));
            return file;
        }

        // Has to stand before roots, which is built from it. Members are destroyed in reverse
        // order, so the roots are given up before the folder goes.
        ScratchFolder scratch;
        ScopedPresetRoots roots { PresetRoots { scratch / "home", scratch / "root" } };
    };

    // "Presetty": parameters A and B at 0.5, programs Warm (A 0.9), Bright (B 0.1) and Flat (nothing).
    PluginScript presetty()
    {
        auto s = scripts::gain();
        s.named ("Presetty");
        s.params = { ParamScript::linear ("A"), ParamScript::linear ("B") };
        // Each pair is a parameter index and its value. A program leaves the parameters it does
        // not list as they were.
        s.withProgram ({ "Warm", { { 0, 0.9f } } }).withProgram ({ "Bright", { { 1, 0.1f } } }).withProgram ({ "Flat", {} });
        return s;
    }

    // The normalised value, read from the live instance. The slot must hold one, since the pointer
    // is not checked.
    float valueOf (RackChain& chain, int slot, int param)
    {
        return chain.instanceAt (slot)->getParameters()[param]->getValue();
    }

    // JSON::toString adds the quotes and escapes the name. For slot 0, Flat and full this gives
    // {"slot": 0, "preset": "Flat", "full": true}.
    juce::String presetArgs (int slot, const juce::String& preset, bool full = false)
    {
        return "{\"slot\": " + juce::String (slot) + ", \"preset\": " + juce::JSON::toString (preset)
               + (full ? ", \"full\": true}" : "}");
    }
}

TEST (PresetTools, ListsProgramsAndFilesWithAnInstanceOfTheirOwnOrTheChains)
{
    PresetTree tree;
    auto script = registerScript (presetty());
    DispatcherRig rig;
    const auto id = rig.know (script);
    const auto d = script.description();
    const auto warm = tree.write (d, "Dark/Warm Pad.vpreset", R"(<Preset A="0.25"/>)");
    tree.write (d, "Unit.aupreset", "<plist/>");

    // Taken before the call and compared after it, because listing must not touch the rack.
    const RackMark mark (rig);
    // The limit of 1 does not shorten the answer: all five presets are expected below.
    const auto listed = resultOf (rig.call ("list_presets", "{\"plugin_id\": " + juce::JSON::toString (id) + ", \"limit\": 1}"));
    mark.expectUnchanged();
    EXPECT_EQ (listed["plugin_id"].toString(), id);
    // Factory programs come first, in program order, then the files. A .vpreset file is reported
    // as vendor and an .aupreset as user, though both lie in the same user folder, and the
    // .aupreset is not loadable.
    EXPECT_EQ (oneLineJson (listed["presets"]),
               R"([{"name": "Warm", "source": "factory", "program_index": 0, "loadable": true}, )"
               R"({"name": "Bright", "source": "factory", "program_index": 1, "loadable": true}, )"
               R"({"name": "Flat", "source": "factory", "program_index": 2, "loadable": true}, )"
               R"({"name": "Warm Pad", "source": "vendor", "category": "Dark", "file": )" + juce::JSON::toString (warm.getFullPathName())
                   + R"(, "loadable": true}, )"
                   R"({"name": "Unit", "source": "user", "file": )"
                   + juce::JSON::toString (tree.folderOf (d).getChildFile ("Unit.aupreset").getFullPathName())
                   + R"(, "loadable": false}])");
    // The instance lived for the call alone.
    auto counts = script->counts();
    EXPECT_EQ (counts.created, 1);
    EXPECT_EQ (counts.destroyed, 1);
    EXPECT_GE (counts.releases, 1);

    // In the chain, its instance is read and no other is made.
    rig.add (script);
    resultOf (rig.call ("list_presets", "{\"plugin_id\": " + juce::JSON::toString (id) + "}"));
    // One was created for the first listing and one by rig.add. A third would mean that the second
    // listing made its own.
    EXPECT_EQ (script->counts().created, 2);
}

TEST (PresetTools, LoadsByNameOrCategoryAsOneStepAndReportsWhatChanged)
{
    PresetTree tree;
    auto script = registerScript (presetty());
    DispatcherRig rig;
    const auto d = script.description();
    // Two files of the same name in different categories, each moving a different parameter, so
    // the values tell which one was loaded.
    tree.write (d, "A/Same.vpreset", R"(<Preset A="0.25"/>)");
    tree.write (d, "B/Same.vpreset", R"(<Preset B="0.75"/>)");
    rig.add (script);
    auto& chain = *rig.chain;
    // Set by hand so that the load below has a mark to clear.
    chain.setPresetEdited (0, true);

    const auto revision = rig.tools().revision();
    // It starts on its first program, Warm.
    auto result = resultOf (rig.call ("load_preset", presetArgs (0, "bRIGHT")));
    // The lookup ignores case, and the answer gives the name as the plug-in spells it.
    EXPECT_EQ (keysOf (result), (juce::StringArray { "slot", "preset", "param_count", "changed_count", "params", "chain", "revision" }));
    EXPECT_EQ (result["preset"].toString(), "Bright");
    EXPECT_EQ ((int) result["param_count"], 2);
    // Bright moves B from 0.5 to 0.1 and leaves A at the 0.9 of Warm, so one of the two parameters
    // is reported.
    EXPECT_EQ ((int) result["changed_count"], 1);
    EXPECT_EQ (namesOf (result["params"]), (juce::StringArray { "B" }));
    EXPECT_EQ (result["chain"]["slots"][0]["preset"].toString(), "Bright");
    EXPECT_FALSE ((bool) result["chain"]["slots"][0]["preset_edited"]);
    // The value is read from the var as a signed 64-bit integer and then cast, to compare with the
    // unsigned revision.
    EXPECT_EQ ((juce::uint64) (juce::int64) result["revision"], revision + 1);
    EXPECT_EQ (rig.undoStack->undoLabel(), "load_preset");
    EXPECT_EQ (rig.log.entries().back().label, "loaded preset Bright on Presetty");

    // A plain name takes the first of its name; the category picks the other.
    resultOf (rig.call ("load_preset", presetArgs (0, "same")));
    EXPECT_FLOAT_EQ (valueOf (chain, 0, 0), 0.25f);
    // A/Same does not name B, which therefore keeps Bright's 0.1.
    EXPECT_FLOAT_EQ (valueOf (chain, 0, 1), 0.1f);
    result = resultOf (rig.call ("load_preset", presetArgs (0, "b/SAME")));
    EXPECT_EQ (result["preset"].toString(), "Same");
    EXPECT_FLOAT_EQ (valueOf (chain, 0, 1), 0.75f);

    // A preset that moves nothing changes no row; "full" answers them all.
    result = resultOf (rig.call ("load_preset", presetArgs (0, "Flat")));
    EXPECT_EQ ((int) result["changed_count"], 0);
    EXPECT_EQ (oneLineJson (result["params"]), "[]");
    result = resultOf (rig.call ("load_preset", presetArgs (0, "Flat", true)));
    EXPECT_EQ ((int) result["changed_count"], 0);
    EXPECT_EQ (namesOf (result["params"]), (juce::StringArray { "A", "B" }));
    // Compared with a snapshot taken now, so the full rows must show the state after the load.
    EXPECT_EQ (oneLineJson (result["params"]), oneLineJson (ParamAccess::snapshotToVar (ParamAccess::snapshot (*chain.instanceAt (0), nullptr))));

    // One step per load: undo takes the last one back.
    EXPECT_EQ (rig.undoStack->undoList().size(), 5u);
    resultOf (rig.call ("undo"));
    resultOf (rig.call ("undo"));
    resultOf (rig.call ("undo"));
    // Three undos take back both Flat loads and B/Same, so B goes from 0.75 to the 0.1 it had
    // before.
    EXPECT_FLOAT_EQ (valueOf (chain, 0, 1), 0.1f);
}

TEST (PresetTools, RefusalsLeaveTheRackAlone)
{
    PresetTree tree;
    auto script = registerScript (presetty());
    auto many = scripts::gain();
    many.named ("Many");
    // 25 programs, P1 to P25: more than the 20 names an error lists, and P26 is sure to be
    // missing.
    for (int i = 1; i <= 25; ++i)
        many.withProgram ({ "P" + juce::String (i), {} });
    auto manyScript = registerScript (many);
    auto absent = registerScript (PluginScript (scripts::gain()).named ("Unlicensed"));
    auto blocked = registerScript (PluginScript (scripts::gain()).named ("Blocked"));
    auto shaky = registerScript (PluginScript (scripts::gain()).named ("Shaky"));
    DispatcherRig rig (false, true);
    // All are made known, so the refusals below come from the guards and not from the lookup.
    for (auto* s : { &script, &manyScript, &absent, &blocked, &shaky })
        rig.know (*s);
    tree.write (script.description(), "Unit.aupreset", "<plist/>");
    // Names a parameter that Presetty does not have, so the file can be read but nothing in it
    // applies.
    tree.write (script.description(), "Other.vpreset", R"(<Preset Volume="0.3"/>)");

    // Slot 0 becomes Presetty, slot 1 Many and slot 2 the missing Tape; slot 3 is the first empty
    // one.
    rig.add (script);
    rig.add (manyScript);
    auto gone = missingPlugin ("Tape");
    rig.chain->insertSlot (rig.chain->placeholderSlot (gone, jsonObject ({}), "not installed", false));
    ASSERT_TRUE (rig.scanner->cacheFolder().getChildFile (PluginScanner::blacklistFile).replaceWithText (blocked.identifier() + "\n"));
    rig.scanner->load();
    auto suspects = rig.pedal->suspects();
    // Kept in a variable because the expected refusal further down is built from the same record.
    const CrashPedal::Suspect record { 2, "2026-01-02T03:04:05Z", "Shaky", false, {} };
    suspects[shaky.identifier()] = record;
    rig.pedal->writeSuspects (suspects);
    absent->refuseCreation ("no licence");

    const auto idArg = [] (const ScriptHandle& s) { return "{\"plugin_id\": " + juce::JSON::toString (s.identifier()) + "}"; };
    // A number as plugin_id is turned into text and looked up, so 7 is unknown and not missing.
    expectRefusals (rig, "list_presets",
                    {
                        { "{}", "plugin_id is required" },
                        { R"({"plugin_id": 7})", "unknown plugin_id: 7" },
                        { R"({"plugin_id": "nope"})", "unknown plugin_id: nope" },
                        { idArg (blocked), "plugin is blacklisted (crashed during scan)" },
                        { idArg (shaky), CrashPedal::refusal ("Shaky", record) },
                    });
    // Only the opening words and the plug-in's own reason are checked; what stands between them is
    // left open.
    const auto unlicensed = rig.call ("list_presets", idArg (absent));
    EXPECT_TRUE (unlicensed["error"].toString().startsWith ("cannot instantiate plugin: ")) << oneLineJson (unlicensed);
    EXPECT_TRUE (unlicensed["error"].toString().contains ("no licence")) << oneLineJson (unlicensed);
    // Consent lets a suspect's presets be read.
    resultOf (rig.call ("list_presets", "{\"plugin_id\": " + juce::JSON::toString (shaky.identifier()) + ", \"force\": true}"));

    // Builds "P1, P2" and so on up to P20, the part of the list that is shown before the dots.
    juce::String first20;
    for (int i = 1; i <= 20; ++i)
        first20 << (i > 1 ? ", " : "") << "P" << i;
    // The slot is checked before the preset, and 0.5 is refused instead of being rounded. There is
    // no upper range error as in load_plugin: 16 is an empty slot like 3. An unknown name is
    // answered with the programs followed by the files, and the 25 programs of Many are cut after
    // 20.
    expectRefusals (rig, "load_preset",
                    {
                        { "{}", "slot is required and must be an integer" },
                        { R"({"slot": "one", "preset": "Warm"})", "slot is required and must be an integer" },
                        { R"({"slot": 0.5, "preset": "Warm"})", "slot is required and must be an integer" },
                        { R"({"slot": -1, "preset": "Warm"})", "slot must be 0 or greater" },
                        { R"({"slot": 2, "preset": "Warm"})", seam (rig.tools()).missingPluginError (2) },
                        { R"({"slot": 3, "preset": "Warm"})", "no plugin in slot 3" },
                        { R"({"slot": 16, "preset": "Warm"})", "no plugin in slot 16" },
                        { R"({"slot": 0})", "preset is required" },
                        { R"({"slot": 0, "preset": ""})", "preset is required" },
                        { R"({"slot": 0, "preset": "Dark/Warm"})", "preset not found: Dark/Warm (available: Warm, Bright, Flat, Other, Unit)" },
                        { R"({"slot": 1, "preset": "P26"})", "preset not found: P26 (available: " + first20 + ", ...)" },
                        { R"({"slot": 0, "preset": "unit"})", "this preset format (.aupreset) can only be listed; load it from the plugin's own editor" },
                        { R"({"slot": 0, "preset": "Other"})", "no parameter of this plugin matches any value in Other.vpreset" },
                    });
}

TEST (PresetTools, AThrowingLoadPutsTheSlotBackAndLeavesNoStep)
{
    PresetTree tree;
    auto s = presetty();
    // Shared, so that the hook kept in the script and its copies count on the same number.
    auto throwsLeft = std::make_shared<std::atomic<int>> (1);
    s.params[1].onSet = [throwsLeft] {
        // fetch_sub returns the value before the subtraction: the first set sees 1 and throws,
        // later ones see 0 or less and pass. Putting the old values back sets B again and must get
        // through.
        if (throwsLeft->fetch_sub (1) > 0)
            throw std::runtime_error ("refused");
    };
    auto script = registerScript (s);
    DispatcherRig rig;
    // A comes first and is taken; B throws.
    tree.write (script.description(), "Both.vpreset", R"(<Preset A="0.125" B="0.875"/>)");
    rig.add (script);
    // Taken in the exact form, so a value that comes back slightly off would show.
    const auto exactBefore = oneLineJson (ParamAccess::exactValues (*rig.chain->instanceAt (0)));

    const RackMark mark (rig);
    // The exception does not leave the dispatcher: it becomes an ordinary error answer with the
    // tool's name and the exception's text.
    EXPECT_EQ (oneLineJson (rig.call ("load_preset", presetArgs (0, "Both"))),
               oneLineJson (ToolDispatcher::fail ("tool load_preset threw: refused")));
    mark.expectUnchanged();
    // A had already been moved to 0.125 when B threw, so leaving the slot as it stood would fail
    // here.
    EXPECT_EQ (oneLineJson (ParamAccess::exactValues (*rig.chain->instanceAt (0))), exactBefore);
    EXPECT_FLOAT_EQ (valueOf (*rig.chain, 0, 0), 0.9f); // as its first program left it
}

TEST (PresetTools, ALayoutProblemAfterTheLoadShowsOnTheSlotWithoutFailingTheCall)
{
    PresetTree tree;
    auto s = presetty();
    // The hook has to be in the script before it is registered, but its body needs the handle that
    // registering returns. It starts empty and is filled in later, so the first program's set of A
    // does nothing extra.
    auto afterSet = std::make_shared<std::function<void()>>();
    s.params[0].onSet = [afterSet] {
        if (*afterSet)
            (*afterSet)();
    };
    auto script = registerScript (s);
    DispatcherRig rig;
    tree.write (script.description(), "Narrow.vpreset", R"(<Preset A="0.3"/>)");
    // Prepared before the plug-in is added, so that the chain already has a stereo format when the
    // preset changes the layout.
    rig.chain->prepare (48000.0, 256, 2);
    rig.add (script);

    // The preset turns the plug-in mono, and it throws when the chain prepares it for its new layout.
    *afterSet = [&script] {
        // The rig has made a single instance, so the first one is the one in the chain.
        auto* plugin = script->instances().front();
        juce::AudioProcessor::BusesLayout mono;
        mono.inputBuses.add (juce::AudioChannelSet::mono());
        mono.outputBuses.add (juce::AudioChannelSet::mono());
        plugin->forceBusesLayout (mono);
        // Armed during the load, so the prepare that fails is the one for the new layout and not
        // the one when the plug-in was added.
        script->throwAt (Stage::prepare, Throw::stdException, 1);
    };
    // resultOf takes a successful answer: the preset itself was loaded, and the trouble came after
    // it.
    const auto result = resultOf (rig.call ("load_preset", presetArgs (0, "Narrow")));
    *afterSet = nullptr;
    EXPECT_EQ (result["preset"].toString(), "Narrow");
    // The error is carried by the slot in the chain part of the answer, and says that the slot now
    // passes its input through.
    EXPECT_EQ (result["chain"]["slots"][0]["error"].toString(),
               "passes audio through dry: plugin threw while it was prepared for its new layout: scripted failure in prepare");
    // Unlike a load that throws, this one keeps its undo step, so the user can go back to the
    // state before the preset.
    EXPECT_EQ (rig.undoStack->undoLabel(), "load_preset");
}
}
