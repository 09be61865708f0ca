#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace dorvel
{
// The saved form of slots and racks. The slot object is the one form in which
// a slot is saved anywhere (the project state, undo snapshots, rack presets):
//   "plugin"        the plug-in's description as single-line framework XML
//   "preset_name"   the slot's preset label ("" when none)
//   "preset_edited" true when the preset was changed after it was loaded; never written as false
//   "bypassed"      the slot's bypass flag
//   "params"        exact values ("#<index>": "norm:<x>") when the state block is empty
//   "exact_params"  exact values when the state block is not empty
//   "state_b64"     the state block in the framework's base64 form (base64Block), "" when none was given
namespace RackPreset
{
    // One slot object. "params" and "exact_params" are written only when the
    // value given for them is an object.
    juce::var slotVar (const juce::PluginDescription& description, const juce::String& presetName, bool bypassed,
                       const juce::MemoryBlock* state, const juce::var& params, bool presetEdited,
                       const juce::var& exactValues);
}
}
