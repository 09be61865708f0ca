#pragma once

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// The fixture VST3 bundles (tests/fixtures/plugins/FixtureInfo.h names them), found
// and loaded through the framework's VST3 format as a host finds and loads them.
namespace dorvel::testing
{
// A fixture bundle by file name, with its absolute path.
inline juce::File fixtureBundle (const char* bundleName)
{
    return juce::File (DORVEL_FIXTURE_PLUGIN_DIR).getChildFile (bundleName);
}

// The description of the one plug-in in a fixture bundle.
inline juce::PluginDescription fixtureDescription (const char* bundleName)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, fixtureBundle (bundleName).getFullPathName());
    if (types.size() != 1)
    {
        ADD_FAILURE() << fixtureBundle (bundleName).getFullPathName() << " holds " << types.size() << " types";
        return {};
    }
    return *types[0];
}

// A fixture bundle's plug-in, created as the rack creates one (not yet prepared).
inline std::unique_ptr<juce::AudioPluginInstance> loadFixture (const char* bundleName)
{
    const auto description = fixtureDescription (bundleName);
    if (description.fileOrIdentifier.isEmpty())
        return nullptr;
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription (description, 48000.0, 512, error);
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}
}
