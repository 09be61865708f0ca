#include "discovery/PluginStateBlobs.h"
#include "discovery/PresetLibrary.h"
#include "discovery/PropertyListStandIn.h"
#include "discovery/UntrustedText.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

namespace dorvel
{
TEST (UntrustedText, InvalidSequencesReadAsLatin1AndTextEndsAtZero)
{
    const std::pair<std::string, const char*> cases[] = {
        { "plain", "plain" },
        { "caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x8E\x9B", "caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x8E\x9B" },
        { "M\xE4nner", "M\xC3\xA4nner" },                 // a Latin-1 byte
        { "cut \xE9", "cut \xC3\xA9" },                    // a lead byte at the very end
        { "cut \xF0\x9F\x8E", "cut \xC3\xB0\xC2\x9F\xC2\x8E" },
        { "\xC0\xAF", "\xC3\x80\xC2\xAF" },                // an overlong form
        { "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80" },    // a surrogate
        { std::string ("before\0after", 12), "before" },
    };
    for (auto& [bytes, expected] : cases)
        EXPECT_EQ (textFromUntrustedBytes (bytes.data(), bytes.size()).toStdString(), expected);
}

TEST (UntrustedText, OnlyPlainWellFormedXmlReachesTheFrameworksParser)
{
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
    state.createNewChildElement ("IComponent")->addTextElement ("3.abcd & <x>");
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (state, block);
    auto xml = xmlFromUntrustedBinary (block.getData(), block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->isEquivalentTo (&state, false));
}

// Inputs the fuzz targets found: each once made the framework read past the end of a string.
TEST (UntrustedText, FuzzFindingsStaySafe)
{
    const auto dir = juce::File (DORVEL_TEST_DATA_DIR).getChildFile ("fuzz");
    const auto state = testing::bytesOf (dir.getChildFile ("vst3-state-invalid-utf8"));
    ASSERT_GT (state.getSize(), 0u);
    EXPECT_TRUE (PluginStateBlobs::blobsOfState ("VST3", state.getData(), state.getSize()).empty());

    for (auto* name : { "vst3-state-instruction-loop", "vst3-state-entity-overread" })
    {
        const auto bytes = testing::bytesOf (dir.getChildFile (name));
        ASSERT_GT (bytes.getSize(), 0u);
        EXPECT_TRUE (PluginStateBlobs::blobsOfState ("VST3", bytes.getData(), bytes.getSize()).empty()) << name;
    }

    // A property list whose empty data once reached memcmp as null.
    const auto list = testing::bytesOf (dir.getChildFile ("plist-empty-data"));
    plist::Value value, back;
    if (plist::read (list.getData(), list.getSize(), value))
    {
        juce::MemoryBlock written;
        ASSERT_TRUE (plist::writeBinary (value, written));
        ASSERT_TRUE (plist::read (written.getData(), written.getSize(), back));
        EXPECT_TRUE (back == value);
    }

    for (auto* name : { "vpreset-invalid-utf8", "vpreset-long-exponent", "vpreset-quoted-overread" })
    {
        const auto vpreset = testing::bytesOf (dir.getChildFile (name));
        ASSERT_GT (vpreset.getSize(), 0u);
        juce::String error;
        PresetLibrary::parseVpresetData (vpreset.getData(), vpreset.getSize(), error);
    }

    // Exponents beyond the range of a double (which overflow the framework's parser) read as infinity or zero.
    const std::string text = "<p a=\"5e99999999999\" b=\"1e-99999999999\" c=\"0e99999999999\" d=\"1e00000000001\"/>";
    juce::String error;
    const auto values = PresetLibrary::parseVpresetData (text.data(), text.size(), error);
    EXPECT_EQ (values, (std::map<juce::String, float> { { "a", 1.0f }, { "b", 0.0f }, { "c", 0.0f }, { "d", 1.0f } }));
}
}
