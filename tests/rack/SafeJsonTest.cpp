#include "rack/SafeJson.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <string>

namespace dorvel
{
namespace
{
    juce::String nested (int levels, const juce::String& open = "[", const juce::String& close = "]")
    {
        return juce::String::repeatedString (open, levels) + juce::String::repeatedString (close, levels);
    }

    juce::String errorOf (const juce::String& text)
    {
        juce::var result ("left over");
        const auto r = SafeJson::parse (text, result);
        if (r.failed())
        {
            EXPECT_TRUE (result.isVoid()) << text;
        }
        return r.failed() ? r.getErrorMessage() : juce::String ("ok");
    }
}

TEST (SafeJson, SixtyFourLevelsParseAndTheSixtyFifthIsRefusedBeforeParsing)
{
    juce::var result;
    ASSERT_TRUE (SafeJson::parse (nested (64), result).wasOk());
    EXPECT_TRUE (result.isArray());
    EXPECT_EQ (errorOf (nested (65)), "JSON nested too deeply");

    // Objects count like arrays; the guard refuses even text the framework
    // would call broken, and closing brackets below level 0 do not help.
    EXPECT_EQ (errorOf (juce::String::repeatedString ("{\"a\":", 64) + "1" + juce::String::repeatedString ("}", 64)), "ok");
    EXPECT_EQ (errorOf (juce::String::repeatedString ("{\"a\":", 65) + "1" + juce::String::repeatedString ("}", 65)),
               "JSON nested too deeply");
    EXPECT_EQ (errorOf (juce::String::repeatedString ("[", 65) + "garbage"), "JSON nested too deeply");
    EXPECT_EQ (errorOf ("]]]]" + nested (65)), "JSON nested too deeply");
    EXPECT_EQ (errorOf (juce::String::repeatedString ("[", 200000)), "JSON nested too deeply");

    // Brackets inside strings, escaped quotation marks and single-quoted strings do not count.
    const auto brackets = juce::String::repeatedString ("[{", 40);
    const std::pair<juce::String, juce::String> cases[] = {
        { "[\"" + brackets + "\"," + nested (63) + "]", "ok" },
        { "['" + brackets + "'," + nested (63) + "]", "ok" },
        { "[\"a \\\" " + brackets + "\"," + nested (63) + "]", "ok" },
        { "[\"it's " + brackets + "\"," + nested (63) + "]", "ok" },
        { "['say \"" + brackets + "'," + nested (63) + "]", "ok" },
        { "[\"\\\\\"," + nested (64) + "]", "JSON nested too deeply" }, // the escaped backslash ends nothing
    };
    for (auto& [text, expected] : cases)
        EXPECT_EQ (errorOf (text), expected) << text;

    // What passes the guard is the framework's to judge.
    EXPECT_NE (errorOf ("{\"a\": }"), "ok");
    EXPECT_NE (errorOf ("not json"), "ok");
}

TEST (SafeJson, TextTheFrameworksParserWouldReadPastOrOverflowIsRefused)
{
    const std::pair<const char*, const char*> cases[] = {
        { "[-", "JSON number is malformed" },
        { "[1, -  \n", "JSON number is malformed" },
        { "{\"a\": -}", "JSON number is malformed" },
        { "[-x]", "JSON number is malformed" },
        { "[-.5]", "JSON number is malformed" },
        { "[- 5]", "ok" },                // the framework allows blanks after the sign
        { "[\"-\"]", "ok" },              // a sign inside a string is text
        { "[1e-5, -2.5E+3, -0]", "ok" },
        { "[9223372036854775807, -9223372036854775807, 000000000000000000000001]", "ok" },
        { "[9223372036854775808]", "ok" }, // read as a double, below
        { "[123456789012345678901234567890.5]", "ok" },
        { "[123456789012345678901234567890e2]", "JSON number out of range" },
        { "[1.123456789012345678901234567890]", "ok" }, // fraction digits are only counted
        { "[1e99999999]", "ok" },
        { "[1e999999999, 2]", "JSON number out of range" },
        { "[1E-0000000000000001]", "ok" },
        { "[\"12345678901234567890123\"]", "ok" },
    };
    for (auto& [text, expected] : cases)
        EXPECT_EQ (errorOf (text), expected) << text;

    // Integers past 64 bits become the doubles they are, not wrapped integers.
    const std::pair<const char*, double> wide[] = {
        { "[9223372036854775808]", 9223372036854775808.0 },
        { "[-9223372036854775808]", -9223372036854775808.0 },
        { "[18446744073709551623]", 18446744073709551623.0 },
        { "[000000000000000000000018446744073709551623.5]", 18446744073709551623.5 },
        { "[123456789012345678901234567890.5]", 123456789012345678901234567890.5 },
    };
    for (auto& [text, value] : wide)
    {
        juce::var parsed;
        ASSERT_TRUE (SafeJson::parse (juce::String ("{\"x\": 1, \"v\": ") + text + ", \"s\": \"9223372036854775808\"}", parsed).wasOk()) << text;
        EXPECT_TRUE (parsed["v"][0].isDouble()) << text;
        EXPECT_DOUBLE_EQ ((double) parsed["v"][0], value) << text;
        EXPECT_EQ (parsed["x"], juce::var (1));
        EXPECT_EQ (parsed["s"].toString(), "9223372036854775808"); // strings are left alone
    }

    // Cut or invalid UTF-8 never reaches the framework.
    EXPECT_EQ (errorOf (juce::String (juce::CharPointer_UTF8 ("[\"caf\xc3"))), "JSON text is not valid UTF-8");
    EXPECT_EQ (errorOf (juce::String (juce::CharPointer_UTF8 ("[\"\xff\"]"))), "JSON text is not valid UTF-8");
    EXPECT_EQ (errorOf (juce::String::fromUTF8 ("[\"caf\xc3\xa9 \xe2\x98\xba\"]")), "ok");
}
}
