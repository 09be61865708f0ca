/*
 * Checks what the dispatcher records about a tool call and how it reads the call's arguments. The
 * first half fills an ActivityLog by hand, then passes a tool's name, arguments, result and an
 * earlier slot snapshot to activityChanges and compares the labels, slots and uids. The second
 * half runs small JSON objects through the lenient readers, the strict trueArg, staleStep and
 * changesChain, and ends with the roles of parameter names.
 */
#include "dispatch/ParamRoles.h"
#include "rack/Clock.h"
#include "tests/dispatch/DispatchTestSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorvel
{
using namespace dorvel::testing;

// Each accepted line takes the next number, even one that replaces the line before it, so the
// expected 13, 15 and 19 depend on the earlier adds in this test.
TEST (ActivityLog, KeepsTheNewestTwelveAndOneLinePerRepeatedStep)
{
    ActivityLog log;
    EXPECT_EQ (log.add ("load_plugin", "", 0, 1, "ai", 3), 0); // an empty label adds nothing
    // Thirteen lines go in and "edit 0" drops out, which leaves "edit 1" to "edit 12". The last
    // number is 13, so the refused empty label used none up.
    for (int i = 0; i < 13; ++i)
        log.add ("chain_edit", "edit " + juce::String (i), -1, 0, "ai", (juce::uint64) i + 1);
    ASSERT_EQ (log.entries().size(), 12u);
    EXPECT_EQ (log.entries().front().label, "edit 1");
    EXPECT_EQ (log.entries().back().seq, 13);

    // The same change in the same step: one line, with the newer seq and time.
    {
        const ScopedManualClock clock (1000, 2000);
        log.add ("set_params", "set Gain on EQ", 0, 7, "ai", 20);
    }
    const ScopedManualClock later (1000, 3000);
    EXPECT_EQ (log.add ("set_params", "set Gain on EQ", 0, 7, "ai", 20), 15);
    EXPECT_EQ (log.entries().back().atMs, 3000);
    // Tells a replaced line from an appended one. The log holds "edit 2" to "edit 12" at indexes 0
    // to 10 and set_params at 11; a second appended line would have moved set_params down to 10.
    EXPECT_EQ (log.entries()[10].label, "edit 12");
    // Without a step (two hand edits) both stay; another step, uid or tool too.
    log.add ("manual_edit", "changed by hand", -1, 0, "user", 0);
    log.add ("manual_edit", "changed by hand", -1, 0, "user", 0);
    log.add ("set_params", "set Gain on EQ", 0, 8, "ai", 20);
    const auto& e = log.entries();
    EXPECT_EQ (e[e.size() - 2].label, "changed by hand");
    EXPECT_EQ (e[e.size() - 3].label, "changed by hand");

    log.clear();
    EXPECT_EQ (juce::JSON::toString (log.toVar()), "[]");
    // Numbers 16 to 18 went to the two hand edits and the line for uid 8. Clearing removes the
    // rows but keeps the counter, so a number is not used twice.
    EXPECT_EQ (log.add ("undo", "undid: x", -1, 0, "ui", 0), 19); // the sequence goes on
}

TEST (ActivityLog, RowsKeepTheirKeyOrderAndSourcesNest)
{
    ActivityLog log;
    const ScopedManualClock clock (1000, 1'700'000'000'123LL);
    log.add ("t", "timed", 3, 9, "rack", 2);
    EXPECT_EQ (oneLineJson (log.toVar()),
               R"([{"seq": 1, "tool": "t", "label": "timed", "slot": 3, "uid": 9, "source": "rack", "step": 2, "at_ms": 1700000000123}])");

    // Each ActivitySource holds for its own lifetime and then gives back the one before it, so
    // leaving "user" returns to "ui" and not straight to "ai".
    EXPECT_EQ (ActivitySource::current(), "ai");
    {
        const ActivitySource ui ("ui");
        {
            const ActivitySource user ("user");
            EXPECT_EQ (ActivitySource::current(), "user");
        }
        EXPECT_EQ (ActivitySource::current(), "ui");
    }
    EXPECT_EQ (ActivitySource::current(), "ai");
}

// Indexes in the arguments refer to the slots as they were before the call, while the reported
// slot is where the plug-in sits now. The table runs on a rack that stays as it is; the checks
// after it really move and unload slots to separate the two.
TEST (ToolDispatcherActivity, EveryRowOfTheTable)
{
    auto gain = registerScript (scripts::gain());
    auto kinds = registerScript (scripts::manyKinds());
    DispatcherRig rig;
    const auto a = rig.add (gain);
    const auto b = rig.add (kinds);
    const auto nameA = gain.description().name, nameB = kinds.description().name;
    const auto before = rig.chain->slots();
    // These names differ from the plug-ins' own, so a label shows its origin: loads take the name
    // from the result's chain, set_params and chain_edit from the rack's slots.
    const juce::String chain = R"("chain": {"slots": [{"name": "A"}, {"name": "B"}]})";

    struct Case
    {
        const char* tool;
        juce::String arguments, result;
        juce::String expected; // "label@slot#uid" per change, joined by " | "; uids "a", "b" or "0"
    };
    // A plug-in load whose slot is not in the result's chain gives no line, but a preset load
    // without a chain still does, only without the plug-in's name. Three parameters are listed and
    // four are just counted; "#0" becomes "Gain" through resolved, and a name not listed there
    // stays as sent. A pan of -0.004 is -0.4 percent and rounds to centre. In chain_edit, an index
    // that fits no slot gives a general phrase, slot -1 and uid 0.
    const Case cases[] {
        { "load_plugin", "{}", R"({"slot": 1, )" + chain + "}", "loaded B@1#b" },
        { "load_held_slot", "{}", R"({"slot": 0, )" + chain + "}", "loaded A@0#a" },
        { "load_plugin", "{}", R"({"slot": 2, )" + chain + "}", "" },
        { "load_plugin", "{}", R"({"slot": 0})", "" },
        { "load_preset", "{}", R"({"slot": 1, "preset": "Warm", )" + chain + "}", "loaded preset Warm on B@1#b" },
        { "load_preset", "{}", R"({"slot": 1, "preset": "Warm"})", "loaded preset Warm@1#b" },
        { "load_preset", "{}", R"({"slot": 1, "preset": ""})", "" },
        { "set_params", "{}", R"({"slot": 1, "applied": ["Frequency", "Mix", "Gain", "Mode"], "resolved": {}})",
          "set 4 parameters on " + nameB + "@1#b" },
        { "set_params", "{}", R"({"slot": 0, "applied": ["#0", "Mix", "Gain"], "resolved": {"#0": "Gain", "Mix": ""}})",
          "set Gain, Mix, Gain on " + nameA + "@0#a" },
        { "set_params", "{}", R"({"slot": 5, "applied": ["Gain"]})", "set Gain@5#0" },
        { "set_params", "{}", R"({"slot": 0, "applied": []})", "" },
        { "undo", "{}", R"({"undone": "chain_edit"})", "undid: chain_edit@-1#0" },
        { "redo", "{}", R"({"redone": "load_plugin"})", "redid: load_plugin@-1#0" },
        { "undo", "{}", R"({"undone": ""})", "" },
        { "load_rack_preset", "{}", R"({"name": "Vocal"})", "loaded rack preset Vocal@-1#0" },
        { "chain_edit", R"({"output_gain_db": -6, "pan": -0.004})", "{}", "output gain -6.0 dB@-1#0 | pan centre@-1#0" },
        { "chain_edit", R"({"output_gain_db": 0, "pan": 0.5})", "{}", "output gain +0.0 dB@-1#0 | pan R50@-1#0" },
        { "chain_edit", R"({"output_gain_db": "1.5", "pan": -0.25})", "{}", "output gain +1.5 dB@-1#0 | pan L25@-1#0" },
        { "chain_edit", R"({"pan": 1})", "{}", "pan R100@-1#0" },
        { "chain_edit", R"({"bypass": {"slot": 1, "bypassed": true}})", "{}", "bypassed " + nameB + "@1#b" },
        { "chain_edit", R"({"bypass": {"slot": 0}})", "{}", "enabled " + nameA + "@0#a" },
        { "chain_edit", R"({"bypass": {"slot": 4, "bypassed": true}})", "{}", "bypassed a slot@-1#0" },
        { "chain_edit", R"({"unload_slot": 0})", "{}", "removed " + nameA + "@-1#0" },
        { "chain_edit", R"({"unload_slot": "x"})", "{}", "removed a plugin@-1#0" },
        { "chain_edit", R"({"move": {"from": 1, "to": 0}})", "{}", "moved " + nameB + " to slot 2@1#b" },
        { "chain_edit", R"({"move": {"from": 9, "to": 0}})", "{}", "moved a plugin@-1#0" },
        { "chain_edit", R"({"rack_bypass": true})", "{}", "" },
        { "chain_state", "{}", R"({"name": "x", "undone": "y"})", "" },
    };
    // A uid that belongs to neither plug-in becomes "?", which no row expects, so a wrong uid
    // cannot pass.
    const auto render = [&] (const std::vector<ToolDispatcherTestSeam::Change>& changes) {
        juce::StringArray parts;
        for (const auto& c : changes)
            parts.add (c.label + "@" + juce::String (c.slot) + "#" + (c.uid == a ? "a" : c.uid == b ? "b" : c.uid == 0 ? "0" : "?"));
        return parts.joinIntoString (" | ");
    };
    // The rack is untouched by these calls, so after "move 1 to 0" the plug-in is still found at
    // index 1. The row expects "slot 2" and @1: the label counts from 1, the field from 0, and
    // both follow the live rack rather than "to".
    for (const auto& c : cases)
        EXPECT_EQ (render (seam (rig.tools()).activityChanges (c.tool, json (c.arguments), ToolDispatcher::ok (json (c.result)), before)),
                   c.expected)
            << c.tool << " " << c.arguments << " " << c.result;

    // A moved or bypassed slot is named where it is now, or -1 when it is gone.
    ASSERT_TRUE (rig.chain->moveSlot (1, 0));
    // The rack now holds B, A and the snapshot A, B. Bypass index 0 therefore means A, now at 1,
    // and move index 1 means B, now at 0. The bypass comes first although the JSON names the move
    // first, so the order is fixed by the code.
    EXPECT_EQ (render (seam (rig.tools()).activityChanges ("chain_edit", json (R"({"move": {"from": 1, "to": 0}, "bypass": {"slot": 0, "bypassed": true}})"),
                                                    ToolDispatcher::ok ({}), before)),
               "bypassed " + nameA + "@1#a | moved " + nameB + " to slot 1@0#b");
    rig.chain->unloadPlugin (0);
    // With the plug-in gone there is no target to name, so "to slot" is left out, but the uid from
    // the snapshot stays.
    EXPECT_EQ (render (seam (rig.tools()).activityChanges ("chain_edit", json (R"({"move": {"from": 1, "to": 0}})"), ToolDispatcher::ok ({}), before)),
               "moved " + nameB + "@-1#b");
}

// Gains carry one decimal and a sign, with a plus for zero too. Pans are rounded to whole percent:
// 0.0049 gives 0.49 and stays centre, 0.005 gives 0.5 and becomes R1, 0.125 gives 12.5 and becomes
// R13.
TEST (ToolDispatcherActivity, GainAndPanTexts)
{
    const std::pair<double, const char*> gains[] { { 1.5, "output gain +1.5 dB" }, { -3.0, "output gain -3.0 dB" },
                                                   { 0.0, "output gain +0.0 dB" }, { 12.0, "output gain +12.0 dB" },
                                                   { -60.0, "output gain -60.0 dB" } };
    for (const auto& [db, text] : gains)
        EXPECT_EQ (ToolDispatcherTestSeam::gainText (db), text) << db;
    const std::pair<double, const char*> pans[] { { 0.0, "pan centre" },  { 0.0049, "pan centre" }, { -0.0049, "pan centre" },
                                                  { 0.005, "pan R1" },    { -0.25, "pan L25" },     { 0.125, "pan R13" },
                                                  { -1.0, "pan L100" } };
    for (const auto& [pan, text] : pans)
        EXPECT_EQ (ToolDispatcherTestSeam::panText (pan), text) << pan;
}

// The three readers judge the same value differently: text may hold a number and a number may be
// read as text, but true and false are text only, and null, lists and objects are refused by all
// three.
TEST (ToolDispatcherArguments, LenientReaders)
{
    struct Case
    {
        const char* value; // JSON text of the member "v"; nullptr: absent
        bool intOk;
        int intValue;
        bool doubleOk;
        double doubleValue;
        bool stringOk;
        // nullptr leaves the text unchecked, as for 2.5-like doubles whose written form may vary,
        // and where no text is read.
        const char* stringValue;
    };
    // A 32-bit JSON integer is taken at any size, so 1000000001 is read, while 1000000001.0 is a
    // double and falls under the 1e9 limit. A double may miss a whole number by a rounding error:
    // 2.0000000000001 reads as 2, but 2.00001 is refused. Blanks are trimmed for numbers only, so
    // " 42 " gives 42 and keeps them as text. Infinite values are refused, and a text must be a
    // complete number, which "1-2" and "1e" are not.
    const Case cases[] {
        { nullptr, false, 0, false, 0, false, nullptr },
        { "5", true, 5, true, 5, true, "5" },
        { "-2147483647", true, -2147483647, true, -2147483647.0, true, "-2147483647" }, // a 32-bit integer, whatever its size
        { "-2147483648", false, 0, true, -2147483648.0, true, "-2147483648" }, // 64 bits: within 1e9 only
        { "1000000000", true, 1000000000, true, 1e9, true, "1000000000" },
        { "1000000001", true, 1000000001, true, 1000000001.0, true, "1000000001" },
        { "1000000001.0", false, 0, true, 1000000001.0, true, nullptr },
        { "3000000000", false, 0, true, 3e9, true, "3000000000" },
        { "2.5", false, 0, true, 2.5, true, "2.5" },
        { "2.00001", false, 0, true, 2.00001, true, nullptr },
        { "2.0000000000001", true, 2, true, 2.0000000000001, true, nullptr },
        { "-2.0", true, -2, true, -2.0, true, nullptr },
        { "1e999", false, 0, false, 0, true, nullptr },
        { "\" 42 \"", true, 42, true, 42, true, " 42 " },
        { "\"-42\"", true, -42, true, -42, true, "-42" },
        { "\"+7\"", true, 7, true, 7, true, "+7" },
        { "\"1234567890\"", false, 0, true, 1234567890.0, true, "1234567890" },
        { "\"7.5\"", false, 0, true, 7.5, true, "7.5" },
        { "\"-1.5e2\"", false, 0, true, -150, true, "-1.5e2" },
        { "\".5\"", false, 0, true, 0.5, true, ".5" },
        { "\".\"", false, 0, false, 0, true, "." },
        { "\"-\"", false, 0, false, 0, true, "-" },
        { "\"e\"", false, 0, false, 0, true, "e" },
        { "\"1-2\"", false, 0, false, 0, true, "1-2" },
        { "\"1e\"", false, 0, false, 0, true, "1e" },
        { "\"1e999\"", false, 0, false, 0, true, "1e999" },
        { "\"1e99999999999\"", false, 0, false, 0, true, "1e99999999999" }, // an exponent the framework's reader overflows on
        { "\"0e99999999999\"", false, 0, true, 0, true, "0e99999999999" },
        { "\"--1\"", false, 0, false, 0, true, "--1" },
        { "\"nan\"", false, 0, false, 0, true, "nan" },
        { "\"\"", false, 0, false, 0, false, "" },
        { "\"  \"", false, 0, false, 0, true, "  " },
        { "true", false, 0, false, 0, true, "true" },
        { "false", false, 0, false, 0, true, "false" },
        { "null", false, 0, false, 0, false, nullptr },
        { "[1]", false, 0, false, 0, false, nullptr },
        { "{\"a\": 1}", false, 0, false, 0, false, nullptr },
    };
    for (const auto& c : cases)
    {
        const auto arguments = json (c.value == nullptr ? juce::String ("{}") : "{\"v\": " + juce::String (c.value) + "}");
        SCOPED_TRACE (c.value == nullptr ? "absent" : c.value);
        // No row expects this value, so a reader that returns true without storing anything is
        // caught.
        int i = -99;
        EXPECT_EQ (ToolDispatcher::intArg (arguments, "v", i), c.intOk);
        if (c.intOk)
        {
            EXPECT_EQ (i, c.intValue);
        }
        double d = -99.0;
        EXPECT_EQ (ToolDispatcher::doubleArg (arguments, "v", d), c.doubleOk);
        if (c.doubleOk)
        {
            EXPECT_DOUBLE_EQ (d, c.doubleValue);
        }
        juce::String s = "unchanged";
        EXPECT_EQ (ToolDispatcher::stringArg (arguments, "v", s), c.stringOk);
        if (c.stringValue != nullptr)
        {
            EXPECT_EQ (s, c.stringValue);
        }
    }
    // Not an object: nothing is read.
    int i = 0;
    EXPECT_FALSE (ToolDispatcher::intArg (json ("[5]"), "v", i));
}

// Unlike the lenient readers, trueArg converts nothing, so 1 and "true" are no consent. A missing
// member or arguments that are not an object give false as well, which makes refusal the default.
TEST (ToolDispatcherArguments, OnlyAJsonTrueGivesConsent)
{
    for (const auto* value : { "1", "\"yes\"", "\"true\"", "1.0", "false", "null", "[true]", "{\"force\": true}" })
    {
        SCOPED_TRACE (value);
        EXPECT_FALSE (ToolDispatcher::trueArg (json ("{\"force\": " + juce::String (value) + "}"), "force"));
    }
    EXPECT_TRUE (ToolDispatcher::trueArg (json (R"({"force": true})"), "force"));
    EXPECT_FALSE (ToolDispatcher::trueArg (json ("{}"), "force"));
    EXPECT_FALSE (ToolDispatcher::trueArg (json ("[true]"), "force"));
}

// An empty text lets the call go on. A missing expect_step means no check, but one that is present
// must be a whole number of 0 or more: "4" and 4.0 count as 4, null is refused. A valid number
// other than next gives the stale text with the real next step.
TEST (ToolDispatcherArguments, ExpectStepTable)
{
    const auto stale = [] (const char* kind, int next) {
        return "stale_step: the next " + juce::String (kind) + " is not the step you meant (it is " + juce::String (next)
               + "); call chain_state";
    };
    struct Case
    {
        const char* arguments;
        juce::uint64 next;
        const char* kind;
        juce::String expected;
    };
    const Case cases[] {
        { "{}", 4, "undo", "" },
        { R"({"expect_step": 4})", 4, "undo", "" },
        { R"({"expect_step": "4"})", 4, "redo", "" },
        { R"({"expect_step": 4.0})", 4, "undo", "" },
        { R"({"expect_step": 3})", 4, "undo", stale ("undo", 4) },
        { R"({"expect_step": 0})", 0, "redo", "" },
        { R"({"expect_step": 1})", 0, "redo", stale ("redo", 0) },
        { R"({"expect_step": 4.5})", 4, "undo", "expect_step must be an integer" },
        { R"({"expect_step": -4})", 4, "undo", "expect_step must be an integer" },
        { R"({"expect_step": "four"})", 4, "undo", "expect_step must be an integer" },
        { R"({"expect_step": null})", 4, "undo", "expect_step must be an integer" },
        // 2^64 + 4 is not step 4.
        { R"({"expect_step": 18446744073709551620})", 4, "undo", stale ("undo", 4) },
        { R"({"expect_step": "18446744073709551620"})", 4, "undo", stale ("undo", 4) },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ToolDispatcher::staleStep (json (c.arguments), c.next, c.kind), c.expected) << c.arguments;
}

// For chain_edit the presence of a member decides, not its value, so "pan": null and an empty move
// count as writes. rack_bypass alone does not count, nor does pan under another tool, and tool
// names must match in case.
TEST (ToolDispatcherArguments, WhichCallsAreWrites)
{
    struct Case
    {
        const char* tool;
        const char* arguments;
        bool write;
    };
    const Case cases[] {
        { "load_plugin", "{}", true },        { "load_held_slot", "{}", true },   { "load_preset", "{}", true },
        { "set_params", "{}", true },         { "undo", "{}", true },             { "redo", "{}", true },
        { "load_rack_preset", "{}", true },   { "chain_edit", "{}", false },
        { "chain_edit", R"({"rack_bypass": true})", false },
        { "chain_edit", R"({"rack_bypass": true, "pan": null})", true },
        { "chain_edit", R"({"output_gain_db": "x"})", true },
        { "chain_edit", R"({"bypass": 0})", true },
        { "chain_edit", R"({"unload_slot": 0})", true },
        { "chain_edit", R"({"move": {}})", true },
        { "chain_state", R"({"pan": 0})", false }, { "measure", "{}", false }, { "save_rack_preset", "{}", false },
        { "Load_Plugin", "{}", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ToolDispatcher::changesChain (c.tool, json (c.arguments)), c.write) << c.tool << " " << c.arguments;
}

// Names are compared word by word without regard to case, and hyphens, slashes, underscores and
// brackets separate words. Only whole words count, so "AttackTime" has no role. "Output" or "Gain"
// alone needs the unit dB, while "Out Level" does not. A clear name beats the unit: "Attack" in Hz
// is still attack. Words that point to two roles, as in "Release/Decay", give none, though "Output
// Gain" forms one role.
TEST (ParamRoles, RoleOfNameAndUnit)
{
    struct Case
    {
        const char* name;
        const char* unit;
        const char* role;
    };
    const Case cases[] {
        { "Attack", "ms", "attack" },          { "Attack Time", "", "attack" },     { "AttackTime", "", "" },
        { "Output", "dB", "output_gain" },     { "Output", "", "" },                { "Out Level", "", "output_gain" },
        { "Makeup", "", "output_gain" },       { "Output Gain", "dB", "output_gain" }, { "Gain", "dB", "gain" },
        { "Gain", "", "" },                    { "Band 1 Freq", "Hz", "frequency" }, { "Low Cut", "Hz", "frequency" },
        { "Attack", "Hz", "attack" },          { "Pre-Delay", "", "predelay" },      { "Pre Delay Mix", "", "" },
        { "Dry/Wet", "", "mix" },              { "Q", "", "q" },                     { "Bandwidth", "", "q" },
        { "Threshold", "dB", "threshold" },    { "Band {n} Gain", "dB", "gain" },    { "Release/Decay", "", "" },
        { "Mixer", "", "" },                   { "Threshold2", "", "" },             { "Thresh", "dBFS", "threshold" },
        { "Cutoff", "kHz", "frequency" },      { "Freq (Hz)", "", "frequency" },     { "Ratio", ":1", "ratio" },
        { "Room Size", "", "size" },           { "Drive", "%", "drive" },            { "Bypass", "", "bypass" },
        { "Enabled", "", "enable" },           { "Oversampling", "", "oversampling" }, { "Decay", "s", "decay" },
        { "PREDELAY", "ms", "predelay" },      { "out_gain", "", "output_gain" },   { "Gain Mix", "dB", "" },
        { "", "", "" },                         { "Frequency Q", "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ParamRoles::roleOf (c.name, c.unit), c.role) << c.name << " [" << c.unit << "]";
}
}
