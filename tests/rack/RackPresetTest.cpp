#include "rack/Base64Block.h"
#include "rack/ParamAccess.h"
#include "rack/RackPreset.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
    juce::PluginDescription plugin()
    {
        juce::PluginDescription d;
        d.name = "Slot Plugin";
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = "/plugins/Slot Plugin.vst3";
        d.manufacturerName = "Maker";
        d.version = "1.2.3";
        d.uniqueId = 42;
        return d;
    }

    juce::StringArray keysOf (const juce::var& object)
    {
        juce::StringArray keys;
        if (auto* o = object.getDynamicObject())
            for (auto& p : o->getProperties())
                keys.add (p.name.toString());
        return keys;
    }
}

TEST (RackPreset, TheSlotObjectWritesItsMembersInOrderAndOnlyWhatWasGiven)
{
    const juce::MemoryBlock state ("state", 5);
    const auto exact = ParamAccess::toVar ({ { 0, 0.5f }, { 3, 0.25f } });

    // A slot with a state block and its exact values, edited since its preset.
    const auto full = RackPreset::slotVar (plugin(), "Bright", true, &state, {}, true, exact);
    EXPECT_EQ (keysOf (full), (juce::StringArray { "plugin", "preset_name", "preset_edited", "bypassed",
                                                   "exact_params", "state_b64" }));
    EXPECT_EQ (full["preset_name"].toString(), "Bright");
    EXPECT_TRUE ((bool) full["preset_edited"]);
    EXPECT_TRUE ((bool) full["bypassed"]);
    EXPECT_EQ (full["exact_params"]["#3"].toString(), "norm:0.2500000");
    EXPECT_EQ (full["state_b64"].toString(), base64Block::encode (state));

    // The description comes back from its one-line XML.
    const auto text = full["plugin"].toString();
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    juce::PluginDescription back;
    auto xml = juce::XmlDocument::parse (text);
    ASSERT_NE (xml, nullptr);
    ASSERT_TRUE (back.loadFromXml (*xml));
    EXPECT_TRUE (back.isDuplicateOf (plugin()));
    EXPECT_EQ (back.name, "Slot Plugin");

    // An empty state: the values go under "params"; the preset-edited flag is
    // never written as false, an empty preset name is.
    const juce::MemoryBlock none;
    const auto empty = RackPreset::slotVar (plugin(), "", false, &none, exact, false, {});
    EXPECT_EQ (keysOf (empty), (juce::StringArray { "plugin", "preset_name", "bypassed", "params", "state_b64" }));
    EXPECT_EQ (empty["preset_name"].toString(), "");
    EXPECT_EQ (empty["state_b64"].toString(), "0.");

    // No block given at all, and values that are no object.
    const auto bare = RackPreset::slotVar (plugin(), "", false, nullptr, juce::var ("text"), false,
                                           juce::var (juce::Array<juce::var> { 1, 2 }));
    EXPECT_EQ (keysOf (bare), (juce::StringArray { "plugin", "preset_name", "bypassed", "state_b64" }));
    EXPECT_EQ (bare["state_b64"].toString(), "");
}
}
