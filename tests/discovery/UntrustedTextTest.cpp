#include "discovery/PluginStateBlobs.h"
#include "discovery/PresetLibrary.h"
#include "discovery/PropertyListStandIn.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

namespace dorvel
{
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
