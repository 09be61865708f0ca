#pragma once

#include "rack/ComponentLog.h"
#include "rack/OnMessageThread.h"
#include "rack/PluginCall.h"

#include <juce_audio_processors/juce_audio_processors.h>

// Small helpers that the parts of the chain (RackChain*.cpp) share. Only those
// files include this header.
namespace dorvel::rackchain
{
// Bytes the piece MIDI buffer reserves up front; the audio path never lets it grow past them.
constexpr int pieceMidiBytes = 16384;

inline constexpr ComponentLog log { "RackChain" };

// Releases a hosted instance's resources; a plug-in that throws is noted in the log by its name.
inline void releaseResources (juce::AudioPluginInstance& instance, const juce::String& name)
{
    pluginCall::logged (log, name + " threw while it was released", [&] { instance.releaseResources(); });
}
}
