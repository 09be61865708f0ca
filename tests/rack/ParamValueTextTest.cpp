/*
 * Checks how a typed text becomes a parameter position, from the smallest step up. First come the
 * pure text functions: the leading number, the unit word after it, the unit's family and factor,
 * and the quantity made of these with the parameter's label as fallback. Then normalizedForText is
 * run on hosted parameters, with and without text parsing of their own. It answers with a position
 * from 0 to 1, or NaN where there is none, which is why the refusals are tested with std::isnan.
 */
#include "rack/ParamValueText.h"
#include "tests/rack/ParamKinds.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorvel
{
namespace
{
using namespace ParamAccess;
using namespace testing;

// Blanks before the number are skipped, but a sign must touch its digits, so "- 5" fails. A comma
// ends the number: "1,000" reads as 1.
TEST (ParamValueText, LeadingNumberNeedsADigitBeforeOrAfterThePoint)
{
    struct Row { const char* text; bool ok; double number; };
    const Row rows[] = {
        { "5", true, 5.0 },          { "5.", true, 5.0 },        { ".5", true, 0.5 },
        { "-.5", true, -0.5 },       { "+3", true, 3.0 },        { "  -12.5 dB", true, -12.5 },
        { "1,000", true, 1.0 },      { "2.4kHz", true, 2.4 },    { "1e-3", true, 0.001 },
        { ".", false, 0.0 },         { "-", false, 0.0 },        { "e5", false, 0.0 },
        { "nan", false, 0.0 },       { "inf", false, 0.0 },      { "", false, 0.0 },
        { "Off", false, 0.0 },       { "- 5", false, 0.0 },
    };

    for (auto& row : rows)
    {
        double n = 0.0;
        EXPECT_EQ (leadingNumber (row.text, n), row.ok) << row.text;
        // The number is compared only on success; what n holds after a failure is left open.
        if (row.ok)
        {
            EXPECT_DOUBLE_EQ (n, row.number) << row.text;
        }
    }
}

// The unit comes back in lower case and ends at the next blank, so "20 Hz (low)" gives "hz".
// Exponents belong to the number: "1e+2ms" leaves "ms", but in "5 e" the letter stands alone and
// is the unit. Digits after a comma are passed over, and a tab before the unit yields none.
TEST (ParamValueText, UnitOfReadsTheWordAfterTheNumber)
{
    struct Row { juce::String text; juce::String unit; };
    const Row rows[] = {
        { "-12.5 dB", "db" },     { "2.4kHz", "khz" },       { "1,000 Hz", "hz" },
        { "50%", "%" },           { "3e-3 s", "s" },         { "20 Hz (low)", "hz" },
        { "42", "" },             { "  +7 st ", "st" },      { "2k", "k" },
        { "5 e", "e" },           { "1e+2ms", "ms" },        { "5\tdB", "" },
        { juce::String (juce::CharPointer_UTF8 ("90\xc2\xb0")), juce::String (juce::CharPointer_UTF8 ("\xc2\xb0")) },
        { juce::String (juce::CharPointer_UTF8 ("3 \xc2\xb5s")), juce::String (juce::CharPointer_UTF8 ("\xc2\xb5s")) },
    };

    for (auto& row : rows)
        EXPECT_EQ (unitOf (row.text), row.unit) << row.text;
}

// The factor converts to the family's base unit, Hz or seconds: 500 ms is 500 x 0.001 = 0.5 s. A
// bare "k" multiplies by 1000 but has no family, leaving that to the label. The micro sign and the
// Greek letter mu look alike but are different characters, so each has its row.
TEST (ParamValueText, FamiliesAndFactors)
{
    struct Row { juce::String unit; juce::String family; double factor; };
    const Row rows[] = {
        { "hz", "hz", 1.0 },    { "khz", "hz", 1000.0 },   { "s", "s", 1.0 },       { "sec", "s", 1.0 },
        { "secs", "s", 1.0 },   { "ms", "s", 0.001 },      { "msec", "s", 0.001 },  { "us", "s", 0.000001 },
        { juce::String (juce::CharPointer_UTF8 ("\xc2\xb5s")), "s", 0.000001 },
        { juce::String (juce::CharPointer_UTF8 ("\xce\xbcs")), "s", 0.000001 },
        { "k", "", 1000.0 },    { "", "", 1.0 },           { "db", "db", 1.0 },     { "%", "%", 1.0 },
    };

    for (auto& row : rows)
    {
        const auto [family, factor] = familyOf (row.unit);
        EXPECT_EQ (family, row.family) << row.unit;
        EXPECT_DOUBLE_EQ (factor, row.factor) << row.unit;
    }
}

// A unit in the text wins over the label, so "2 kHz" stays a frequency under a dB label. "2k"
// takes its factor of 1000 from the text and its family from the label, giving 2000 Hz.
TEST (ParamValueText, QuantityTakesTheLabelWhereTheTextNamesNoUnit)
{
    struct Row { const char* text; const char* label; bool ok; double value; const char* family; };
    const Row rows[] = {
        { "2k", "Hz", true, 2000.0, "hz" },
        { "2", "kHz", true, 2000.0, "hz" },
        { "2 kHz", "dB", true, 2000.0, "hz" },
        { "250 ms", "", true, 0.25, "s" },
        { "-6", " dB ", true, -6.0, "db" },
        { "42", "", true, 42.0, "" },
        { "On", "Hz", false, 0.0, "" },
    };

    for (auto& row : rows)
    {
        const auto q = quantityOf (row.text, row.label);
        EXPECT_EQ (q.ok, row.ok) << row.text;
        // Value and family are checked on failure too: "On" must give 0 and no family, even though
        // its label is Hz.
        EXPECT_NEAR (q.value, row.value, 1e-9) << row.text;
        EXPECT_EQ (q.family, juce::String (row.family)) << row.text;
    }
}

// Plug-ins whose own text-to-value conversion is missing: the position comes
// from searching their texts, rising or falling.
TEST (ParamValueText, SearchesTheTextsWhereThePluginCannotReadThem)
{
    PluginScript s;
    s.name = "No Parsing";
    s.params = {
        ParamScript::frequency ("Frequency").withoutTextParsing(),
        ParamScript::meter ("Reduction").withoutTextParsing(),     // 0.0 dB falling to -24.0 dB
        ParamScript::mix ("Mix").withoutTextParsing(),
    };
    auto h = host (s);
    const auto freqPos = [] (double hz) { return std::log (hz / 20.0) / std::log (1000.0); };

    struct Row { int param; const char* text; double position; double tolerance; };
    // Tolerances follow from how coarse the texts are. "37%" stands for 36.5 to 37.5 %, half a
    // step of 0.005; a tenth of a dB over 24 dB gives 0.05 / 24, about 0.0021. The ends of the
    // range allow no deviation. The meter falls, so -6 dB is 6 / 24 = 0.25.
    const Row rows[] = {
        { 0, "1 kHz", freqPos (1000.0), 0.001 },
        { 0, "2.4 kHz", freqPos (2400.0), 0.001 },
        { 0, "20 Hz", 0.0, 0.0 },
        { 0, "20 kHz", 1.0, 0.0 },
        { 1, "-6 dB", 0.25, 0.0025 },
        { 1, "-6", 0.25, 0.0025 },
        { 1, "-18.5 dB", 18.5 / 24.0, 0.0025 },
        { 2, "37%", 0.37, 0.005 },
    };

    for (auto& row : rows)
    {
        const auto v = normalizedForText (h.param (row.param), row.text, nullptr, nullptr);
        EXPECT_NEAR (v, row.position, row.tolerance) << row.text;
        EXPECT_TRUE (h.param (row.param).getText (v, 64).isNotEmpty());
    }

    // Out of reach, or of another family: no position.
    for (auto* text : { "5 Hz", "40 kHz", "2 s", "Loud" })
        EXPECT_TRUE (std::isnan (normalizedForText (h.param (0), text, nullptr, nullptr))) << text;
    // Beyond the low end of a falling scale the answer is still no position, not the nearest end
    // at 1.
    EXPECT_TRUE (std::isnan (normalizedForText (h.param (1), "-30 dB", nullptr, nullptr)));
}

TEST (ParamValueText, NamesEmptyTextsAndReasons)
{
    auto h = host (kindsScript());
    const juce::StringArray offOn { "Off", "On" };
    // The blanks around "Sine" are deliberate: names in the list are trimmed and matched without
    // regard to case, just like the typed text. "sine" is first in the list, so its position is 0.
    const juce::StringArray shapes { " Sine ", "Saw" };

    EXPECT_EQ (normalizedForText (h.param (kPower), "on", &offOn, nullptr), 1.0f);
    EXPECT_EQ (normalizedForText (h.param (kPower), " ON ", &offOn, nullptr), 1.0f);
    EXPECT_EQ (normalizedForText (h.param (kAlgorithm), "sine", &shapes, nullptr), 0.0f);
    // Without a list of names, the parameter's own texts serve instead: Mid is index 1 of 0 to 2,
    // so 1 / 2 = 0.5.
    EXPECT_EQ (normalizedForText (h.param (kMode), "mid", nullptr, nullptr), 0.5f);
    EXPECT_EQ (normalizedForText (h.param (kMode), "HIGH", nullptr, nullptr), 1.0f);

    for (auto* text : { "", "   ", "\t" })
    {
        // Starts empty on each pass and must stay so: a blank text is refused without a reason,
        // unlike the ambiguous numbers below.
        juce::String reason;
        EXPECT_TRUE (std::isnan (normalizedForText (h.param (kMix), text, nullptr, &reason)));
        EXPECT_TRUE (reason.isEmpty());
    }

    // The two ambiguous cases write a reason only where there is a place for it.
    juce::String reason;
    // The reason pointer may be null; the refusal itself must not depend on it.
    EXPECT_TRUE (std::isnan (normalizedForText (h.param (kFrequency), "19.99", nullptr, nullptr)));
    EXPECT_TRUE (std::isnan (normalizedForText (h.param (kMix), "0.5", nullptr, nullptr)));
    EXPECT_TRUE (std::isnan (normalizedForText (h.param (kMix), "0.5", nullptr, &reason)));
    EXPECT_TRUE (reason.startsWith ("\"0.5\" would be 0.5 %"));

    // 500 ms and 0.5 s are the same time.
    EXPECT_EQ (normalizedForText (h.param (kTime), "500 ms", nullptr, nullptr),
               normalizedForText (h.param (kTime), "0.5 s", nullptr, nullptr));
}
}
}
