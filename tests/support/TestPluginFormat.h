#pragma once

#include "tests/support/ScriptedPlugin.h"

namespace dorvel::testing
{
// An in-process plug-in format that makes scripted plug-ins. Add one under the name
// "VST3" and one under "AudioUnit" (`addTestFormats`), and the code under test sees
// descriptions and instances of those formats; "AudioUnit" instances carry an Audio
// Unit stand-in (`AudioToolboxStandIn::of` reaches it), "VST3" instances a VST3 client
// whose setPreset records what it was handed.
//
// Plug-ins come from the process-wide script registry: `registerScript` makes a script
// known under its identifier (the descriptions' fileOrIdentifier) for as long as the
// returned handle lives. The format claims exactly the registered identifiers, so it
// can share a manager with the real VST3 format.
//
// Creation is synchronous inside createPluginInstance, so both the format manager's
// createPluginInstance and createPluginInstanceAsync work. A script told to throw at
// Stage::create throws out of createPluginInstance; ask for that only with synchronous
// creation (asynchronously the throw would reach the message loop).
class TestPluginFormat : public juce::AudioPluginFormat
{
public:
    explicit TestPluginFormat (juce::String formatName);

    juce::String getName() const override { return name; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String& fileOrIdentifier) override;
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;
    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override;
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override;
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool recursive, bool allowAsync) override;
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override;

protected:
    void createPluginInstance (const juce::PluginDescription&, double initialSampleRate, int initialBufferSize,
                               PluginCreationCallback) override;

private:
    const juce::String name;
};

// Adds a "VST3" and an "AudioUnit" test format to the manager (which owns them).
void addTestFormats (juce::AudioPluginFormatManager&);

// The description of a script under a format name ("VST3" or "AudioUnit").
juce::PluginDescription describe (const PluginScript&, const juce::String& formatName);

// A script's registration: it stays known while this lives (move-only). Gives the
// script's control (counters, commands, live instances) and its descriptions.
class ScriptHandle
{
public:
    ScriptHandle() = default;
    ScriptHandle (ScriptHandle&&) noexcept;
    ScriptHandle& operator= (ScriptHandle&&) noexcept;
    ~ScriptHandle();

    PluginControl& control() const { return *controlPtr; }
    PluginControl* operator->() const { return controlPtr.get(); }
    juce::String identifier() const { return controlPtr->script().effectiveIdentifier(); }
    juce::PluginDescription description (const juce::String& formatName = "VST3") const;

private:
    friend ScriptHandle registerScript (PluginScript);
    std::shared_ptr<PluginControl> controlPtr;
};

// Makes a script known under its identifier, replacing any script registered there.
ScriptHandle registerScript (PluginScript);
}
