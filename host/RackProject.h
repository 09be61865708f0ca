#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace dorvel::host
{
// A project state for the Sonivane rack, as the rack itself saves one: one line of
// JSON with "version", "name", "output_gain_db", "pan", "slots" (one slot object
// per plug-in: its description as one line of the framework's XML, no preset, not
// bypassed, no saved state) and "instance_name". A host hands it to the rack
// through the plug-in's state, followed by one NUL byte.
juce::String rackProjectJson (const juce::Array<juce::PluginDescription>& chain, double outputGainDb, double pan);

// The text followed by one NUL byte.
juce::MemoryBlock projectStateBlock (const juce::String& json);

// What a host hands a hosted VST3 plug-in as its state when the plug-in's own
// component state is `componentState` (the framework's VST3 host keeps the
// component's state in its "IComponent" element), and the way back: the
// component state of a state the host saved, without the framework's private
// trailer, and the rack's project text inside it (up to its NUL).
juce::MemoryBlock vst3StateFor (const juce::MemoryBlock& componentState);
juce::String componentStateOf (const juce::MemoryBlock& hostState, juce::MemoryBlock& componentState);
juce::String projectTextOf (const juce::MemoryBlock& hostState, juce::String& text);

// The first plug-in type in a VST3 bundle; "" or what went wrong.
juce::String describeBundle (const juce::File& bundle, juce::PluginDescription& description);
}
