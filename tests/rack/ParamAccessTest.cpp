/*
 * Checks how plug-in parameters are listed, worded, recognised as meters, saved as exact values
 * and put back. Most tests host a scripted plug-in, change a parameter directly and compare what
 * ParamAccess reports; the parsing rules are tested as tables of input and expected result. Exact
 * values travel as pairs of index and normalized value, and in JSON as "#<index>" keys with
 * "norm:" texts. Listing and saving both leave MIDI CC mappings out, so a position in a list and a
 * parameter's index differ after the first mapping.
 */
#include "rack/ParamAccess.h"
#include "tests/rack/ParamKinds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dorvel
{
namespace
{
using namespace testing;

// Malformed text gives a void var and no error, so a typing slip in a table's JSON would look like
// input with nothing to read.
juce::var parse (const juce::String& json) { return juce::JSON::parse (json); }

TEST (ParamAccessListing, RowsOfEveryKindSkipMidiCcMappings)
{
    auto h = host (kindsScript());
    const auto rows = ParamAccess::snapshot (*h.instance, nullptr);

    ASSERT_EQ ((int) rows.size(), kCount - 1);
    std::vector<int> indices;
    for (auto& r : rows)
        indices.push_back (r.index);
    EXPECT_EQ (indices, (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16 }));

    const auto& freq = rows[kFrequency];
    EXPECT_EQ (freq.name, "Frequency");
    // The knob is logarithmic from 20 Hz to 20 kHz. 1 kHz is 50 times the lowest value and the
    // whole range is a factor of 1000, so the position is log 50 / log 1000, about 0.566.
    EXPECT_NEAR (freq.normalized, std::log (50.0) / std::log (1000.0), 1.0e-6);
    EXPECT_EQ (freq.text, "1.00 kHz");
    EXPECT_EQ (freq.minText, "20.0 Hz");
    EXPECT_EQ (freq.maxText, "20.0 kHz");
    EXPECT_FALSE (freq.discrete);
    EXPECT_FALSE (freq.meter);

    const auto& output = rows[kOutput];
    EXPECT_EQ (output.label, "dB");
    EXPECT_EQ (output.text, "0.0");

    const auto& mode = rows[kMode];
    EXPECT_EQ (mode.text, "Mid");
    EXPECT_EQ (mode.numSteps, 3);
    EXPECT_TRUE (mode.discrete);
    EXPECT_EQ (mode.minText, "Low");
    EXPECT_EQ (mode.maxText, "High");

    // The mapping at index 8 has no row, so a parameter after it sits one row lower than its
    // index.
    const auto& reduction = rows[kReduction - 1];
    EXPECT_EQ (reduction.index, kReduction);
    EXPECT_TRUE (reduction.meter);
    EXPECT_FALSE (reduction.automatable);

    // A MIDI CC mapping is still found by its name.
    EXPECT_EQ (ParamAccess::findParam (*h.instance, "midi cc 74"), &h.param (kMidiCc));
    // Names are matched without regard to case, but in full: the beginning of a name finds
    // nothing.
    EXPECT_EQ (ParamAccess::findParam (*h.instance, "GAIN"), &h.param (kGain));
    EXPECT_EQ (ParamAccess::findParam (*h.instance, "Gai"), nullptr);
}

TEST (ParamAccessListing, JsonRowsKeepKeyOrderAndUnroundedValues)
{
    auto h = host (kindsScript());
    // More digits than the text shows: the row's text is cut to 0.12, while normalized must carry
    // the float's full value.
    h.param (kCutoff).setValue (0.123456789f);

    const auto list = ParamAccess::snapshotToVar (ParamAccess::snapshot (*h.instance, nullptr));
    ASSERT_TRUE (list.isArray());
    ASSERT_EQ (list.size(), kCount - 1);

    const auto& cutoff = list[kCutoff - 1];
    juce::StringArray keys;
    for (auto& p : cutoff.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    EXPECT_EQ (keys, juce::StringArray ({ "index", "name", "normalized", "text", "label", "num_steps", "discrete",
                                          "min_text", "max_text" }));
    EXPECT_EQ ((int) cutoff["index"], kCutoff);
    EXPECT_EQ ((double) cutoff["normalized"], (double) 0.123456789f);
    EXPECT_EQ (cutoff["text"].toString(), "0.12");

    // A plug-in without parameters must still give an empty array and an empty object, not null.
    PluginScript none;
    none.name = "No Params";
    auto empty = host (none);
    EXPECT_EQ (juce::JSON::toString (ParamAccess::snapshotToVar (ParamAccess::snapshot (*empty.instance, nullptr))), "[]");
    EXPECT_EQ (juce::JSON::toString (ParamAccess::exactValues (*empty.instance), true), "{}");
}

TEST (ParamAccessListing, MidiCcMappingNames)
{
    struct Row { const char* name; bool mapping; };
    // A mapping name is the prefix in capitals, one space and then nothing but digits; leading
    // zeros are fine. A second space counts as a character that is no digit.
    const Row rows[] = {
        { "MIDI CC 74", true },  { "MIDI CC 0", true },    { "MIDI CC 007", true },
        { "MIDI CC ", false },   { "MIDI CC", false },     { "MIDI CC 7a", false },
        { "midi cc 74", false }, { "MIDI CC  74", false }, { "MIDI CC -1", false },
    };
    for (auto& row : rows)
        EXPECT_EQ (ParamAccess::isMidiCcMapping (row.name), row.mapping) << row.name;
}

TEST (ParamAccessListing, TextAtRoundsHalvesToTheEvenPosition)
{
    auto h = host (kindsScript());
    const auto& power = h.param (kPower);
    const juce::StringArray offOn { "Off", "On" };
    const juce::StringArray lowMidHigh { "Low", "Mid", "High" };
    const juce::StringArray single { "Only" };

    struct Row { const juce::StringArray* names; float v; juce::String text; };
    // With n names the position is v * (n - 1), rounded. For three names 0.2501 * 2 = 0.5002 goes
    // to 1, Mid, while 0.25 * 2 = 0.5 is a tie and goes to the even 0, Low. A value that is not a
    // number lands on the first name.
    const Row rows[] = {
        { &offOn, 0.5f, "Off" },          // 0.5 -> 0
        { &offOn, 0.51f, "On" },
        { &lowMidHigh, 0.25f, "Low" },    // 0.5 -> 0
        { &lowMidHigh, 0.2501f, "Mid" },
        { &lowMidHigh, 0.75f, "High" },   // 1.5 -> 2
        { &lowMidHigh, 0.7499f, "Mid" },
        { &lowMidHigh, -3.0f, "Low" },    // clamped
        { &lowMidHigh, 7.0f, "High" },
        { &lowMidHigh, std::numeric_limits<float>::quiet_NaN(), "Low" },
        { &single, 1.0f, "On" },          // a single name: the parameter's own text
        { nullptr, 0.0f, "Off" },
    };

    for (auto& row : rows)
        EXPECT_EQ (ParamAccess::textAt (power, row.v, row.names), row.text) << row.v;
}

TEST (ParamAccessListing, PositionsOfSwitches)
{
    auto h = host (kindsScript());
    const juce::StringArray names { "A", "B" };
    const juce::StringArray one { "A" };

    EXPECT_EQ (ParamAccess::positionsOf (h.param (kMode), nullptr), juce::StringArray ({ "Low", "Mid", "High" }));
    EXPECT_EQ (ParamAccess::positionsOf (h.param (kAlgorithm), nullptr), juce::StringArray ({ "0", "1", "2" }));
    EXPECT_EQ (ParamAccess::positionsOf (h.param (kMode), &names), names);
    // A single name can't describe a switch of three positions, so the parameter's own texts are
    // used instead.
    EXPECT_EQ (ParamAccess::positionsOf (h.param (kMode), &one), juce::StringArray ({ "Low", "Mid", "High" }));
    EXPECT_TRUE (ParamAccess::positionsOf (h.param (kFrequency), nullptr).isEmpty());
    EXPECT_TRUE (ParamAccess::positionsOf (h.param (kMidiCc), nullptr).isEmpty()); // 128 steps, not discrete
}

TEST (ParamAccessListing, MeterRule)
{
    PluginScript s;
    s.name = "Meters";
    s.params = {
        ParamScript::linear ("Plain"),
        ParamScript::meter ("Reduction"),
        ParamScript::linear ("Hidden").notAutomatable(),
        ParamScript::linear ("Level"),
        ParamScript::linear ("Readout").withAuFlags (AudioToolboxStandIn::isReadableFlag),
    };
    // Marked as a meter by its category alone and left automatable, to test that part of the rule
    // by itself.
    s.params[3].category = juce::AudioProcessorParameter::outputMeter;

    auto vst3 = host (s);
    // Without a table, a parameter is a meter if it can't be automated or has the output meter
    // category. Readout's Audio Unit flags play no part here.
    const std::vector<bool> vst3Meters { false, true, true, true, false };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (ParamAccess::isMeter (vst3.param (i), nullptr, i), vst3Meters[(size_t) i]) << i;

    // An Audio Unit's parameters follow their read-only flags only.
    auto au = host (s.named ("Meters AU"), "AudioUnit");
    const auto table = AuValueStrings::forInstance (*au.instance);
    // Hidden and Level change sides: for an Audio Unit neither the missing automation nor the
    // category counts. Readout, flagged readable and not writable, becomes a meter.
    const std::vector<bool> auMeters { false, true, false, false, true };
    const auto rows = ParamAccess::snapshot (*au.instance, &table);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ (ParamAccess::isMeter (au.param (i), &table, i), auMeters[(size_t) i]) << i;
        EXPECT_EQ (rows[(size_t) i].meter, auMeters[(size_t) i]) << i;
    }
}

TEST (ParamAccessListing, AudioUnitPositionNamesGiveTheTexts)
{
    PluginScript s;
    s.name = "Named Positions AU";
    // Three positions starting on index 1, which the Audio Unit names Saw; the parameter's own
    // text for it is just "1".
    s.params = { ParamScript::indexSwitch ("Shape", 3, 1)
                     .withAuValueStrings (AudioToolboxStandIn::ValueStrings::ofTexts ({ "Sine", "Saw", "Square" })) };
    auto au = host (s, "AudioUnit");
    const auto table = AuValueStrings::forInstance (*au.instance);

    const auto rows = ParamAccess::snapshot (*au.instance, &table);
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows[0].text, "Saw");
    EXPECT_EQ (rows[0].minText, "Sine");
    EXPECT_EQ (rows[0].maxText, "Square");

    // Without the table the plug-in's own texts show.
    EXPECT_EQ (ParamAccess::snapshot (*au.instance, nullptr)[0].text, "1");
}

