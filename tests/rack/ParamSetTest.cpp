/*
 * Sends objects of keys and values to ParamAccess::setByName on scripted plug-ins and compares
 * what comes back: keys applied, parameter indices and names, error texts, and the normalised
 * position each parameter then holds. Single-key cases are table rows that runRows turns into one
 * call each; separate tests cover several members at once, input that is no object, and plug-ins
 * with many or no parameters. Hosts get a null table except in the Audio Unit test, which first
 * builds an AuValueStrings table from its instance. Messages are compared word for word, so
 * rewording one, or changing the order or ranges in kindsScript, means updating the rows here.
 */
#include "rack/ParamAccess.h"
#include "tests/rack/ParamKinds.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorvel
{
namespace
{
using namespace testing;

// Position on a log scale from 20 Hz to 20 kHz, a span of 1000 to 1: 20 Hz gives 0, 20 kHz gives
// 1, and 2400 Hz gives ln 120 / ln 1000, about 0.693. The argument must be above zero.
float freqPos (double hz) { return (float) (std::log (hz / 20.0) / std::log (1000.0)); }
// The same for 10 ms to 2 s, a span of 200 to 1, with the time given in seconds: 0.5 s gives ln 50
// / ln 200, about 0.738.
float timePos (double seconds) { return (float) (std::log (seconds / 0.01) / std::log (200.0)); }

juce::var object (const juce::String& key, const juce::var& value)
{
    // The object is reference counted and the returned var holds the reference, so nothing here
    // deletes it.
    auto* o = new juce::DynamicObject();
    o->setProperty (key, value);
    return juce::var (o);
}

// An object without members, which differs from a void juce::var(): as the whole input it is
// accepted, as the value of a key it is refused.
juce::var emptyObject() { return juce::var (new juce::DynamicObject()); }

// One key and value sent alone; either the parameter it must set and the exact
// position (within `tolerance`), or the exact rejection after "<key>: ".
struct Row
{
    juce::String key;
    juce::var value;
    // Stays -1 in rejection rows, where runRows never reads it.
    int index = -1;
    float position = 0.0f;
    // Zero demands the exact float. The Cutoff row relies on this: 0.123456789 must arrive as
    // 0.123457f, and the default tolerance of 1.0e-5 would not tell the two apart.
    float tolerance = 0.0f;
    // Decides which kind of row this is: empty means the value must be taken, any text means it
    // must be refused with that text.
    juce::String error;
};

Row sets (juce::String key, juce::var value, int index, float position, float tolerance = 1.0e-5f)
{
    return { key, value, index, position, tolerance, {} };
}

Row rejects (juce::String key, juce::var value, juce::String error)
{
    return { key, value, -1, 0.0f, 0.0f, error };
}

// Runs the rows in order on one host, so positions set by earlier rows carry over to later ones. A
// failed ASSERT leaves only this function: the remaining rows are skipped, but the calling test
// goes on.
void runRows (HostedScript& h, const AuValueStrings::Table* table, const std::vector<Row>& rows)
{
    for (auto& row : rows)
    {
        // Rows share the same assertion lines, so without this trace a failure would not show
        // which row caused it.
        SCOPED_TRACE ("key " + row.key.toStdString() + ", value " + row.value.toString().toStdString());
        const auto r = ParamAccess::setByName (*h.instance, object (row.key, row.value), table);

        if (row.error.isNotEmpty())
        {
            EXPECT_TRUE (r.applied.isEmpty());
            ASSERT_EQ (r.errors.size(), 1);
            // The prefix is the key exactly as sent, with its blanks, case and quotes, not the
            // name of the parameter it resembles.
            EXPECT_EQ (r.errors[0], row.key + ": " + row.error);
            continue;
        }

        ASSERT_TRUE (r.errors.isEmpty()) << r.errors.joinIntoString ("\n");
        // The applied list also repeats the key as sent, while names gives the plug-in's own name:
        // "#15" is applied as "#15" but named "Gain".
        ASSERT_EQ (r.applied, juce::StringArray (row.key));
        ASSERT_EQ (r.indices, std::vector<int> { row.index });
        EXPECT_EQ (r.names[0], h.param (row.index).getName (128));
        EXPECT_NEAR (h.param (row.index).getValue(), row.position, row.tolerance);
    }
}

// The reason expected for a bare 0.5 on a 0% to 100% parameter. As a share of the whole it would
// be 0.5 x 100 = 50 %, as a percentage 0.5 %, so the message spells out both and the caller has to
// choose.
const juce::String shareOf50 =
    "\"0.5\" would be 0.5 % of 0-100 %; write \"50 %\" for that share, or \"0.5 %\" if 0.5 % is meant";

// Name rows show the order of lookup: exact name, then #index, then the start of a name, then a
// part of it. A loose match must be the only one. Equal names count once, so "gai" reports 2 names
// although Gain, Gain Reduction and the second Gain make three parameters.
TEST (ParamSetByName, KeysAndValuesOfEveryKind)
{
    auto h = host (kindsScript());
    juce::var list = juce::Array<juce::var> { 1, 2 };

    // A number without a unit is tried in the units the parameter's texts use. 50 can only be 50
    // Hz, as 50 kHz is above 20 kHz; 10 can only be 10 kHz; 250 can only be 250 ms. For Time, 5
    // fits neither way, since 5 ms is below 10 ms and 5 s above 2 s, so the message offers both.
    // 19.99 sits right at the lower edge and is refused with both spellings too. Decibel positions
    // are linear: -6 on -24 to 24 is 18 / 48 = 0.375, and on the Output range of -12 to 12 it is 6
    // / 24 = 0.25.
    runRows (h, nullptr, {
        // Frequency: texts in Hz and kHz.
        sets ("Frequency", "2.4 kHz", kFrequency, freqPos (2400.0)),
        sets ("frequency", "2400 Hz", kFrequency, freqPos (2400.0)),
        sets ("FREQUENCY", "2400", kFrequency, freqPos (2400.0)),            // only 2400 Hz lies in range
        sets ("Frequency", 2.4, kFrequency, freqPos (2400.0), 0.001f),       // 2.4 Hz does not
        sets ("Frequency", 50, kFrequency, freqPos (50.0)),
        sets ("Frequency", 10, kFrequency, freqPos (10000.0), 0.001f),
        sets ("Frequency", "2k", kFrequency, freqPos (2000.0)),
        rejects ("Frequency", "19.99",
                 "\"19.99\" has no unit and this parameter reads 20.0 Hz .. 20.0 kHz; write \"19.99 Hz\" or \"19.99 kHz\""),
        rejects ("Frequency", "-5 dB",
                 "cannot express \"-5 dB\" as a value of this parameter (its range reads 20.0 Hz .. 20.0 kHz)"),

        // Time: texts in ms and s.
        sets ("Time", "500 ms", kTime, timePos (0.5)),
        sets ("Time", "0.5 s", kTime, timePos (0.5)),
        sets ("Time", 250, kTime, timePos (0.25)),
        rejects ("Time", "5", "\"5\" has no unit and this parameter reads 10.0 ms .. 2.00 s; write \"5 ms\" or \"5 s\""),

        // Percentages.
        sets ("Mix", 50, kMix, 0.5f),
        sets ("Mix", "50 %", kMix, 0.5f),
        sets ("Mix", "50%", kMix, 0.5f),
        rejects ("Mix", 0.5, shareOf50),
        rejects ("Mix", "0.5 %", "cannot express \"0.5 %\" as a value of this parameter (its range reads 0% .. 100%)"),

        // Decibels, in the text and in the label.
        sets ("Gain", "-6", kGain, 0.375f),
        sets ("Gain", "-6 dB", kGain, 0.375f),
        sets ("Output", "-6", kOutput, 0.25f),
        rejects ("Output", "2 kHz",
                 "cannot express \"2 kHz\" as a value of this parameter (its range reads -12.0 .. 12.0, unit dB)"),
        sets ("Reduction", "-6 dB", kReduction, 0.25f),                      // a meter is not refused beforehand

        // Switches.
        sets ("Power", "on", kPower, 1.0f),
        sets ("Power", "OFF", kPower, 0.0f),
        rejects ("Power", 1, "\"1\" is not a position of this switch; it takes one of: Off, On (or an index Off .. On)"),
        sets ("Power", "norm:1", kPower, 1.0f),
        sets ("Mode", "mid", kMode, 0.5f),
        rejects ("Mode", "Medium",
                 "\"Medium\" is not a position of this switch; it takes one of: Low, Mid, High (or an index Low .. High)"),
        sets ("Algorithm", 1, kAlgorithm, 0.5f),
        rejects ("Algorithm", "Fast",
                 "this switch takes only an index 0 .. 2; the plugin names none of its positions. "
                 "Take the index from describe_plugin; do not guess one"),
        rejects ("Algorithm", "5", "cannot express \"5\" as a value of this parameter (its range reads 0 .. 2)"),

        // Normalised values.
        sets ("Mix", "norm:0.5 please", kMix, 0.5f),
        sets ("Mix", " norm:0.25 ", kMix, 0.25f),
        rejects ("Mix", "norm:1.2", "value out of range (its range reads 0% .. 100%)"),
        rejects ("Mix", "norm:-0.1", "value out of range (its range reads 0% .. 100%)"),
        rejects ("Mix", "norm:1e999", "value out of range (its range reads 0% .. 100%)"),
        rejects ("Mix", "norm:-1e300", "value out of range (its range reads 0% .. 100%)"),
        rejects ("Mix", "norm:abc", "\"norm:abc\" is not a normalized value (expected e.g. norm:0.42)"),
        rejects ("Mix", " norm:nan ", "\"norm:nan\" is not a normalized value (expected e.g. norm:0.42)"),
        rejects ("Mix", "norm:inf", "\"norm:inf\" is not a normalized value (expected e.g. norm:0.42)"),

        // Numbers travel as the framework writes them; messages quote the JSON form.
        sets ("Cutoff", 0.123456789, kCutoff, 0.123457f, 0.0f),
        rejects ("Cutoff", 3.0, "cannot express \"3.0\" as a value of this parameter (its range reads 0.00 .. 1.00)"),

        // Empty texts and other value types.
        rejects ("Mix", "", "cannot express \"\" as a value of this parameter (its range reads 0% .. 100%)"),
        rejects ("Mix", "   ", "cannot express \"   \" as a value of this parameter (its range reads 0% .. 100%)"),
        rejects ("Gain", true, "unsupported value type"),
        rejects ("Gain", list, "unsupported value type"),
        rejects ("Gain", emptyObject(), "unsupported value type"),
        rejects ("Gain", juce::var(), "unsupported value type"),

        // Index keys; an exact name wins over an index, and repeated names reach the first.
        sets ("gain", "6 dB", kGain, 0.625f),
        sets ("#15", "-6 dB", kGainAgain, 0.375f),
        sets ("# 15", "norm:0.1", kGainAgain, 0.1f),
        rejects ("#17", "norm:0.5", "no parameter at that index (0..16)"),
        rejects ("#x", "norm:0.5", "\"#x\" is not a valid parameter index (expected #0, #1, ... as get_params reports)"),
        rejects ("#-1", "norm:0.5", "\"#-1\" is not a valid parameter index (expected #0, #1, ... as get_params reports)"),
        rejects ("#", "norm:0.5", "\"#\" is not a valid parameter index (expected #0, #1, ... as get_params reports)"),
        rejects ("#12a", "norm:0.5", "\"#12a\" is not a valid parameter index (expected #0, #1, ... as get_params reports)"),
        // 2^32 + 2 must not wrap round to #2.
        rejects ("#4294967298", "norm:0.5",
                 "\"#4294967298\" is not a valid parameter index (expected #0, #1, ... as get_params reports)"),

        // Loose names.
        sets ("low_cut", "100 Hz", kLowCut, freqPos (100.0)),
        sets (" Low-Cut ", "norm:0.5", kLowCut, 0.5f),
        sets (juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c" "Cutoff" "\xe2\x80\x9d")), "norm:0.3", kCutoff, 0.3f),
        sets ("freq", "norm:0.2", kFrequency, 0.2f),
        sets ("reduction", "norm:0.5", kReduction, 0.5f),
        rejects ("band", "norm:0.5", "\"band\" starts 3 parameters (Band 1 Level, Band 2 Level, Band 3 Level); write the full name"),
        rejects ("level", "norm:0.5",
                 "\"level\" is part of 3 parameters (Band 1 Level, Band 2 Level, Band 3 Level); write the full name"),
        rejects ("gai", "norm:0.5", "\"gai\" starts 2 parameters (Gain, Gain Reduction); write the full name"),

        // Suggestions: by shared words and by spelling, at most three, each name once.
        rejects ("cut off", "norm:0.5", "unknown parameter; did you mean Cutoff, Low Cut?"),
        rejects ("gian", "norm:0.5", "unknown parameter; did you mean Gain?"),
        rejects ("outptu level", "norm:0.5", "unknown parameter; did you mean Band 1 Level, Band 2 Level, Band 3 Level?"),
        rejects ("zzzzzz", "norm:0.5", "unknown parameter"),
        rejects ("\"'`", "norm:0.5", "unknown parameter"),
    });
}

// The suggested share is the number times 100, written with three decimals. The second row is the
// plain case beside the tie: 0.123456 gives 12.3456 and so 12.346.
TEST (ParamSetByName, ShareReasonRoundsHalvesAwayFromZero)
{
    auto h = host (kindsScript());

    // 0.100125 x 100000 is exactly 10012.5: away from zero gives 10.013, to even 10.012.
    runRows (h, nullptr, {
        rejects ("Mix", "0.100125",
                 "\"0.100125\" would be 0.100125 % of 0-100 %; write \"10.013 %\" for that share, "
                 "or \"0.100125 %\" if 0.100125 % is meant"),
        rejects ("Mix", "0.123456",
                 "\"0.123456\" would be 0.123456 % of 0-100 %; write \"12.346 %\" for that share, "
                 "or \"0.123456 %\" if 0.123456 % is meant"),
    });
}

TEST (ParamSetByName, AudioUnitNamesPositionsAndReportsRefusedChanges)
{
    auto h = host (kindsScript ("Param Kinds AU"), "AudioUnit");
    // The table is built from this very instance and passed by address, so it has to outlive the
    // runRows call.
    const auto table = AuValueStrings::forInstance (*h.instance);
    // Stops the test here, because the rows below would otherwise run against an unusable table.
    ASSERT_TRUE (table.valid);

    // The order of the two Lock rows matters: "Off" first leaves the host side at 0, which is the
    // value the refused "On" must return to.
    runRows (h, &table, {
        sets ("Power", "on", kPower, 1.0f),
        sets ("Mode", "HIGH", kMode, 1.0f),
        rejects ("Power", 1, "\"1\" is not a position of this switch; it takes one of: Off, On (or an index Off .. On)"),
        rejects ("Mode", "Medium",
                 "\"Medium\" is not a position of this switch; it takes one of: Low, Mid, High (or an index Low .. High)"),
        // The unit names no positions of this one either.
        rejects ("Algorithm", "Fast",
                 "this switch takes only an index 0 .. 2; the plugin names none of its positions. "
                 "Take the index from describe_plugin; do not guess one"),
        // The unit keeps its own value: reading the same text counts as taken...
        sets ("Lock", "Off", kStuck, 0.0f),
        // ...reading another is reported, and the host side is put back.
        rejects ("Lock", "On",
                 "the plugin did not take it and still reads Off; it refuses changes from the host "
                 "(a plugin in a trial or demo mode can)"),
    });

    // runRows reads no value after a rejection, so the put-back is checked here, exactly: Off is
    // position 0.
    EXPECT_EQ (h.param (kStuck).getValue(), 0.0f);
}

// Good and bad members are mixed on purpose: a refused member must not stop those after it.
// Applied, indices and names run in parallel, so entry 1 of each describes "#15"; errors form a
// list of their own, and both follow the order in which the members were set.
TEST (ParamSetByName, EachMemberOnItsOwn)
{
    auto h = host (kindsScript());

    auto* o = new juce::DynamicObject();
    o->setProperty ("Mode", "High");
    o->setProperty ("Nope", 1);
    o->setProperty ("#15", "norm:0.75");
    o->setProperty ("Mix", true);
    o->setProperty ("Frequency", "440 Hz");

    // The temporary var takes the reference to the object, which is freed when this statement
    // ends, so o must not be used after it.
    const auto r = ParamAccess::setByName (*h.instance, juce::var (o), nullptr);

    EXPECT_EQ (r.applied, juce::StringArray ({ "Mode", "#15", "Frequency" }));
    EXPECT_EQ (r.indices, (std::vector<int> { kMode, kGainAgain, kFrequency }));
    EXPECT_EQ (r.names, juce::StringArray ({ "Mode", "Gain", "Frequency" }));
    EXPECT_EQ (r.errors, juce::StringArray ({ "Nope: unknown parameter; did you mean Mode?", "Mix: unsupported value type" }));
    EXPECT_EQ (h.param (kMode).getValue(), 1.0f);
    EXPECT_EQ (h.param (kGainAgain).getValue(), 0.75f);
    EXPECT_NEAR (h.param (kFrequency).getValue(), freqPos (440.0), 1.0e-5);
}

// A name far longer than any parameter's is refused at once, quoting only its
// start; a value whose number overflows a double is refused as "inf" is, and
// neither moves the parameter.
TEST (ParamSetByName, OverlongNamesAndNumbersBeyondADouble)
{
    auto h = host (kindsScript());
    // Read before the first call, so the final comparison does not depend on which default the
    // script gives the parameter.
    const auto before = h.param (kFrequency).getValue();

    auto* o = new juce::DynamicObject();
    // "Frequency " has 10 characters, so 90000 copies make the 900000 in the message, and the 40
    // characters quoted are exactly four copies. The name begins with a real parameter's name, so
    // a match on its start alone would be noticed.
    const auto longName = juce::String::repeatedString ("Frequency ", 90000);
    o->setProperty (longName, "440 Hz");
    o->setProperty ("Frequency", "1e999");
    const auto r = ParamAccess::setByName (*h.instance, juce::var (o), nullptr);
    EXPECT_TRUE (r.applied.isEmpty());
    ASSERT_EQ (r.errors.size(), 2);
    EXPECT_EQ (r.errors[0], longName.substring (0, 40) + "...: parameter name too long (900000 characters; at most 1024)");

    // Each text is sent on its own so its message can be checked; the call above only counted the
    // error for "1e999". Signs and units must not change the outcome.
    for (const auto* text : { "1e999", "-1e999 Hz", "inf" })
    {
        auto* one = new juce::DynamicObject();
        one->setProperty ("Frequency", text);
        const auto refused = ParamAccess::setByName (*h.instance, juce::var (one), nullptr);
        EXPECT_TRUE (refused.applied.isEmpty()) << text;
        ASSERT_EQ (refused.errors.size(), 1) << text;
        // Only the start is compared: what matters is that the text is quoted as sent, not turned
        // into "inf" or a clamped number.
        EXPECT_TRUE (refused.errors[0].startsWith ("Frequency: cannot express \"" + juce::String (text) + "\""))
            << refused.errors[0];
    }
    EXPECT_EQ (h.param (kFrequency).getValue(), before);
}

// Anything but an object gives a single error under the made-up key "(input)", since there is no
// member name to put in front.
TEST (ParamSetByName, InputThatIsNoObject)
{
    auto h = host (kindsScript());
    const juce::var inputs[] = { juce::var(), juce::var ("Gain"), juce::var (3), juce::var (juce::Array<juce::var> { 1 }) };

    for (auto& input : inputs)
    {
        const auto r = ParamAccess::setByName (*h.instance, input, nullptr);
        EXPECT_EQ (r.errors, juce::StringArray ("(input): expected object {name: value}")) << input.toString();
        EXPECT_TRUE (r.applied.isEmpty());
    }

    // An object without members is a valid request with nothing to do, so it yields neither errors
    // nor applied keys.
    const auto r = ParamAccess::setByName (*h.instance, emptyObject(), nullptr);
    EXPECT_TRUE (r.errors.isEmpty());
    EXPECT_TRUE (r.applied.isEmpty());
}

// Seven matches exceed the five names a message lists, so the text ends in "..." while still
// giving the full count. "gain_7" matches one name exactly once loosened and lands on index 6,
// where 6 dB is 30 / 48 = 0.625.
TEST (ParamSetByName, CountsOfMatchesAndEmptyPlugins)
{
    PluginScript bands;
    bands.name = "Seven Gains";
    for (int i = 1; i <= 7; ++i)
        bands.params.push_back (ParamScript::decibels ("Gain " + juce::String (i), -24.0, 24.0, 0.0));
    auto h = host (bands);

    runRows (h, nullptr, {
        rejects ("gain", "0 dB", "\"gain\" starts 7 parameters (Gain 1, Gain 2, Gain 3, Gain 4, Gain 5, ...); write the full name"),
        sets ("gain_7", "6 dB", 6, 0.625f),
        rejects ("#7", "0 dB", "no parameter at that index (0..6)"),
    });

    // With no parameters there is no index range to quote, so "#0" gets a message of its own, and
    // a name is refused without suggestions.
    PluginScript none;
    none.name = "No Params";
    auto empty = host (none);
    runRows (empty, nullptr, {
        rejects ("#0", "norm:0.5", "this plugin has no parameters"),
        rejects ("Gain", "norm:0.5", "unknown parameter"),
    });
}

TEST (ParamSetByName, NormalisedNames)
{
    struct Row { juce::String text; juce::String loose; };
    // Quotes are removed without leaving a gap, so "Band's" becomes "bands", while runs of blanks,
    // tabs, underscores and hyphens shrink to one space. The literals are split after an escape
    // because a hex escape takes in every hex digit that follows: the D of "Drive" would otherwise
    // become part of it. Names made only of quotes end up empty.
    const Row rows[] = {
        { "Low_Cut", "low cut" },
        { "  low-cut  ", "low cut" },
        { juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c" "Drive" "\xe2\x80\x9d")), "drive" },
        { juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x98" "Band\xe2\x80\x99s" " \"Q\"")), "bands q" },
        { "`Hi`\t_\tShelf", "hi shelf" },
        { "\"'", "" },
    };

    for (auto& row : rows)
        EXPECT_EQ (ParamAccess::normalisedName (row.text), row.loose) << row.text;
}
}
}
