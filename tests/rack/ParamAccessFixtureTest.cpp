/*
 * Loads a built fixture plug-in and checks that parameter values set by name and text can be
 * carried over to other instances exactly. The first instance is set from readable texts and then
 * saved as exact values. A second takes them through reapplySaved, a third through setByName with
 * the saved index keys, and both must save to the same JSON text as the first.
 */
#include "rack/ParamAccess.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/rack/ParamKinds.h"
#include "tests/support/FixtureBundles.h"

#include <gtest/gtest.h>

#include <memory>

namespace dorvel
{
namespace
{
// Reads the value as the plug-in words it. A name that isn't found gives a marker text, so a
// failed check shows which name was missing instead of stopping on a null pointer.
juce::String textOf (juce::AudioPluginInstance& instance, const juce::String& name)
{
    auto* p = ParamAccess::findParam (instance, name);
    return p != nullptr ? p->getCurrentValueAsText().trim() : juce::String ("<missing " + name + ">");
}

TEST (ParamAccessFixture, ListsSetsByNameAndTextAndReadsBackExactly)
{
    auto plugin = testing::loadFixture (fixtures::gainBundle);
    ASSERT_NE (plugin, nullptr);

    const auto rows = ParamAccess::snapshot (*plugin, nullptr);
    juce::StringArray names;
    for (auto& row : rows)
        names.add (row.name);
    EXPECT_EQ (names, juce::StringArray ({ "Gain", "Cutoff", "Mix", "Filter", "Band", "Decay", "Bypass" }));

    auto* gain = ParamAccess::findParam (*plugin, "gain");
    ASSERT_NE (gain, nullptr);
    EXPECT_EQ (gain->getLabel(), "dB");

    // Reference counted: the var made for the setByName call takes it over, so it is not deleted
    // here. Its properties keep the order they were set in, which is the order expected in the
    // applied list.
    auto* o = new juce::DynamicObject();
    o->setProperty ("gain", "-6 dB");
    o->setProperty ("Cutoff", "2.4 kHz");
    o->setProperty ("mix", 50);
    o->setProperty ("Band", "mid");
    o->setProperty ("Filter", "on");
    o->setProperty ("decay", "0.5 s");
    // A near miss on purpose. It must yield an error with a suggestion without holding back the
    // six good keys.
    o->setProperty ("Cut off", "1 kHz");

    const auto result = ParamAccess::setByName (*plugin, juce::var (o), nullptr);
    EXPECT_EQ (result.applied, juce::StringArray ({ "gain", "Cutoff", "mix", "Band", "Filter", "decay" }));
    EXPECT_EQ (result.errors, juce::StringArray ("Cut off: unknown parameter; did you mean Cutoff?"));

    EXPECT_EQ (textOf (*plugin, "Gain"), "-6.0 dB");
    EXPECT_EQ (textOf (*plugin, "Cutoff"), "2.40 kHz");
    EXPECT_EQ (textOf (*plugin, "Mix"), "50%");
    EXPECT_EQ (textOf (*plugin, "Band"), "Mid");
    // Set as 0.5 s but read back in the plug-in's own wording, so the texts need not match what
    // was passed in.
    EXPECT_EQ (textOf (*plugin, "Decay"), "500 ms");
    EXPECT_EQ (textOf (*plugin, "Filter"), "On");

    // The exact values put a second instance on the very same positions, by
    // re-applying them and by setting them through their "#<index>" keys.
    const auto saved = ParamAccess::exactValues (*plugin);
    // Compared as text, so a difference in a saved decimal or in the order of the keys shows up as
    // well.
    const auto savedText = juce::JSON::toString (saved, true);

    auto second = testing::loadFixture (fixtures::gainBundle);
    ASSERT_NE (second, nullptr);
    {
        testing::CapturingLogger log;
        // Bypass is not in the list: it was not set on the first instance, so the second already
        // agrees with it.
        EXPECT_EQ (ParamAccess::reapplySaved (*second, saved),
                   juce::StringArray ({ "Gain", "Cutoff", "Mix", "Filter", "Band", "Decay" }));
        EXPECT_EQ (log.messages(), juce::StringArray ("[Sonivane] Dorvel Fixture Gain: its state left 6 parameters unlike the "
                                                 "rack saved them; set again: Gain, Cutoff, Mix, Filter, Band, Decay"));
    }
    EXPECT_EQ (juce::JSON::toString (ParamAccess::exactValues (*second), true), savedText);
    EXPECT_EQ (ParamAccess::readExact (*second).size(), ParamAccess::readExact (*plugin).size());

    auto third = testing::loadFixture (fixtures::gainBundle);
    ASSERT_NE (third, nullptr);
    const auto byIndex = ParamAccess::setByName (*third, saved, nullptr);
    EXPECT_TRUE (byIndex.errors.isEmpty()) << byIndex.errors.joinIntoString ("\n");
    EXPECT_EQ (juce::JSON::toString (ParamAccess::exactValues (*third), true), savedText);
    EXPECT_EQ (textOf (*third, "Cutoff"), "2.40 kHz");
}
}
}