TEST (ParamAccessExact, WritesSevenDecimalsInListOrder)
{
    // Deliberately out of index order, since writing must keep the order of the list. The last
    // value has more decimals than are written and is rounded to 0.1234568.
    const ParamAccess::ExactValues values { { 3, 0.42f }, { 0, 1.0f }, { 12, 0.0f }, { 5, 0.123456789f } };
    EXPECT_EQ (juce::JSON::toString (ParamAccess::toVar (values), true),
               "{\"#3\": \"norm:0.4200000\", \"#0\": \"norm:1.0000000\", \"#12\": \"norm:0.0000000\", "
               "\"#5\": \"norm:0.1234568\"}");

    const auto back = ParamAccess::exactFromVar (ParamAccess::toVar ({ { 3, 0.42f } }));
    ASSERT_EQ (back.size(), 1u);
    EXPECT_EQ (back[0].first, 3);
    // Compared with a small tolerance because the value has been through a text of seven decimals.
    EXPECT_FLOAT_EQ (back[0].second, 0.42f);
}

TEST (ParamAccessExact, ReadsEveryParameterButMidiCcMappings)
{
    auto h = host (kindsScript());
    h.param (kMix).setValue (0.25f);

    const auto exact = ParamAccess::readExact (*h.instance);
    ASSERT_EQ ((int) exact.size(), kCount - 1);
    for (auto& [index, value] : exact)
    {
        EXPECT_NE (index, kMidiCc);
        // Exact equality is right here: the value is read straight from the parameter and has not
        // passed through text.
        EXPECT_EQ (value, h.param (index).getValue()) << index;
    }

    const auto json = ParamAccess::exactValues (*h.instance);
    EXPECT_EQ (json["#2"].toString(), "norm:0.2500000");
    EXPECT_FALSE (json.hasProperty ("#8"));
    EXPECT_TRUE (json.hasProperty ("#9")); // read-only parameters are included
}

