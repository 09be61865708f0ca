/*
 * Reads parameter facts straight from a hosted Audio Unit and answers by index, the position in
 * getParameters(). The table of names and read-only flags is built once, and the two lookups then
 * use it without touching the unit; held values are asked of the unit afresh at each call. Both
 * paths reach the unit through the number in a parameter's id text. The sync step takes its flags
 * by index, so it must be given the table built from that same instance.
 */
#include "rack/AuValueStrings.h"

#include "rack/AudioToolboxStandIn.h"
#include "rack/PluginCall.h"

#include <cmath>

namespace dorvel::AuValueStrings
{
namespace
{
using AU = AudioToolboxStandIn;

// The Audio Unit parameter id behind a framework parameter: hosted parameters
// carry it as their id text, which must be a plain run of digits.
std::optional<AU::ParameterID> unitParameterId (const juce::AudioProcessorParameter& parameter)
{
    auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (&parameter);
    if (hosted == nullptr)
        return std::nullopt;

    const auto id = hosted->getParameterID().trim();
    if (id.isEmpty() || ! id.containsOnly ("0123456789"))
        return std::nullopt;

    juce::uint64 value = 0;
    // Builds the decimal number digit by digit: "102" goes 1, 10, 102. The check above guarantees
    // that each character is a digit.
    for (auto p = id.getCharPointer(); ! p.isEmpty(); ++p)
        value = value * 10u + (juce::uint64) (*p - '0');

    return (AU::ParameterID) value;
}

struct UnitReading
{
    AU::ParameterInfo info;
    float value = 0.0f;
};

// Info and held value of one parameter; none when either cannot be read.
std::optional<UnitReading> readUnit (AU& unit, const juce::AudioProcessorParameter& parameter)
{
    const auto id = unitParameterId (parameter);
    if (! id)
        return std::nullopt;

    UnitReading r;
    if (unit.getParameterInfo (*id, r.info) != AU::noErr)
        return std::nullopt;
    if (unit.getParameter (*id, AU::globalScope, 0, r.value) != AU::noErr)
        return std::nullopt;
    return r;
}

// Where the held value sits in the parameter's range, not clamped; none for an
// empty or reversed range.
std::optional<double> unitFraction (const UnitReading& r) noexcept
{
    const auto range = (double) r.info.maxValue - (double) r.info.minValue;
    // Written as a negation so that a NaN range is refused too, before it can become a divisor.
    if (! (range > 0.0))
        return std::nullopt;
    // With a range of -60 to 12, a held -24 gives 36 / 72 = 0.5, and a held 30 gives 1.25.
    return ((double) r.value - (double) r.info.minValue) / range;
}
}

Table forInstance (juce::AudioPluginInstance& instance)
{
    const auto& parameters = instance.getParameters();
    const auto n = (size_t) parameters.size();

    Table table;
    // Sized before the unit is looked up, so even an invalid table has an entry for each
    // parameter, without names and not read-only.
    table.names.resize (n);
    table.readOnly.assign (n, false);

    auto* unit = AU::of (instance);
    if (unit == nullptr)
        return table;

    // Says only that a unit was found; single parameters may still fail below and keep their
    // defaults.
    table.valid = true;

    for (size_t i = 0; i < n; ++i)
    {
        const auto& parameter = *parameters[(int) i];
        const auto id = unitParameterId (parameter);
        if (! id)
            continue;

        AU::ParameterInfo info {};
        if (unit->getParameterInfo (*id, info) == AU::noErr)
            table.readOnly[i] = readOnlyFlags (info.flags);

        const auto steps = parameter.getNumSteps();
        // Limits the name query to parameters with 2 to 64 positions; a continuous one usually
        // reports a far larger step count.
        if (steps < 2 || steps > 64)
            continue;

        AU::ValueStrings strings;
        // The count must match the steps exactly, so that entry k names position k.
        if (unit->getParameterValueStrings (*id, strings) != AU::noErr || strings.isNull
            || (int) strings.entries.size() != steps)
            continue;

        juce::StringArray list;
        bool anyText = false;

        for (auto& entry : strings.entries)
        {
            // One entry that is not text drops the whole list, because leaving out just that entry
            // would shift the names after it.
            if (entry.kind != AU::ValueStrings::Entry::Kind::text)
            {
                list.clear();
                anyText = false;
                break;
            }

            list.add (entry.text.trim());
            anyText = anyText || list.strings.getLast().isNotEmpty();
        }

        // Blank names are kept beside real ones, so "" and "On" are stored, but a list of blanks
        // alone counts as no names.
        if (anyText)
            table.names[i] = list;
    }

    return table;
}

bool readOnlyFlags (juce::uint32 flags) noexcept
{
    if ((flags & AU::meterReadOnlyFlag) != 0)
        return true;
    // Readable alone is read-only; readable and writable is not, nor is a parameter with neither
    // bit. The meter bit above decides whatever the other two say.
    return (flags & AU::isReadableFlag) != 0 && (flags & AU::isWritableFlag) == 0;
}

bool isReadOnly (const Table* table, int index) noexcept
{
    if (table == nullptr || index < 0 || ! table->valid || (size_t) index >= table->readOnly.size())
        return false;
    return table->readOnly[(size_t) index];
}

const juce::StringArray* namesFor (const Table* table, int index) noexcept
{
    if (table == nullptr || index < 0 || (size_t) index >= table->names.size())
        return nullptr;

    // The result points into the table, so it must not be used after the table is changed or
    // destroyed.
    const auto& names = table->names[(size_t) index];
    return names.isEmpty() ? nullptr : &names;
}

std::optional<float> heldValue (juce::AudioPluginInstance& instance, int index)
{
    auto* unit = AU::of (instance);
    const auto& parameters = instance.getParameters();
    if (unit == nullptr || index < 0 || index >= parameters.size())
        return std::nullopt;

    const auto r = readUnit (*unit, *parameters[index]);
    const auto fraction = r ? unitFraction (*r) : std::nullopt;
    if (! fraction)
        return std::nullopt;
    // Clamped only here; the drift test in syncValues uses the raw fraction.
    return (float) juce::jlimit (0.0, 1.0, *fraction);
}

bool syncValues (juce::AudioPluginInstance& instance, const Table& table)
{
    auto* unit = AU::of (instance);
    if (unit == nullptr)
        return false;

    const auto& parameters = instance.getParameters();
    bool drifted = false;

    // Stops at the first drift found, since one save and restore covers the whole instance.
    for (int i = 0; i < parameters.size() && ! drifted; ++i)
    {
        // A value the host may not write, such as a meter, must not set off a restore by moving.
        if (isReadOnly (&table, i))
            continue;

        const auto& parameter = *parameters[i];
        const auto r = readUnit (*unit, parameter);
        const auto held = r ? unitFraction (*r) : std::nullopt;
        if (! held)
            continue;
        // The margin absorbs rounding between the two scales: 0.5 against 0.5000005 passes,
        // against 0.50001 it is drift. A held value outside its range, say 1.25 against 1.0, also
        // counts.
        drifted = std::abs (*held - (double) parameter.getValue()) > 0.000001;
    }

    if (! drifted)
        return false;

    // A plug-in that throws while its state is saved or restored must not
    // take the host with it; the values then stay as they were.
    bool restored = false;
    const auto thrown = pluginCall::thrownBy ([&]
    {
        juce::MemoryBlock state;
        instance.getStateInformation (state);
        // With nothing saved there is nothing to hand back; `restored` stays false and so does the
        // result.
        if (state.isEmpty())
            return;

        instance.setStateInformation (state.getData(), (int) state.getSize());
        // Reached only when the restore has returned, so a throw in either call leaves it false.
        restored = true;
    });
    return restored && ! thrown;
}
}
