#pragma once

#include "tests/support/TestPluginFormat.h"

#include <gtest/gtest.h>

#include <memory>

namespace dorvel::testing
{
// A scripted plug-in hosted through the test formats, as the rack hosts one, with
// its registration.
struct HostedScript
{
    ScriptHandle handle;
    std::unique_ptr<juce::AudioPluginInstance> instance;

    juce::AudioPluginInstance& operator*() const { return *instance; }
    juce::AudioPluginInstance* operator->() const { return instance.get(); }
    ScriptedPlugin& plugin() const { return *ScriptedPlugin::from (instance.get()); }
    juce::AudioProcessorParameter& param (int index) const { return *instance->getParameters()[index]; }
    juce::PluginDescription description() const { return instance->getPluginDescription(); }

    juce::MemoryBlock state() const
    {
        juce::MemoryBlock block;
        instance->getStateInformation (block);
        return block;
    }
};

// Hosts the script under a format name ("VST3" or "AudioUnit").
inline HostedScript host (PluginScript script, const juce::String& formatName = "VST3")
{
    juce::AudioPluginFormatManager formats;
    addTestFormats (formats);

    HostedScript h;
    h.handle = registerScript (std::move (script));
    juce::String error;
    h.instance = formats.createPluginInstance (h.handle.description (formatName), 48000.0, 512, error);
    EXPECT_NE (h.instance, nullptr) << error;
    return h;
}
}
