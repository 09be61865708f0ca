/*
 * Checks the name and colour kept for the host's track: how a name is cleaned, how partial host
 * reports are merged, and how saved values are restored. Host reports and restores both return
 * whether anything changed, and a restore has no effect once the host has reported.
 */
#include "rack/TrackInfo.h"
#include "tests/support/JsonSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace dorvel
{
namespace
{
    // A text holding exactly these bytes, as a host might hand over.
    juce::String raw (const char* bytes)
    {
        const juce::String s { juce::CharPointer_UTF8 (bytes) };
        // Guards the table itself: if the string class had altered the malformed bytes, a case
        // could pass without testing them.
        EXPECT_EQ (s.getNumBytesAsUTF8(), std::strlen (bytes)) << "the test text lost bytes";
        return s;
    }

    juce::String fromPoints (std::initializer_list<juce::juce_wchar> points)
    {
        std::vector<juce::juce_wchar> v (points);
        // The UTF-32 pointer reads up to a zero, so the list needs this terminator and must not
        // hold a zero itself.
        v.push_back (0);
        return juce::String (juce::CharPointer_UTF32 (v.data()));
    }
}

TEST (TrackInfo, CleanTable)
{
    const juce::String fffd = fromPoints ({ 0xfffd });
    struct Case
    {
        const char* what;
        juce::String in;
        juce::String out;
    };
    // Control characters become spaces and the ends are trimmed. In malformed UTF-8, a broken
    // sequence with a usable lead byte gives one U+FFFD for all its bytes, as with e2 82 or f4 90
    // 80 80. The byte f8 cannot lead, so it and its three followers give one each, four in all.
    const std::vector<Case> cases {
        { "tab and line break", "Lead\tVocal\n", "Lead Vocal" },
        { "spaces only", "     ", "" },
        { "DEL and control", raw ("a\x7f" "b\x01" "c"), "a b c" },
        { "kept non-ASCII", fromPoints ({ 'G', 0xe4, 'r', 0x1f3b8 }), fromPoints ({ 'G', 0xe4, 'r', 0x1f3b8 }) },
        { "lone continuation byte", raw ("a\xbf" "b"), "a" + fffd + "b" },
        { "truncated two-byte sequence", raw ("a\xc3" "b"), "a" + fffd + "b" },
        { "truncated three-byte sequence", raw ("\xe2\x82" "x"), fffd + "x" },
        { "surrogate", raw ("a\xed\xa0\x80" "b"), "a" + fffd + "b" },
        { "lead byte 0xff", raw ("a\xff" "b"), "a" + fffd + "b" },
        { "five-byte lead 0xf8", raw ("a\xf8\x88\x80\x80"), "a" + fffd + fffd + fffd + fffd },
        { "beyond U+10FFFF", raw ("\xf4\x90\x80\x80" "z"), fffd + "z" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (TrackInfo::clean (c.in), c.out) << c.what;

    // 150 characters are cut to 100. In the case after it the cut falls behind the first of three
    // spaces, which the second trim then removes, leaving 99.
    const auto longName = juce::String::repeatedString ("abcdefghij", 15);
    EXPECT_EQ (TrackInfo::clean (longName), longName.substring (0, 100));
    // Cut, then trimmed again.
    EXPECT_EQ (TrackInfo::clean (juce::String::repeatedString ("a", 99) + "   tail"), juce::String::repeatedString ("a", 99));
}

TEST (TrackInfo, HostReportsMergeWithWhatIsKnown)
{
    TrackInfo track;
    EXPECT_TRUE (track.toVar().isVoid());

    EXPECT_TRUE (track.updateFromHost (juce::String ("Bass\t"), std::nullopt));
    EXPECT_EQ (testing::oneLineJson (track.toVar()), R"({"name": "Bass"})");
    EXPECT_FALSE (track.updateFromHost (juce::String ("Bass"), std::nullopt)); // the same after cleaning
    // An empty optional means "not reported", so the name survives a report of the colour alone.
    // The top byte, ff, is left out of the text form.
    EXPECT_TRUE (track.updateFromHost (std::nullopt, 0xff12ab34u));
    EXPECT_EQ (testing::oneLineJson (track.toVar()), R"({"name": "Bass", "colour": "#12ab34"})");
    EXPECT_FALSE (track.updateFromHost (std::nullopt, std::nullopt));
    EXPECT_TRUE (track.value().hostReported);
}

TEST (TrackInfo, RestoreUntilTheHostHasReported)
{
    TrackInfo track;
    EXPECT_TRUE (track.restore (testing::jsonObject ({ { "name", "Drums" }, { "colour", "#A0b1C2" } })));
    EXPECT_EQ (track.value().colour, 0xffa0b1c2u);
    EXPECT_EQ (testing::oneLineJson (track.toVar()), R"({"name": "Drums", "colour": "#a0b1c2"})");
    // The same colour in lower case is no change, since it is the parsed value that counts.
    EXPECT_FALSE (track.restore (testing::jsonObject ({ { "name", "Drums" }, { "colour", "#a0b1c2" } })));

    // In turn: no hash sign, a digit that is not hexadecimal, five digits, seven digits. The valid
    // colour from before does not survive either, so a restore replaces and does not merge.
    for (const char* bad : { "A0B1C2", "#A0B1G2", "#a0b1c", "#a0b1c2f" })
    {
        track.restore (testing::jsonObject ({ { "name", "Drums" }, { "colour", bad } }));
        EXPECT_FALSE (track.value().hasColour) << bad;
    }

    // Anything but an object clears what was known, and that counts as a change because a name was
    // there.
    EXPECT_TRUE (track.restore (juce::var ("not an object")));
    EXPECT_TRUE (track.toVar().isVoid());

    track.updateFromHost (juce::String ("Keys"), std::nullopt);
    EXPECT_FALSE (track.restore (testing::jsonObject ({ { "name", "Other" } })));
    EXPECT_EQ (track.name(), "Keys");
}
}
