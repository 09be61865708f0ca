#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace dorvel
{
// What a hosted plug-in declares of one parameter beyond the framework's own
// questions: the VST3 flags read-only (an output the plug-in writes, such as a
// meter), hidden (not offered to the user) and program change (writing it loads
// a program over the other values). Asked of the plug-in's edit controller
// through the framework's copy (cmake/juce-patches); every other format, and a
// parameter that is not a hosted VST3 one, declares none of them.
struct ParamFlags
{
    bool readOnly = false;
    bool hidden = false;
    bool programChange = false;

    // Message thread (or the thread that owns the instance).
    static ParamFlags of (const juce::AudioProcessorParameter& parameter);
};
}
