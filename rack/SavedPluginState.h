#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace dorvel
{
// Saved states of hosted plug-ins come from project files and rack presets of
// unknown origin. The framework's VST3 host reads such a state as binary XML
// with its own parser, which recurses without limit, and sizes every base64
// block from the count written in front of it, so a damaged or hostile state
// can end the host process or make it allocate gigabytes before the plug-in
// sees a byte. The checks here run before any saved state reaches an instance.

// Whether the plug-in's format in `formats` is the framework's VST3 host, which
// reads states as described above.
bool readsFrameworkVst3State (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& description);

// Empty when the bytes are a framework VST3 state that is safe to hand over:
// the "VC2!" header's length fits the bytes present, the XML is valid UTF-8 of
// the plain subset nested at most maxXmlDepth deep, and every component or
// controller block claims no more bytes than its base64 text holds. Otherwise
// why the state is refused ("its XML is not valid UTF-8").
juce::String vst3StateProblem (const void* data, size_t size);
}
