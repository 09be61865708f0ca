#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace dorvel
{
// The framework of this build has no AudioPluginInstance::getVST3Client(); its VST3
// client is reached only while the instance visits an ExtensionsVisitor, and is
// valid only during that visit. This calls `use` with the client inside the visit
// and answers true, or answers false (without calling it) when the instance has no
// VST3 client.
bool withVst3Client (juce::AudioPluginInstance& instance,
                     const std::function<void (const juce::ExtensionsVisitor::VST3Client&)>& use);
}
