#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace dorvel::offlinerender
{
// Sets the offline-render property of a hosted Audio Unit (global scope,
// element 0) to `value`. Answers nothing for an instance that is no Audio
// Unit, else the status of the call (0 = taken).
std::optional<juce::int32> set (juce::AudioPluginInstance&, juce::uint32 value);
}
