/*
 * Reads a parameter's VST3 flag word through the framework and picks three bits from it.
 */
#include "rack/ParamFlags.h"

#include "rack/PluginCall.h"

#include <juce_audio_processors/format_types/juce_VST3ParameterFlags.h>

namespace dorvel
{
namespace
{
// Steinberg::Vst::ParameterInfo::ParameterFlags, as the VST3 interface fixes them.
constexpr int vst3ReadOnly = 1 << 1;
constexpr int vst3Hidden = 1 << 4;
constexpr int vst3ProgramChange = 1 << 15;
}

ParamFlags ParamFlags::of (const juce::AudioProcessorParameter& parameter)
{
    // A negative word means no flags were obtained; starting at -1 makes an unassigned result take
    // the same early return, with all flags false.
    int bits = -1;
    if (pluginCall::thrownBy ([&] { bits = juce::getHostedVST3ParameterFlags (parameter); }) || bits < 0)
        return {};

    ParamFlags flags;
    flags.readOnly = (bits & vst3ReadOnly) != 0;
    flags.hidden = (bits & vst3Hidden) != 0;
    flags.programChange = (bits & vst3ProgramChange) != 0;
    return flags;
}
}
