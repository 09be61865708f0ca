#include "discovery/PluginStateBlobs.h"
#include "discovery/PresetLibrary.h"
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

TEST (UntrustedText, XmlNesting)
{
    auto nested = [] (int depth, const char* inner = "") {
        juce::String s;
        for (int i = 0; i < depth; ++i)
            s << "<e a=\"/>\">";
        s << inner;
        for (int i = 0; i < depth; ++i)
            s << "</e>";
        return s;
    };
    EXPECT_TRUE (xmlNestsWithin (nested (maxXmlDepth, "<leaf/><!-- <x> --><![CDATA[<y>]]><?pi <z>?>"), maxXmlDepth));
    EXPECT_FALSE (xmlNestsWithin (nested (maxXmlDepth + 1), maxXmlDepth));
    EXPECT_TRUE (xmlNestsWithin ("<a/><b/><c></c>", 1));

    // The framework's binary XML, read back through the guard; a document too deep is refused.
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement ("3.abcd");
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (state, block);
    auto xml = xmlFromUntrustedBinary (block.getData(), block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->isEquivalentTo (&state, false));

    const auto deep = nested (100000);
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt ((int) deep.getNumBytesAsUTF8());
    out << deep;
    EXPECT_EQ (xmlFromUntrustedBinary (out.getData(), out.getDataSize()), nullptr);
}

TEST (UntrustedText, OnlyTheShapeOfTheFrameworksOwnDocuments)
{
    const std::pair<const char*, bool> cases[] = {
        { "<a><b/></a>", true },
        { "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a><b x=\"1\">t &amp; u</b></a>", true },
        { "<a><?pi?>text</a>", false },                  // makes the framework's parser loop for ever
        { "<?xml version=\"1.0\"?><a><?pi?></a>", false },
        { "text <?xml version=\"1.0\"?><a/>", false },
        { "<!DOCTYPE a><a/>", false },
        { "<a/><!ENTITY x \"y\">", false },
    };
    for (auto& [text, ok] : cases)
        EXPECT_EQ (hasFrameworkDocumentShape (text), ok) << text;
}

// Inputs the fuzz targets found: each once made the framework read past the end of a string.
TEST (UntrustedText, FuzzFindingsStaySafe)
{
    const auto dir = juce::File (DORVEL_TEST_DATA_DIR).getChildFile ("fuzz");
    const auto state = testing::bytesOf (dir.getChildFile ("vst3-state-invalid-utf8"));
    ASSERT_GT (state.getSize(), 0u);
    EXPECT_TRUE (PluginStateBlobs::blobsOfState ("VST3", state.getData(), state.getSize()).empty());

    const auto loop = testing::bytesOf (dir.getChildFile ("vst3-state-instruction-loop"));
    ASSERT_GT (loop.getSize(), 0u);
    EXPECT_TRUE (PluginStateBlobs::blobsOfState ("VST3", loop.getData(), loop.getSize()).empty());

    for (auto* name : { "vpreset-invalid-utf8", "vpreset-long-exponent" })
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
