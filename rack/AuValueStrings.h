#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <vector>

namespace dorvel
{
// What the rack reads straight from a hosted Audio Unit, past the framework's
// parameter objects: the names of a stepped parameter's positions, whether the
// unit lets the host write a parameter, and the value the unit itself holds.
// For every other format the table is invalid and every lookup answers none.
// Every failure of the unit is silent: no flag, no names, no held value.
namespace AuValueStrings
{
    // Built once for an instance (when its slot is made) and not refreshed.
    struct Table
    {
        std::vector<juce::StringArray> names;   // per parameter, in getParameters() order; empty where none
        std::vector<bool> readOnly;             // per parameter
        bool valid = false;                     // read from an Audio Unit
    };

    Table forInstance (juce::AudioPluginInstance& instance);

    // Read-only: the meter-read-only bit, or readable while not writable.
    bool readOnlyFlags (juce::uint32 flags) noexcept;

    // False without a valid table or for an index outside it.
    bool isReadOnly (const Table* table, int index) noexcept;

    // The parameter's position names, or null (no table, index outside, none).
    const juce::StringArray* namesFor (const Table* table, int index) noexcept;

    // The unit's own value of a parameter, normalised to its range and clamped
    // to 0..1; none when the instance is no Audio Unit or the unit cannot tell.
    std::optional<float> heldValue (juce::AudioPluginInstance& instance, int index);

    // When a writable parameter's held value has drifted from the host-side one
    // (by more than 0.000001), saves the unit's state and hands it straight
    // back so that the host side follows. True when it did.
    bool syncValues (juce::AudioPluginInstance& instance, const Table& table);
}
}
