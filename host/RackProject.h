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

// The first plug-in type in a VST3 bundle; "" or what went wrong.
juce::String describeBundle (const juce::File& bundle, juce::PluginDescription& description);
}
