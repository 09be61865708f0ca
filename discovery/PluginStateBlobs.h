#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <utility>
#include <vector>

namespace dorvel
{
// One named piece of a hosted plug-in's saved state: a data-valued entry of an
// Audio Unit's class-info dictionary (for example "data"), or "IComponent", the
// component state inside the framework's VST3 state document.
struct StateBlob
{
    juce::String key;
    juce::MemoryBlock data;
};

// (parameter id, value) pairs of an Audio Unit parameter section.
using AuParamPairs = std::vector<std::pair<juce::uint32, float>>;

// Reads and replaces the named pieces of a hosted plug-in's state, for the two
// hosted formats. Functions without state; they run on the caller's thread.
// Exceptions that the plug-in throws from getStateInformation or
// setStateInformation pass to the caller.
struct PluginStateBlobs
{
    // The pieces of the instance's current state, in the order its state yields
    // them; none for an empty or unreadable state or another format.
    static std::vector<StateBlob> read (juce::AudioPluginInstance& instance);

    // Replaces (or adds) the piece `key` and hands the new state to the instance.
    // For an Audio Unit a non-empty preset name also becomes the entry "name".
    // True says only that a new state was handed over; whether the plug-in took it
    // is for the caller to check by reading the state again.
    static bool write (juce::AudioPluginInstance& instance, const juce::String& key,
                       const juce::MemoryBlock& bytes, const juce::String& presetName);

    // The same two steps on state bytes, for a format name ("AudioUnit" or "VST3").
    static std::vector<StateBlob> blobsOfState (const juce::String& formatName, const void* state, size_t size);
    static bool stateWithBlob (const juce::String& formatName, const juce::MemoryBlock& currentState,
                               const juce::String& key, const juce::MemoryBlock& bytes,
                               const juce::String& presetName, juce::MemoryBlock& newState);
};

// The pairs of an Audio Unit parameter section: the blob's key is "data", it is at
// least 12 bytes, scope and element (its first eight bytes) are zero and its
// length is exactly 12 + 8 x count; all numbers big-endian. False otherwise.
bool parseAuParams (const StateBlob& blob, AuParamPairs& pairs);

// A new parameter section with the ids of the blob's section in their order; the
// value of id i is values[i] when i is below values.size(), else the old value.
// A blob that is not a section gives a section without pairs.
juce::MemoryBlock buildAuParams (const StateBlob& blob, const std::vector<float>& values);
}
