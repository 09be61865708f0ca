#pragma once

#include "rack/RackChain.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>

namespace dorvel
{
// The saved form of slots and racks. The slot object is the one form in which
// a slot is saved anywhere (the project state, undo snapshots, rack presets):
//   "plugin"        the plug-in's description as single-line framework XML
//   "preset_name"   the slot's preset label ("" when none)
//   "preset_edited" true when the preset was changed after it was loaded; never written as false
//   "bypassed"      the slot's bypass flag
//   "params"        exact values ("#<index>": "norm:<x>") when the state block is empty; in rack
//                   preset files with a state block, parameter names to value texts (for reading only)
//   "exact_params"  exact values when the state block is not empty
//   "state_b64"     the state block in the framework's base64 form (base64Block), "" when none was given
//
// The rack object (a rack preset file's document, and the project state's
// first members) holds "version" (1, or 2 from 9 slots on), "name",
// "output_gain_db", "pan" and "slots".
//
// Rack presets are files "<legal name>.dorvel.json" in the rack preset folder:
// DORVEL_RACK_PRESET_DIR when it holds an absolute path, else "RackPresets"
// in the data directory. Everything here runs on the message thread; failures
// come back as texts (empty = success). Exceptions of hosted plug-ins pass on
// to the caller.
namespace RackPreset
{
    // One slot object. "params" and "exact_params" are written only when the
    // value given for them is an object.
    juce::var slotVar (const juce::PluginDescription& description, const juce::String& presetName, bool bypassed,
                       const juce::MemoryBlock* state, const juce::var& params, bool presetEdited,
                       const juce::var& exactValues);

    // A rack object from its parts, members in this order: "version" (1, or 2
    // from 9 slots on), "name", "output_gain_db", "pan" and "slots".
    juce::var rackVar (const juce::String& name, double gainDb, double pan, juce::Array<juce::var> slots);

    // The rack object of the live chain, named `presetName`. A held slot writes
    // a copy of the object it keeps.
    juce::var toVar (RackChain& chain, const juce::String& presetName);

    // The plug-in description in a slot object's "plugin" text. Only a plain
    // document reaches the framework's XML parser: an optional XML declaration,
    // one element with quoted attributes (references: the five named ones and
    // character references ended by ";") and nothing inside it but white space.
    // False, with `out` untouched, for anything else.
    bool readDescription (const juce::String& pluginXml, juce::PluginDescription& out);

    // A live slot made from a saved slot object: its state block (decoded by
    // base64Block, present only when it holds at least one byte) and its values
    // ("exact_params" with a block, "params" without), then its labels. Null
    // with the creation error in `error`.
    std::unique_ptr<RackChain::Slot> slotFromSaved (RackChain& chain, const juce::PluginDescription& description,
                                                    const juce::var& saved, juce::String& error);

    // Preset name, preset-edited flag and bypassed flag from a slot object.
    void applySlotLabels (RackChain::Slot& slot, const juce::var& saved);

    // Rebuilds the chain from a rack object and answers the problems. Every
    // saved slot comes back, live or as a placeholder that keeps its saved
    // object (at most 16; the names of the rest are reported). With a
    // still-current check that answers false nothing changes and the only
    // problem is the chain-changed text.
    juce::StringArray applyFromVar (RackChain& chain, const juce::var& rack, const std::function<bool()>& stillCurrent);

    // "version" by its integer value when it is a number (a fraction cut toward
    // zero); any other type, or none, gives nothing.
    std::optional<juce::int64> versionOf (const juce::var& document);

    // A number member of a document as the rack stores it: missing gives 0, and
    // so does a value that is not finite as a 32-bit float.
    float finiteMember (const juce::var& document, const juce::Identifier& name);

    // "rack preset directory override DORVEL_RACK_PRESET_DIR is not an absolute
    // path" when the variable is set (non-empty) but not absolute, else "".
    juce::String presetDirProblem();

    // The rack preset folder, created on the way (a failure is ignored); the
    // empty file when the variable is set but not absolute.
    juce::File userPresetDir();

    // The name a preset is stored and listed under: the name without the
    // characters a file name cannot hold, at most 128 characters long, trimmed.
    juce::String storedNameOf (const juce::String& presetName);

    // A preset's file: its stored name with ".dorvel.json", always a plain
    // file directly inside the folder (a leading "~" is a character of the name
    // like any other); the empty file when there is no folder.
    juce::File fileFor (const juce::String& presetName);

    // The names of the saved presets, sorted ignoring case.
    juce::StringArray userPresetNames();

    // The preset's checked rack object, or void with the error.
    juce::var load (const juce::String& presetName, juce::String& error);

    // Saves the live chain under the name (replacing a preset of that name);
    // the file written, or the empty file with the error.
    juce::File save (RackChain& chain, const juce::String& presetName, juce::String& error);

    // Saves the live chain under the name; `existed` tells whether a preset of
    // that name was there when the file was put in place. A new name is taken
    // exclusively, so of two saves of one new name only one finds none. Without
    // `replace` an existing preset is kept: the empty file and the error
    // "rack preset "<name>" already exists".
    juce::File save (RackChain& chain, const juce::String& presetName, bool replace, bool& existed, juce::String& error);

    // Writes the text whole: to a new hidden temporary sibling, renamed over
    // the file. "" on success, else the error; a failure leaves no temporary
    // file and the old file as it was.
    juce::String writeFileAtomically (const juce::File& file, const juce::String& text);
    // The same, putting a new file in place exclusively; `existed` tells whether the
    // name was taken. Without `replace` a taken name is left alone ("" answered).
    juce::String writeFileAtomically (const juce::File& file, const juce::String& text, bool replace, bool& existed);

    // writeFileAtomically through a given temporary file, which is emptied
    // first (a leftover file or link of that name is removed, never appended to).
    juce::String writeFileAtomicallyVia (const juce::File& file, const juce::File& temporary,
                                         const juce::String& text);
    juce::String writeFileAtomicallyVia (const juce::File& file, const juce::File& temporary,
                                         const juce::String& text, bool replace, bool& existed);
}
}
