#pragma once

#include "rack/AuValueStrings.h"
#include "rack/ParamValueText.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <utility>
#include <vector>

namespace dorvel
{
// One listed parameter of a hosted plug-in. Texts stay exactly as the plug-in
// gives them. `index` is the position in the instance's full parameter list,
// so listings have gaps where MIDI CC mappings are skipped.
struct ParamInfo
{
    int index = 0;
    juce::String name;
    float normalized = 0.0f;
    juce::String text;
    juce::String label;
    int numSteps = 0;
    bool discrete = false;
    bool automatable = true;
    bool meter = false;         // read-only or indicator parameter
    juce::String minText;
    juce::String maxText;
};

// What one call of ParamAccess::setByName did: the keys applied (as written,
// in the object's order), one "<key>: <reason>" per rejected key, and for each
// applied key the parameter index and the parameter's own name.
struct SetResult
{
    juce::StringArray applied;
    juce::StringArray errors;
    std::vector<int> indices;
    juce::StringArray names;
};

// Reading and writing the parameters of one hosted plug-in instance. Keeps no
// state and takes no lock: the rack calls it on the message thread while it
// holds the slot, the scanner on its own main thread.
namespace ParamAccess
{
    // (parameter index, normalised value) pairs, in list order.
    using ExactValues = std::vector<std::pair<int, float>>;

    // Value text at a normalised position: the position name nearest to it when
    // `names` holds more than one (halves go to the even position), else the
    // parameter's own text (at most 64 characters).
    juce::String textAt (const juce::AudioProcessorParameter& parameter, float normalized,
                         const juce::StringArray* names);

    // Names of a switch's positions: the given names when there are more than
    // one, else, when it is discrete with 2 to 64 steps, the parameter's own value
    // strings, or its text at each step when it gives none (hosted VST3
    // parameters); else none.
    juce::StringArray positionsOf (const juce::AudioProcessorParameter& parameter,
                                   const juce::StringArray* names);

    // "MIDI CC " followed by digits only: a controller mapping that a plug-in
    // exposes as a parameter; never listed, read or re-applied.
    bool isMidiCcMapping (const juce::String& name);

    // The listed parameters: every one but MIDI CC mappings and hidden ones.
    std::vector<ParamInfo> snapshot (juce::AudioPluginInstance& instance, const AuValueStrings::Table* table);

    // Read-only or indicator parameter: an Audio Unit's read-only flag when the
    // table is valid, else a VST3 read-only parameter, a meter category or a
    // parameter the host may not automate.
    bool isMeter (const juce::AudioProcessorParameter& parameter, const AuValueStrings::Table* table, int index);

    // A parameter the user may set: neither read-only (the VST3 flag, an Audio
    // Unit's read-only flag) nor hidden.
    bool isUserSetting (const juce::AudioProcessorParameter& parameter, const AuValueStrings::Table* table, int index);

    // The listing's JSON form: "index", "name", "normalized", "text", "label",
    // "num_steps", "discrete", "min_text", "max_text" per row.
    juce::var snapshotToVar (const std::vector<ParamInfo>& rows);

    // The first parameter whose name equals `name` ignoring case, or null.
    juce::AudioProcessorParameter* findParam (juce::AudioPluginInstance& instance, const juce::String& name);

    // Every parameter's value but MIDI CC mappings, read-only parameters (the
    // plug-in writes them) and the program-change parameter (the state carries the
    // program; writing it would load the program over the restored values).
    ExactValues readExact (juce::AudioPluginInstance& instance);
    juce::var exactValues (juce::AudioPluginInstance& instance);

    // {"#<index>": "norm:<value with 7 decimals>", ...} in list order.
    juce::var toVar (const ExactValues& values);

    // Parses the form toVar writes, sorted by index (stable). Members that are
    // no index key, carry no "norm:" value or hold a value that is not a finite
    // number are skipped; anything but an object gives an empty list.
    ExactValues exactFromVar (const juce::var& value);

    // "#12" and "# 12" -> 12; anything else (no "#", other characters, a number
    // beyond the range of int) -> -1.
    int parameterIndexKey (const juce::String& key);

    // Sets again the parameters whose values differ from the saved ones (by
    // 0.0001 or more), skipping indices outside the list, parameters that may
    // not be automated, MIDI CC mappings, read-only and program-change
    // parameters, and values outside 0..1. Logs one line
    // when anything was set; returns the names of the parameters set.
    juce::StringArray reapplySaved (juce::AudioPluginInstance& instance, const ExactValues& values);
    juce::StringArray reapplySaved (juce::AudioPluginInstance& instance, const juce::var& saved);

    // Sets parameters from {key: value}: keys are names (ignoring case), "#<index>"
    // or loose names; values are texts in the plug-in's units, numbers in those
    // units or "norm:<x>". Each member is handled on its own; every rejection is
    // a sentence the reader can act on; read-only and hidden parameters are
    // refused. The caller delivers the changes onward.
    // A key longer than maxNameChars is refused at once.
    constexpr int maxNameChars = 1024;
    SetResult setByName (juce::AudioPluginInstance& instance, const juce::var& params,
                         const AuValueStrings::Table* table);

    // The parameter index a key names, or -1 with the reason in `reason`.
    int resolveKey (juce::AudioPluginInstance& instance, const juce::String& key, juce::String& reason);

    // Loose form of a name: quotes dropped, "_" and "-" as blanks, lower case,
    // single blanks ("Low_Cut" -> "low cut").
    juce::String normalisedName (const juce::String& text);
}
}
