/*
 * Feeds hand-made bytes to the code that turns foreign data into text and XML, and pins what it
 * accepts. The first test decodes whole buffers, the second reads one UTF-8 sequence at an offset,
 * and the third asks the XML guard directly before going through `xmlFromUntrustedBinary`. The
 * tests share no state and run in any order.
 */
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

namespace dorvel
{
TEST (UntrustedText, InvalidSequencesReadAsLatin1AndTextEndsAtZero)
{
    // The input is a `std::string` so that its length travels with it and an embedded zero
    // survives. A broken sequence is not dropped: each of its bytes becomes the Latin-1 character
    // of that value, so F0 9F 8E reads as U+00F0, U+009F, U+008E, two UTF-8 bytes apiece.
    const std::pair<std::string, const char*> cases[] = {
        { "plain", "plain" },
        { "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}" },                   // the byte-order mark goes
        { "caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x8E\x9B", "caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x8E\x9B" },
        { "M\xE4nner", "M\xC3\xA4nner" },                 // a Latin-1 byte
        { "cut \xE9", "cut \xC3\xA9" },                    // a lead byte at the very end
        { "cut \xF0\x9F\x8E", "cut \xC3\xB0\xC2\x9F\xC2\x8E" },
        { "\xC0\xAF", "\xC3\x80\xC2\xAF" },                // an overlong form
        { "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80" },    // a surrogate
        { std::string ("before\0after", 12), "before" },
        { std::string ("{}\0trailing", 11), "{}" },
        { "", "" },
    };
    for (auto& [bytes, expected] : cases)
    {
        const auto text = textFromUntrustedBytes (bytes.data(), bytes.size());
        EXPECT_EQ (text.toStdString(), expected);
        EXPECT_TRUE (SafeJson::isWellFormedUtf8 (text.toRawUTF8()));
    }
    // A null pointer gives empty text even when the size beside it claims 5 bytes.
    EXPECT_EQ (textFromUntrustedBytes (nullptr, 5), juce::String());
}

TEST (UntrustedText, Utf8SequenceAtTakesOnlyCompleteShortestScalarSequences)
{
    struct Case
    {
        std::string bytes;
        size_t at;
        int length;
        juce::uint32 codePoint;
    };
    // A length of 0 means refused. E2 98 BA gives 0x2000 + 0x600 + 0x3A = 0x263A, while E0 9F BF
    // would give 0x7FF, which fits in two bytes. The zero byte needs its explicit size, or the
    // string would be empty, and "a" stands in a literal of its own because `\x98a` would read as
    // one escape.
    const Case cases[] = {
        { "a", 0, 1, 'a' },
        { std::string ("\0", 1), 0, 1, 0 },
        { "x\xC3\xA9", 1, 2, 0xE9 },
        { "\xE2\x98\xBA", 0, 3, 0x263A },
        { "\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF },
        { "\xF4\x90\x80\x80", 0, 0, 0 }, // beyond U+10FFFF
        { "\xED\xBF\xBF", 0, 0, 0 },     // a surrogate
        { "\xE0\x9F\xBF", 0, 0, 0 },     // overlong
        { "\xC3\xA9", 1, 0, 0 },          // a continuation byte on its own
        { "\xF8\x88\x80\x80\x80", 0, 0, 0 },
        { "\xE2\x98", 0, 0, 0 },          // cut at the end
        { "\xE2\x98" "a", 0, 0, 0 },         // cut by an ASCII byte
    };
    for (auto& c : cases)
    {
        juce::uint32 codePoint = 0;
        EXPECT_EQ (utf8SequenceAt (c.bytes.data(), c.bytes.size(), c.at, codePoint), c.length) << c.bytes;
        // On a refusal only the length is compared; what `codePoint` then holds is left open.
        if (c.length > 0)
        {
            EXPECT_EQ (codePoint, c.codePoint) << c.bytes;
        }
    }
}

TEST (UntrustedText, OnlyPlainWellFormedXmlReachesTheFrameworksParser)
{
    // Wraps one leaf in `depth` elements, so the tree is `depth` + 1 deep. The `/>` inside the
    // attribute and the tags inside the comment and CDATA must not count as markup, or the depth
    // would come out wrong.
    auto nested = [] (int depth) {
        juce::String s;
        for (int i = 0; i < depth; ++i)
            s << "<e a=\"/>\">";
        s << "<leaf/><!-- <x> --><![CDATA[<y>]]>";
        for (int i = 0; i < depth; ++i)
            s << "</e>";
        return s;
    };
    EXPECT_TRUE (isPlainXml (nested (maxXmlDepth - 1), maxXmlDepth));
    EXPECT_FALSE (isPlainXml (nested (maxXmlDepth), maxXmlDepth));

    const std::pair<const char*, bool> cases[] = {
        { "<a/>", true },
        { "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<a x='1' y=\"t &amp; u &#233; &#xE9;\">"
          "text &lt; <b/>\r\n<c>&name;</c></a>\n<!-- end -->\n", true },
        { "<!DOCTYPE a SYSTEM \"a.dtd\"><a/>", true },
        { "<!DOCTYPE a [<!ENTITY x \"&x;\">]><a>&x;</a>", false }, // expands without end
        { "<a><?pi?>text</a>", false },                              // makes the parser loop for ever
        { "<a>&#x</a>", false },                                     // made it read past the end
        { "<a>&#x", false },
        { "<a>&#12345678901;</a>", false },
        { "<a>& b</a>", false },
        { "<a x=\"1\" y></a>", false },
        { "<a x=\"<\"/>", false },
        { "<a x=\"unterminated/>", false },
        { "<a><b></a></b>", false },
        { "<a></a><b/>", false },
        { "<a>", false },
        { "text <a/>", false },
        { "", false },
    };
    for (auto& [text, ok] : cases)
        EXPECT_EQ (isPlainXml (juce::String::fromUTF8 (text), maxXmlDepth), ok) << text;

    // The framework's binary XML, read back through the guard.
    juce::XmlElement state ("VST3PluginState");
    // The `&` and `<` must be escaped on writing and come back unchanged.
    state.createNewChildElement ("IComponent")->addTextElement ("3.abcd & <x>");
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (state, block);
    auto xml = xmlFromUntrustedBinary (block.getData(), block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->isEquivalentTo (&state, false));

    // A byte-order mark in front of the text is dropped: the framework's parser
    // would not find the document behind it.
    const std::string marked = "\xEF\xBB\xBF<a x=\"1\"/>";
    juce::MemoryOutputStream withMark;
    withMark.writeInt (0x21324356); // "VC2!"
    // The size counts the closing zero: 13 bytes of text give 14, and `c_str()` guarantees that
    // the extra byte is there to write.
    withMark.writeInt ((int) marked.size() + 1);
    withMark.write (marked.c_str(), marked.size() + 1);
    xml = xmlFromUntrustedBinary (withMark.getData(), withMark.getDataSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("x"), "1");
}

}