TEST (ParamAccessExact, ParsesWhatItCanAndDropsTheRest)
{
    // The expected pairs are in index order whatever the order of the keys: "#7" before "#2" comes
    // back as 2, 7. Two keys that mean the same index are both kept, in the order they were read.
    struct Row { const char* json; ParamAccess::ExactValues pairs; };
    // Text after "norm:" that is no number reads as 0, while nan, infinities and numbers too large
    // for a float are dropped; -1e300 is finite as a double but not as a float. The prefix must be
    // in lower case and come first, and the value must be a string. 4294967298 is 2^32 + 2 and
    // would turn into index 2 if it were cut to 32 bits, so it must be dropped too.
    const Row rows[] = {
        { R"({"#7": "norm:0.5", "#2": "norm:1", "x": "norm:0.3", "#4": 0.5})", { { 2, 1.0f }, { 7, 0.5f } } },
        { R"({"#9": "norm:abc"})", { { 9, 0.0f } } },
        { R"({"# 5": "norm:0.1", "#5": "norm:0.2", "#1": "norm: 0.3 "})", { { 1, 0.3f }, { 5, 0.1f }, { 5, 0.2f } } },
        { R"({"#1": " norm:0.3", "#2": "NORM:0.3", "#3": {"a": 1}, "#4": null})", {} },
        // A saved value that is no finite number never reaches a plug-in.
        { R"({"#1": "norm:nan", "#2": "norm:inf", "#3": "norm:-inf", "#4": "norm:1e999", "#5": "norm:0.5", "#6": "norm:-1e300"})",
          { { 5, 0.5f } } },
        { R"({"#99999999999": "norm:0.5", "#4294967298": "norm:0.5", "#2147483647": "norm:0.5"})", { { 2147483647, 0.5f } } },
        { R"([{"#1": "norm:0.5"}])", {} },
        { R"("#1")", {} },
        { "{}", {} },
    };

    for (auto& row : rows)
        EXPECT_EQ (ParamAccess::exactFromVar (parse (row.json)), row.pairs) << row.json;

    EXPECT_TRUE (ParamAccess::exactFromVar (juce::var()).empty());
}

TEST (ParamAccessExact, IndexKeys)
{
    // -1 stands for a key that is not an index key.
    struct Row { const char* key; int index; };
    // The # must come first and be followed by digits without a sign; blanks may stand around the
    // digits but not between them. 2147483647 is the largest index accepted, and one more gives -1
    // instead of wrapping round.
    const Row rows[] = {
        { "#12", 12 },         { "# 12", 12 },          { "#12 ", 12 },         { "#0", 0 },
        { "#007", 7 },         { "#2147483647", 2147483647 },
        { "12", -1 },          { "#", -1 },             { "# ", -1 },           { "#-1", -1 },
        { "#12a", -1 },        { "#+1", -1 },           { " #12", -1 },         { "#1 2", -1 },
        { "#2147483648", -1 }, { "#4294967298", -1 },   { "#99999999999999999999999", -1 },
    };

    for (auto& row : rows)
        EXPECT_EQ (ParamAccess::parameterIndexKey (row.key), row.index) << row.key;
}

TEST (ParamAccessExact, ReapplySetsOnlyWhatDiffersAndLogsIt)
{
    PluginScript s;
    s.name = "Reapply";
    s.params = {
        ParamScript::linear ("Cutoff", 0.2f),
        ParamScript::linear ("Drive", 0.2f),
        ParamScript::linear ("Hidden", 0.2f).notAutomatable(),
        ParamScript::midiCc (1),
        ParamScript::linear ("Close", 0.2f),
        ParamScript::linear ("Wild", 0.2f),
    };
    auto h = host (s);
    CapturingLogger log;

    // Parameters 0 to 5 start at 0.2 apart from the MIDI CC mapping, which starts at 0. Only the
    // first two entries may take effect; the others each test one reason for leaving a parameter
    // alone. 0.20009 differs by 0.00009, less than the tolerance, and indices 6 and -1 must be
    // passed over without touching the list.
    const ParamAccess::ExactValues saved {
        { 0, 0.7f },            // set again
        { 1, 0.0f },            // set again
        { 2, 0.9f },            // not automatable
        { 3, 0.9f },            // MIDI CC mapping
        { 4, 0.20009f },        // within 0.0001
        { 5, 1.5f },            // outside 0..1
        { 5, std::numeric_limits<float>::quiet_NaN() },
        { 5, -0.1f },
        { 6, 0.5f },            // beyond the list
        { -1, 0.5f },
    };

    const auto names = ParamAccess::reapplySaved (*h.instance, saved);

    EXPECT_EQ (names, juce::StringArray ({ "Cutoff", "Drive" }));
    EXPECT_EQ (h.param (0).getValue(), 0.7f);
    EXPECT_EQ (h.param (1).getValue(), 0.0f);
    EXPECT_EQ (h.param (2).getValue(), 0.2f);
    EXPECT_EQ (h.param (3).getValue(), 0.0f);
    EXPECT_EQ (h.param (4).getValue(), 0.2f);
    EXPECT_EQ (h.param (5).getValue(), 0.2f);
    // One line for the whole call, naming what was set, not a line for each parameter.
    ASSERT_EQ (log.messages().size(), 1);
    EXPECT_EQ (log.messages()[0], "[Sonivane] Reapply: its state left 2 parameters unlike the rack saved them; set again: Cutoff, Drive");

    // One parameter, from the JSON form; a value already in place leaves no line.
    log.clear();
    // Parameter 5 moves from 0.2 to 0.6 this time. Parameter 0 already stands at 0.7 from the call
    // above, and the nan for parameter 1 is dropped while parsing, so one name is left.
    EXPECT_EQ (ParamAccess::reapplySaved (*h.instance, parse (R"({"#5": "norm:0.6", "#0": "norm:0.7", "#1": "norm:nan"})")),
               juce::StringArray ("Wild"));
    EXPECT_EQ (log.messages(), juce::StringArray ("[Sonivane] Reapply: its state left 1 parameter unlike the rack saved them; set again: Wild"));

    log.clear();
    // Putting back values just read must change nothing and log nothing, so a repeated restore
    // does no harm.
    EXPECT_TRUE (ParamAccess::reapplySaved (*h.instance, ParamAccess::readExact (*h.instance)).isEmpty());
    // JSON that is not an object holds no index keys and counts as nothing saved.
    EXPECT_TRUE (ParamAccess::reapplySaved (*h.instance, parse ("[1, 2]")).isEmpty());
    EXPECT_TRUE (log.messages().isEmpty());
}
}
}
