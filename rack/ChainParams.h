#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace dorvel::chainparams
{
// The few parameter rules the chain itself needs: applying saved exact values
// to a newly created instance and telling meters from settable parameters for
// the parameter fingerprint. The full parameter access of the rack lives
// elsewhere; these follow the same rules.

// Sets every "#<index>": "norm:<value>" member of `exactValues` that names an
// automatable parameter (MIDI CC mappings excepted) with a value in 0..1 and
// differs from its current value; answers the names of the parameters set.
juce::StringArray applyExactValues (juce::AudioPluginInstance&, const juce::var& exactValues);

// True for read-only and indicator parameters, which the fingerprint leaves out.
bool isMeter (const juce::AudioProcessorParameter&);

// "#12" and "# 12" give 12; anything else -1.
int parameterIndexKey (const juce::String& key);

bool isMidiCcMapping (const juce::String& name);
}
