/*
 * Checks reading and setting of plug-in parameters by calling the dispatcher with JSON. Scripted
 * plug-ins are registered first and then added to a DispatcherRig, where the order of adding gives
 * the slot number. A set is followed through its effects: the answer, the undo stack, the
 * revision, the log and the edited mark on the slot. Two tests look below the answer: one listens
 * to the changes the plug-in reports, to see which switches were sent again, and one changes the
 * chain from inside a parameter's setter.
 */
#include "tests/dispatch/ChainToolsSupport.h"
#include "tests/support/MessageThread.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

// get_params and set_params through the dispatcher's call, on test-format
// plug-ins hosted as VST3 and as Audio Units.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Counts the parameter changes a plug-in reports to its host.
    struct ChangeCounter : juce::AudioProcessorListener
    {
        // Keeps the indexes in the order they arrive, so a test can check the order and the
        // repeats as well as which parameters changed.
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { changed.push_back (index); }
        // The interface requires this one too; other changes of the plug-in are not counted.
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        std::vector<int> changed;
    };

    // An equaliser whose names test which switches belong to the same band. The tests use the
    // indexes noted beside the rows, so add new parameters at the end. Rows 0, 1 and 5 share
    // exactly the number 3; row 2 has 13, row 3 has 3 and 2, and row 4 has the right number but is
    // no on/off switch.
    PluginScript bands()
    {
        PluginScript s;
        s.name = "EQ";
        s.withParam (ParamScript::decibels ("Band 3 Gain", -12, 12, 0))   // 0
            .withParam (ParamScript::offOn ("Band 3 On", true))           // 1
            .withParam (ParamScript::offOn ("Band 13 On", true))          // 2
            .withParam (ParamScript::offOn ("Band 3 Mode 2"))             // 3
            .withParam (ParamScript::lowMidHigh ("Band 3 Type"))          // 4: three steps
            .withParam (ParamScript::offOn ("3rd band 03 On"))            // 5: the same numbers
            .withParam (ParamScript::decibels ("Band 4 Gain", -12, 12, 0)) // 6
            .withParam (ParamScript::offOn ("Band 4 On", true))           // 7
            .withParam (ParamScript::offOn ("Bypass"));                   // 8: no numbers
        return s;
    }
}

TEST (ParamTools, SlotChecksOfBothTools)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    rig.add (gain);
    // Slot 1 is taken but has no running plug-in, so it must get its own text and not the "no
    // plugin" text of the empty slot 5.
    rig.chain->insertSlot (rig.chain->placeholderSlot (missingPlugin ("Tape"), jsonObject ({}), "not installed", false));
    // One table serves both tools because the slot is checked ahead of params: `{}` lacks both,
    // and set_params still complains of the slot.
    for (auto* tool : { "get_params", "set_params" })
        expectRefusals (rig, tool, {
            { "{}", "slot is required and must be an integer" },
            { R"({"slot": "first", "params": {}})", "slot is required and must be an integer" },
            { R"({"slot": 0.5, "params": {}})", "slot is required and must be an integer" },
            { R"({"slot": -1, "params": {}})", "slot must be 0 or greater" },
            { R"({"slot": 1, "params": {}})", "slot 1 holds Tape, which could not be loaded (not installed); its settings are "
                                              "kept for the project. Reinstall or authorize the plugin and reopen the project, "
                                              "or remove the slot with chain_edit unload_slot." },
            { R"({"slot": 5, "params": {}})", "no plugin in slot 5" },
        });
    // A slot number in a string is trimmed and accepted, though "first" above is not.
    EXPECT_EQ (resultOf (rig.call ("get_params", R"({"slot": " 0 "})"))["param_count"], juce::var (2));
}

