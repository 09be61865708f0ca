#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// Names what one parameter of a hosted plug-in does, from its name and unit
// label, so that the assistant finds the attack or the threshold of any
// plug-in without knowing it. A pure function: any thread.
namespace ParamRoles
{
    // One of "attack", "release", "threshold", "ratio", "output_gain", "mix",
    // "predelay", "decay", "size", "drive", "q", "bypass", "enable",
    // "oversampling", "frequency" and "gain"; empty when the name gives no role
    // or more than one.
    juce::String roleOf (const juce::String& name, const juce::String& unit);
}
}
