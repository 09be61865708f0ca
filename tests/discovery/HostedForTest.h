#pragma once

#include "discovery/PropertyListStandIn.h"
#include "tests/support/HostedScript.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dorvel::testing
{
// An Audio Unit class-info dictionary ("version", "name", then the given entries),
// as a binary property list, or as XML text.
plist::Value classInfoValue (const std::vector<std::pair<std::string, plist::Value>>& entries,
                             const std::string& name = "Init");
juce::MemoryBlock classInfo (const std::vector<std::pair<std::string, plist::Value>>& entries,
                             const std::string& name = "Init");
juce::MemoryBlock classInfoXml (const std::vector<std::pair<std::string, juce::MemoryBlock>>& dataEntries);
plist::Value dataValue (const juce::MemoryBlock& block);

// The framework's VST3 state document around a component state.
juce::MemoryBlock vst3State (const juce::MemoryBlock& component, bool withController = true);

// The class-info dictionary of an Audio Unit state (fails the test when it is none).
plist::Value classInfoOf (const juce::MemoryBlock& state);

// An onSetState hook for Audio Unit scripts: the plug-in applies the "data"
// parameter section of the class info it is handed to its parameters by id.
std::function<void (ScriptedPlugin&, const juce::MemoryBlock&)> takesDataSection();
}
