#include "rack/JsonWriter.h"
#include "rack/SafeJson.h"
#include "tests/support/JsonSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace dorvel
{
using namespace dorvel::testing;

TEST (JsonWriter, KeepsTheFrameworksFormButWritesOnlyJson)
{
    // Plain values: the framework's own single-line text.
    const juce::var plain[] {
        jsonObject ({ { "a", 1 }, { "b", juce::Array<juce::var> { 1.5, "x", true, juce::var() } }, { "c", jsonObject ({}) } }),
        juce::Array<juce::var>(),
        (juce::int64) 1 << 40,
        1234567.25,
        -0.001,
        "quote \" back \\ tab \t line \n return \r é €",
    };
    for (const auto& v : plain)
        EXPECT_EQ (JsonWriter::toLine (v), juce::JSON::toString (v, true)) << juce::JSON::toString (v, true);

    // What the framework gets wrong.
    const std::pair<juce::var, juce::String> fixed[] {
        { juce::String ("bell \a null-ish \x01 esc \x1b del \x7f"), R"("bell \u0007 null-ish \u0001 esc \u001b del \u007f")" },
        { juce::var::undefined(), "null" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { std::numeric_limits<double>::infinity(), "null" },
        { juce::MemoryBlock ("ab", 2), "null" },
        { jsonObject ({ { "u", juce::var::undefined() }, { "emoji", juce::String::fromUTF8 ("\xf0\x9f\x8e\xb5") } }),
          R"({"u": null, "emoji": "\ud83c\udfb5"})" },
        { jsonObject ({ { "k\ey", 1 } }), R"({"k\u001by": 1})" },
        // The shortest text that reads back as the same number.
        { juce::Array<juce::var> { -9.3, 0.07, 12.35, -0.1 }, "[-9.3, 0.07, 12.35, -0.1]" },
    };
    for (const auto& [value, text] : fixed)
    {
        const auto line = JsonWriter::toLine (value);
        EXPECT_EQ (line, text);
        EXPECT_EQ (JsonWriter::toLines (value).removeCharacters ("\r\n "), text.removeCharacters (" ")) << text;
        juce::var back; // (the framework's parser reads an object or array at the top)
        EXPECT_TRUE (SafeJson::parse ("[" + line + "]", back).wasOk()) << line;
    }

    // The multi-line form: two spaces a level, CR LF, empty containers on one line.
    EXPECT_EQ (JsonWriter::toLines (jsonObject ({ { "a", juce::Array<juce::var> { 1, 2.5 } }, { "b", jsonObject ({}) },
                                                  { "c", juce::Array<juce::var>() } })),
               "{\r\n  \"a\": [\r\n    1,\r\n    2.5\r\n  ],\r\n  \"b\": {},\r\n  \"c\": []\r\n}");
}
}