TEST (GetParamsTool, NamesPrefixAndMeters)
{
    auto kinds = registerScript (scripts::manyKinds());
    DispatcherRig rig;
    rig.add (kinds);
    // Rows: Frequency, Time, Mix, Gain, Output, Power, Mode, Algorithm, Gain Reduction (meter), Oversampling.
    struct Case
    {
        const char* arguments;
        const char* names; // the rows answered, joined with "|"
        bool filtered;
    };
    // Rows come back in the plug-in's order and once each: "#3", "gain" and "Gain" all mean the
    // one Gain row, and "mix" before "#0" still gives Frequency first. Names that match nothing
    // are skipped without an error. A names array, even an empty one, wins over prefix, while
    // prefix and meters must both hold: "o" also fits Output, which is no meter. `meters: false`
    // counts as no filter.
    const Case cases[] {
        { R"({"slot": 0})", "Frequency|Time|Mix|Gain|Output|Power|Mode|Algorithm|Gain Reduction|Oversampling", false },
        { R"({"slot": 0, "names": ["#3", "gain", "Gain"]})", "Gain", true },
        { R"({"slot": 0, "names": ["mix", "#0", "nothing", "#99"]})", "Frequency|Mix", true },
        { R"({"slot": 0, "names": ["#8"]})", "", true }, // the MIDI CC mapping is never listed
        { R"({"slot": 0, "names": [3]})", "", true },
        { R"({"slot": 0, "names": []})", "", true },
        { R"({"slot": 0, "names": [], "prefix": "Gain"})", "", true },
        { R"({"slot": 0, "names": ["Mix"], "prefix": "Gain"})", "Mix", true },
        { R"({"slot": 0, "prefix": "gAIN"})", "Gain|Gain Reduction", true },
        { R"({"slot": 0, "prefix": 12})", "", true },
        // Read-only or not to be automated: Oversampling counts as well.
        { R"({"slot": 0, "meters": true})", "Gain Reduction|Oversampling", true },
        { R"({"slot": 0, "meters": false})", "Frequency|Time|Mix|Gain|Output|Power|Mode|Algorithm|Gain Reduction|Oversampling", false },
        { R"({"slot": 0, "prefix": "o", "meters": true})", "Oversampling", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments);
        const auto result = resultOf (rig.call ("get_params", c.arguments));
        EXPECT_EQ (namesOf (result["params"]).joinIntoString ("|"), c.names);
        EXPECT_EQ (result["filtered"], juce::var (c.filtered));
        // Counts the rows that can be listed, not those answered, so it stays 10 when the filter
        // leaves none.
        EXPECT_EQ (result["param_count"], juce::var (10));
        EXPECT_EQ (result["slot"], juce::var (0));
    }
    // Unlike slot, meters is not read leniently: "yes" and 1 are refused.
    expectRefusals (rig, "get_params", {
        { R"({"slot": 0, "names": "Gain"})", "names must be an array of parameter names" },
        { R"({"slot": 0, "prefix": ""})", "prefix must be a non-empty string" },
        { R"({"slot": 0, "prefix": []})", "prefix must be a non-empty string" },
        { R"({"slot": 0, "meters": "yes"})", "meters must be a boolean" },
        { R"({"slot": 0, "meters": 1})", "meters must be a boolean" },
    });
}

TEST (GetParamsTool, AudioUnitValueStringsAndReadOnlyFlags)
{
    auto script = scripts::gain();
    script.named ("Shaper").withIdentifier ("au:shaper");
    // These texts exist for the Audio Unit format alone. The same parameter read through VST3
    // keeps the plug-in's own "Soft" and "Hard".
    script.withParam (ParamScript::choice ("Shape", { "Soft", "Hard" }).withAuValueStrings (
        AudioToolboxStandIn::ValueStrings::ofTexts ({ "Weich", "Hart" })));
    // Readable and not writable, which makes Level a meter in the Audio Unit. The flags don't
    // reach the VST3 form, where no meter is listed.
    script.withParam (ParamScript::linear ("Level").withAuFlags (AudioToolboxStandIn::isReadableFlag));
    auto shaper = registerScript (script);
    DispatcherRig rig;
    // One script in both formats: slot 0 is the Audio Unit and slot 1 the VST3, so a difference in
    // the answers comes from the format.
    rig.add (shaper, "AudioUnit");
    rig.add (shaper, "VST3");

    const auto unit = resultOf (rig.call ("get_params", R"({"slot": 0, "names": ["Shape", "Level"]})"));
    EXPECT_EQ (unit["params"][0]["text"], juce::var ("Weich"));
    EXPECT_EQ (namesOf (resultOf (rig.call ("get_params", R"({"slot": 0, "meters": true})"))["params"]), juce::StringArray ({ "Level" }));
    const auto vst3 = resultOf (rig.call ("get_params", R"({"slot": 1, "names": ["Shape"]})"));
    EXPECT_EQ (vst3["params"][0]["text"], juce::var ("Soft"));
    EXPECT_EQ (namesOf (resultOf (rig.call ("get_params", R"({"slot": 1, "meters": true})"))["params"]).size(), 0);

    // Values set in the unit's own words.
    const auto set = resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Shape": "Hart"}})"));
    EXPECT_EQ (set["params"][0]["text"], juce::var ("Hart"));
}

TEST (SetParamsTool, SetsByNameIndexNormAndTextInOneStep)
{
    auto kinds = registerScript (scripts::manyKinds());
    DispatcherRig rig;
    rig.add (kinds);
    // None of these may leave a trace: the undo list checked further down has a single step, made
    // by the calls that succeed.
    expectRefusals (rig, "set_params", {
        { R"({"slot": 0})", "params is required and must be an object of {name: value}" },
        { R"({"slot": 0, "params": [1]})", "params is required and must be an object of {name: value}" },
        { R"({"slot": 0, "params": "Mix=5"})", "params is required and must be an object of {name: value}" },
        { R"({"slot": 0, "params": {"Mix": 5}, "join_step": 0})", "join_step must be a positive integer" },
        { R"({"slot": 0, "params": {"Mix": 5}, "join_step": 2.5})", "join_step must be a positive integer" },
        { R"({"slot": 0, "params": {"Mix": 5}, "join_step": true})", "join_step must be a positive integer" },
    });

    // Taken before the first successful set, to compare with the state after the undo at the end.
    const auto before = oneLineJson (resultOf (rig.call ("get_params", R"({"slot": 0})"))["params"]);
    // Four ways in one call: a name in another case with a text value, an index with a plain
    // number, a normalised value where 1 is the top choice, and an unknown name. The unknown one
    // is rejected by itself and doesn't stop the others.
    const auto answer = rig.call ("set_params", R"({"slot": 0, "params": {"frequency": "440 Hz", "#2": 50, "Mode": "norm:1", "Nope": 1}})");
    const auto result = resultOf (answer);
    // "applied" repeats the keys as the caller wrote them; "resolved" maps them to the plug-in's
    // names, which the log label uses as well.
    EXPECT_EQ (oneLineJson (result["applied"]), R"(["frequency", "#2", "Mode"])");
    EXPECT_EQ (oneLineJson (result["resolved"]), R"({"frequency": "Frequency", "#2": "Mix", "Mode": "Mode"})");
    ASSERT_EQ (result["rejected"].size(), 1);
    EXPECT_TRUE (result["rejected"][0].toString().startsWith ("Nope: "));
    EXPECT_EQ (namesOf (result["params"]).joinIntoString ("|"), "Frequency|Mix|Mode");
    EXPECT_EQ (result["params"][0]["text"], juce::var ("440 Hz"));
    EXPECT_EQ (result["params"][1]["text"], juce::var ("50%"));
    EXPECT_EQ (result["params"][2]["text"], juce::var ("High"));
    EXPECT_EQ (result["param_count"], juce::var (10));
    EXPECT_EQ (result["undo_step"], juce::var (1));
    EXPECT_EQ (result["revision"], juce::var (2));
    // Compares the keys in order, so moving a property within the answer fails here too.
    EXPECT_EQ (keysOf (result), juce::StringArray ({ "slot", "applied", "resolved", "rejected", "param_count", "params", "undo_step", "revision" }));
    EXPECT_TRUE (rig.chain->slots()[0].presetEdited);
    EXPECT_EQ (rig.log.entries().back().label, "set Frequency, Mix, Mode on Many Kinds");

    // Joined: one step, and an undo takes both calls back.
    const auto joined = resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Gain": "-6.0 dB"}, "join_step": 1})"));
    // Joining step 1, the number the first call answered, adds to that step and makes no new one.
    // That is why the single undo below restores Frequency, Mix and Mode along with Gain.
    EXPECT_EQ (joined["undo_step"], juce::var (1));
    EXPECT_EQ (rig.undoStack->undoList().size(), 1u);
    resultOf (rig.call ("undo"));
    EXPECT_EQ (oneLineJson (resultOf (rig.call ("get_params", R"({"slot": 0})"))["params"]), before);
}

TEST (SetParamsTool, NothingAppliedLeavesNoStepNoRevisionAndNoEditedMark)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    rig.add (gain);
    // Taken after the plug-in was added, so the comparisons below see the effects of the set call
    // alone.
    const RackMark mark (rig);
    // An unknown name and an index past the plug-in's two parameters. The call itself still
    // succeeds, with both in "rejected" and 0 as the undo step.
    const auto result = resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Nope": 1, "#9": 0}})"));
    EXPECT_EQ (oneLineJson (result["applied"]), "[]");
    EXPECT_EQ (result["rejected"].size(), 2);
    EXPECT_EQ (result["undo_step"], juce::var (0));
    EXPECT_EQ (rig.undoStack->undoList().size(), mark.undo);
    EXPECT_EQ (rig.tools().revision(), mark.revision);
    EXPECT_EQ (rig.log.entries().size(), mark.entries);
    EXPECT_FALSE (rig.chain->slots()[0].presetEdited);
    EXPECT_EQ (rig.projectChanges, mark.projectChanges + 1); // the host still hears of the call
}

TEST (SetParamsTool, BandSwitchesOfTheSameNumbersAreSentAgain)
{
    // The digit runs of a name as a set: repeats merge and leading zeros go, so "3rd", "03" and
    // "3" are all "3", and "000" is "0". They stay text, so a run too long for an integer is kept
    // whole.
    EXPECT_EQ (ToolDispatcherTestSeam::nameNumbers ("Band 3 Mode 2"), (std::set<juce::String> { "2", "3" }));
    EXPECT_EQ (ToolDispatcherTestSeam::nameNumbers ("3rd band 03 On 3"), (std::set<juce::String> { "3" }));
    EXPECT_EQ (ToolDispatcherTestSeam::nameNumbers ("Gain"), (std::set<juce::String> {}));
    EXPECT_EQ (ToolDispatcherTestSeam::nameNumbers ("x000 99999999999999999999999"), (std::set<juce::String> { "0", "99999999999999999999999" }));

    auto eq = registerScript (bands());
    DispatcherRig rig;
    rig.add (eq);
    ChangeCounter counter;
    // The counter is destroyed before the rig, being declared after it, so it must be removed
    // again at the end of the test or the plug-in would keep a dangling pointer.
    rig.chain->instanceAt (0)->addListener (&counter);

    resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Band 3 Gain": 3}})"));
    // Setting the gain (0) sends the on/off switches with the same number set {3} again: 1 and 5.
    // Row 2 has {13} and row 3 {2, 3}, so neither matches.
    EXPECT_EQ (counter.changed, (std::vector<int> { 0, 1, 5 }));
    EXPECT_EQ (rig.chain->instanceAt (0)->getParameters()[1]->getValue(), 1.0f); // its own value, sent again

    // A switch that was set itself is not sent again, nor one re-asserted before in the call.
    counter.changed.clear();
    resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Band 4 Gain": 1, "Band 4 On": "Off", "#0": 0.5}})"));
    // 6, 7 and 0 are the three values asked for, and 1 and 5 are the band 3 switches sent after
    // them. "#0" is matched by the name of the parameter it points to, not by the digit in the
    // key. 7 appears once, from its own set.
    EXPECT_EQ (counter.changed, (std::vector<int> { 6, 7, 0, 1, 5 }));
    rig.chain->instanceAt (0)->removeListener (&counter);
}

