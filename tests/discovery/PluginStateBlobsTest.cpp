/*
 * Tests how a plug-in state is split into keyed pieces, how one piece is replaced, and how the
 * Audio Unit parameter section is parsed and rebuilt. A scripted plug-in reports a prepared state;
 * read takes its pieces, and write changes one and hands the new state over, which the tests then
 * fetch and compare. blobsOfState runs on bare bytes where no plug-in is needed. The stateSets
 * count tells whether a refused write reached the plug-in at all.
 */
#include "discovery/PluginStateBlobs.h"
#include "tests/discovery/HostedForTest.h"
#include "tests/discovery/VendorFixtures.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
    namespace fx = testing::fixtures;
    using plist::Value;

    testing::PluginScript rawScript (const juce::String& name, juce::MemoryBlock state)
    {
        testing::PluginScript s;
        s.name = name;
        s.withRawState (std::move (state));
        return s;
    }

    // Only vstdata and data hold bytes, so the reader must list these two, in this order; type and
    // ratio are there to be passed over on reading and kept on writing.
    std::vector<std::pair<std::string, Value>> mixedEntries()
    {
        return {
            { "type", Value::integerValue (0x61756678) },
            { "vstdata", testing::dataValue (fx::bytes ("opaque piece")) },
            { "ratio", Value::real (0.5) },
            { "data", testing::dataValue (fx::auSection ({ { 0, 0.25f } })) },
        };
    }
}

TEST (PluginStateBlobs, AudioUnitStateReadsAsItsDataEntriesInOrder)
{
    // Binary and XML class info alike: numbers and the string "name" are not pieces.
    const std::pair<const char*, juce::MemoryBlock> states[] = {
        { "binary", testing::classInfo (mixedEntries()) },
        { "xml", testing::classInfoXml ({ { "vstdata", fx::bytes ("opaque piece") },
                                          { "data", fx::auSection ({ { 0, 0.25f } }) } }) },
    };
    for (auto& [what, state] : states)
    {
        auto hosted = testing::host (rawScript ("Blob Reader", state), "AudioUnit");
        const auto blobs = PluginStateBlobs::read (*hosted);
        ASSERT_EQ (blobs.size(), 2u) << what;
        EXPECT_EQ (blobs[0].key, "vstdata");
        EXPECT_TRUE (blobs[0].data == fx::bytes ("opaque piece"));
        EXPECT_EQ (blobs[1].key, "data");
        EXPECT_TRUE (blobs[1].data == fx::auSection ({ { 0, 0.25f } }));
    }

    // A key that needs more than 255 bytes reads as the empty text, as the platform hands it out.
    const std::string longKey (256, 'k');
    // The limit is inclusive: 255 letters come back whole, 256 give an empty key, yet that piece
    // is still listed.
    const auto longState = testing::classInfo ({ { longKey, testing::dataValue (fx::bytes ("x")) },
                                                 { std::string (255, 'k'), testing::dataValue (fx::bytes ("y")) } });
    const auto blobs = PluginStateBlobs::blobsOfState ("AudioUnit", longState.getData(), longState.getSize());
    ASSERT_EQ (blobs.size(), 2u);
    EXPECT_EQ (blobs[0].key, "");
    EXPECT_EQ (blobs[1].key, juce::String::repeatedString ("k", 255));

    // Not a property list, not a dictionary, empty, or another format: no pieces.
    auto notAList = testing::host (rawScript ("Not A List", fx::bytes ("garbage state")), "AudioUnit");
    EXPECT_TRUE (PluginStateBlobs::read (*notAList).empty());
    juce::MemoryBlock arrayState;
    ASSERT_TRUE (plist::writeBinary (Value::array(), arrayState));
    EXPECT_TRUE (PluginStateBlobs::blobsOfState ("AudioUnit", arrayState.getData(), arrayState.getSize()).empty());
    EXPECT_TRUE (PluginStateBlobs::blobsOfState ("AudioUnit", nullptr, 0).empty());
    // These bytes read well as AudioUnit, so the format name alone must make the result empty.
    const auto state = testing::classInfo (mixedEntries());
    EXPECT_TRUE (PluginStateBlobs::blobsOfState ("LV2", state.getData(), state.getSize()).empty());
}

TEST (PluginStateBlobs, WritingAnAudioUnitPieceKeepsEveryOtherEntry)
{
    struct Case
    {
        const char* what;
        const char* key;
        const char* presetName;
        const char* expectedName;
    };
    const Case cases[] = {
        { "named preset", "vstdata", "Warm", "Warm" },
        { "empty preset name keeps the old name", "vstdata", "", "Init" },
        { "a new key is added", "extra", "Bright", "Bright" },
    };

    for (auto& c : cases)
    {
        // A fresh plug-in for each case, so that no earlier write shows in the comparison.
        auto hosted = testing::host (rawScript ("Blob Writer", testing::classInfo (mixedEntries())), "AudioUnit");
        ASSERT_TRUE (PluginStateBlobs::write (*hosted, c.key, fx::bytes ("new bytes"), c.presetName)) << c.what;

        const auto state = hosted.state();
        // The memcmp below reads 8 bytes, so a shorter state must stop the test first.
        ASSERT_GE (state.getSize(), 8u);
        EXPECT_EQ (std::memcmp (state.getData(), "bplist00", 8), 0) << c.what;

        // The expected dictionary is the starting one with just the piece and the name changed.
        // Comparing whole dictionaries catches a lost type or ratio too; in the extra case the old
        // vstdata must also survive.
        auto expected = testing::classInfoValue (mixedEntries());
        expected.set (c.key, testing::dataValue (fx::bytes ("new bytes")));
        expected.set ("name", Value::string (c.expectedName));
        EXPECT_TRUE (testing::classInfoOf (state) == expected) << c.what;
    }

    // A state that is no dictionary cannot take a piece; nothing is handed over.
    auto notAList = testing::host (rawScript ("Not A List", fx::bytes ("garbage state")), "AudioUnit");
    EXPECT_FALSE (PluginStateBlobs::write (*notAList, "data", fx::bytes ("x"), "Warm"));
    EXPECT_EQ (notAList.plugin().counts().stateSets, 0);
}

