/*
 * Runs the preset library against a real VST3 plug-in and preset files made from that plug-in's
 * own state. The gain is the witness: files are saved at -6 dB, the plug-in is moved to 6 dB, and
 * a load counts as done when the processor's state reads -6 dB again. setGainDb changes the value
 * through the parameter, processorGainDb reads it back out of the component piece, and refNamed
 * picks listed presets by name. Damaged files, and a program file without a matching piece, must
 * give an error text instead.
 */
#include "discovery/PluginStateBlobs.h"
#include "discovery/PresetLibrary.h"
#include "discovery/Vst3ClientAdapter.h"
#include "rack/ParamAccess.h"
#include "tests/discovery/TempTree.h"
#include "tests/discovery/VendorFixtures.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
    namespace fx = testing::fixtures;

    // Sets the gain in dB and runs one block, so that the processor has it too.
    void setGainDb (juce::AudioPluginInstance& instance, float db)
    {
        auto* gain = ParamAccess::findParam (instance, "Gain");
        ASSERT_NE (gain, nullptr);
        // Maps -60..12 dB to the parameter's 0..1 range: -6 dB gives 54 / 72 = 0.75.
        gain->setValueNotifyingHost ((db + 60.0f) / 72.0f);
        // The block has the 512 samples announced to prepareToPlay, which must have run before.
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        instance.processBlock (buffer, midi);
    }

    // The gain the processor itself holds: the "gain" attribute of its own state
    // inside the component piece.
    double processorGainDb (juce::AudioPluginInstance& instance)
    {
        for (auto& blob : PluginStateBlobs::read (instance))
            if (blob.key == "IComponent")
                if (auto xml = juce::AudioProcessor::getXmlFromBinary (blob.data.getData(), (int) blob.data.getSize()))
                    return xml->getDoubleAttribute ("gain", 999.0);
        // 999 lies far outside the gain range, so a missing piece or attribute fails the callers'
        // comparisons.
        return 999.0;
    }

    PresetRef refNamed (const std::vector<PresetRef>& refs, const juce::String& name)
    {
        for (auto& r : refs)
            if (r.name == name)
                return r;
        // ADD_FAILURE does not stop the test; the caller goes on with a default ref.
        ADD_FAILURE() << "no preset " << name;
        return {};
    }
}

TEST (PresetFixture, VendorAndVst3PresetFilesOfARealPlugin)
{
    testing::TempTree tree;
    ScopedPresetRoots roots ({ tree.folder ("home"), tree.folder ("root") });

    auto plugin = testing::loadFixture (fixtures::gainBundle);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000.0, 512);
    const auto description = plugin->getPluginDescription();

    // Presets made from the plug-in at -6 dB: its own VST3 preset, and its component
    // state inside a VST 2 program file in a vendor folder.
    setGainDb (*plugin, -6.0f);
    ASSERT_NEAR (processorGainDb (*plugin), -6.0, 0.01);
    juce::MemoryBlock vst3Preset;
    ASSERT_TRUE (withVst3Client (*plugin, [&] (const juce::ExtensionsVisitor::VST3Client& c) { vst3Preset = c.getPreset(); }));
    juce::MemoryBlock component;
    for (auto& blob : PluginStateBlobs::read (*plugin))
        component = blob.data;
    ASSERT_GT (component.getSize(), 8u);

    const juce::String userDir = "home/Library/Audio/Presets/Dorvel Fixtures/Dorvel Fixture Gain/";
    tree.file (userDir + "Soft.vstpreset", vst3Preset);
    // The first eight bytes are a proper start of a VST3 preset, the mark and version 1; only what
    // follows is unusable.
    tree.file (userDir + "Damaged.vstpreset", fx::join ({ fx::bytes ("VST3"), fx::le32 (1), fx::bytes ("garbage that is no chunk list") }));
    auto half = vst3Preset;
    // A VST3 preset normally keeps its chunk list at the end, so the cut leaves a good header that
    // points past the data.
    half.setSize (vst3Preset.getSize() / 2);
    tree.file (userDir + "Half.vstpreset", half);
    tree.file ("home/Documents/Native Instruments/User Content/Dorvel Fixture Gain/Quiet.fxp", fx::fxpProgram (component));
    tree.file ("home/Documents/Native Instruments/User Content/Dorvel Fixture Gain/Other.fxp",
               fx::fxpProgram (fx::ownPiece ("ELSE", "x")));

    // Moves away from the saved value, since a load that did nothing would otherwise pass as -6
    // dB.
    setGainDb (*plugin, 6.0f);
    ASSERT_NEAR (processorGainDb (*plugin), 6.0, 0.01);

    const auto refs = PresetLibrary::list (*plugin, description);
    const auto quiet = refNamed (refs, "Quiet");
    EXPECT_EQ (quiet.source, "vendor");
    EXPECT_TRUE (quiet.loadable);
    EXPECT_FALSE (refNamed (refs, "Other").loadable);
    const auto soft = refNamed (refs, "Soft");
    EXPECT_EQ (soft.source, "user");
    EXPECT_TRUE (soft.loadable);

    // The VST3 preset file goes to the plug-in's own reader.
    EXPECT_EQ (PresetLibrary::load (*plugin, soft), "");
    EXPECT_NEAR (processorGainDb (*plugin), -6.0, 0.01);
    EXPECT_EQ (PresetLibrary::load (*plugin, refNamed (refs, "Damaged")), "failed to load vstpreset");
    EXPECT_EQ (PresetLibrary::load (*plugin, refNamed (refs, "Half")), "failed to load vstpreset");
    EXPECT_NEAR (processorGainDb (*plugin), -6.0, 0.01);

    // The component state spliced in from the program file, and checked.
    setGainDb (*plugin, 6.0f);
    EXPECT_EQ (PresetLibrary::load (*plugin, quiet), "");
    EXPECT_NEAR (processorGainDb (*plugin), -6.0, 0.01);
    EXPECT_EQ (PresetLibrary::load (*plugin, refNamed (refs, "Other")),
               "this preset format (.fxp) can only be listed; load it from the plugin's own editor");

    plugin->releaseResources();
}
}