TEST (SetParamsTool, APluginThatChangesTheChainWhileSetLeavesNoStep)
{
    // Declared ahead of the script and the rig because the setter holds a reference to it and may
    // run as long as the plug-in exists.
    std::function<void()> meanwhile;
    auto script = scripts::gain();
    script.named ("Nested");
    script.params[0].onSet = [&meanwhile] {
        // The exchange empties `meanwhile` as it posts the job, so a later set of the parameter
        // can't post it twice.
        if (meanwhile)
            juce::MessageManager::callAsync (std::exchange (meanwhile, nullptr));
        // Runs the posted job while the setter is still on the stack, so the chain changes in the
        // middle of set_params and not after it.
        pumpMessages (5);
    };
    auto nested = registerScript (script);
    DispatcherRig rig;
    rig.add (nested);
    // An older step to find again afterwards: the failed call must leave this one on top, neither
    // adding its own nor taking away one too many.
    rig.undoStack->push ("before");

    // Assigned after the plug-in was added, so that setting parameters during loading can't
    // trigger the unload.
    meanwhile = [&] { rig.chain->unloadPlugin (0); };
    const auto revision = rig.tools().revision();
    const auto answer = rig.call ("set_params", R"({"slot": 0, "params": {"Gain": -3}})");
    EXPECT_EQ (answer["error"], juce::var (ToolDispatcher::chainChangedText));
    EXPECT_EQ (rig.undoStack->undoLabel(), "before");
    EXPECT_EQ (rig.undoStack->undoList().size(), 1u);
    EXPECT_EQ (rig.tools().revision(), revision);

    // A joined step is never taken back by the call that joined it.
    rig.add (nested);
    // The unload emptied slot 0, so the plug-in was added again; the step now on top is the one
    // the next call joins.
    const auto step = rig.undoStack->undoStep();
    meanwhile = [&] { rig.chain->unloadPlugin (0); };
    EXPECT_EQ (rig.call ("set_params", "{\"slot\": 0, \"params\": {\"Gain\": -3}, \"join_step\": " + juce::String (step) + "}")["error"],
               juce::var (ToolDispatcher::chainChangedText));
    // The step existed before the failed call and holds earlier work, so dropping it would lose an
    // undo that call didn't create.
    EXPECT_TRUE (rig.undoStack->contains (step));
}
}