TEST (PluginStateBlobs, Vst3StateHoldsTheComponentPiece)
{
    auto hosted = testing::host (rawScript ("Vst3 Blobs", testing::vst3State (fx::bytes ("component state"))), "VST3");
    auto blobs = PluginStateBlobs::read (*hosted);
    ASSERT_EQ (blobs.size(), 1u);
    EXPECT_EQ (blobs[0].key, "IComponent");
    EXPECT_TRUE (blobs[0].data == fx::bytes ("component state"));

    // The controller part is in the state, yet it is no piece that can be written; the count of 0
    // shows that the refusal came without any state being set.
    EXPECT_FALSE (PluginStateBlobs::write (*hosted, "IEditController", fx::bytes ("x"), {}));
    EXPECT_EQ (hosted.plugin().counts().stateSets, 0);

    ASSERT_TRUE (PluginStateBlobs::write (*hosted, "IComponent", fx::bytes ("next state"), "ignored"));
    const auto state = hosted.state();
    auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "VST3PluginState");
    // vst3State put in two children, IComponent and IEditController, so a count of 1 means the
    // write dropped the controller part.
    EXPECT_EQ (xml->getNumChildElements(), 1); // the component part only
    blobs = PluginStateBlobs::read (*hosted);
    ASSERT_EQ (blobs.size(), 1u);
    EXPECT_TRUE (blobs[0].data == fx::bytes ("next state"));

    // No component child, a damaged count, or not the framework's document: no pieces.
    juce::XmlElement noComponent ("VST3PluginState");
    noComponent.createNewChildElement ("IEditController")->addTextElement ("4.abcd");
    juce::MemoryBlock b1;
    juce::AudioProcessor::copyXmlToBinary (noComponent, b1);
    juce::XmlElement hugeCount ("VST3PluginState");
    // JUCE's encoding puts the byte count before the dot; this one is beyond a 32-bit int, while
    // four characters carry only 24 bits.
    hugeCount.createNewChildElement ("IComponent")->addTextElement ("99999999999.abcd");
    juce::MemoryBlock b2;
    juce::AudioProcessor::copyXmlToBinary (hugeCount, b2);
    for (auto& state2 : { b1, b2, fx::bytes ("not a state document") })
        EXPECT_TRUE (PluginStateBlobs::blobsOfState ("VST3", state2.getData(), state2.getSize()).empty());
}

TEST (PluginStateBlobs, AudioUnitParameterSection)
{
    struct Case
    {
        const char* what;
        StateBlob blob;
        bool isSection;
        size_t pairs;
    };
    auto nonZeroScope = fx::auSection ({ { 0, 1.0f }, { 1, 2.0f }, { 2, 3.0f } });
    // The section opens with the scope as a big-endian 32-bit number, so setting its last byte,
    // index 3, makes the scope 1.
    static_cast<juce::uint8*> (nonZeroScope.getData())[3] = 1;
    auto extraByte = fx::auSection ({ { 0, 1.0f } });
    extraByte.append ("\0", 1);
    // A section has a 12-byte header, whose last four bytes are the count, then 8 bytes per pair.
    // Three pairs take 12 + 3 * 8 = 36 bytes, and none take 12, which is still valid. One pair
    // takes 20, so the extra zero byte makes 21 and the length no longer fits. The last case is a
    // header alone that claims 0xFFFFFFFF pairs.
    const Case cases[] = {
        { "three pairs", { "data", fx::auSection ({ { 0, 1.0f }, { 1, 2.0f }, { 7, 3.0f } }) }, true, 3 },
        { "no pairs", { "data", fx::auSection ({}) }, true, 0 },
        { "another key", { "vstdata", fx::auSection ({ { 0, 1.0f } }) }, false, 0 },
        { "non-zero scope", { "data", nonZeroScope }, false, 0 },
        { "length beyond the count", { "data", extraByte }, false, 0 },
        { "shorter than 12 bytes", { "data", fx::be32 (0) }, false, 0 },
        { "a count beyond the bytes", { "data", fx::join ({ fx::be32 (0), fx::be32 (0), fx::be32 (0xFFFFFFFF) }) }, false, 0 },
    };
    for (auto& c : cases)
    {
        AuParamPairs pairs;
        EXPECT_EQ (parseAuParams (c.blob, pairs), c.isSection) << c.what;
        if (c.isSection)
        {
            EXPECT_EQ (pairs.size(), c.pairs) << c.what;
        }
    }

    // Values by id: ids 0 and 1 take the list's values, id 7 keeps its own.
    const StateBlob section { "data", fx::auSection ({ { 0, 1.0f }, { 1, 2.0f }, { 7, 3.0f } }) };
    EXPECT_TRUE (buildAuParams (section, { 0.5f, 0.25f }) == fx::auSection ({ { 0, 0.5f }, { 1, 0.25f }, { 7, 3.0f } }));
    // A section that does not parse gives no ids to fill, so the result has no pairs although a
    // value was passed.
    EXPECT_TRUE (buildAuParams ({ "data", nonZeroScope }, { 0.5f }) == fx::auSection ({}));
}
}
