#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <utility>

namespace dorvel::ParamAccess
{
// How one value text reads: "2.4 kHz" is the number 2.4, the factor 1000 and
// the amount 2400 in the family "hz". Units that no table entry knows form a
// family of their own ("db", "%", "st") with factor 1.
struct Quantity
{
    bool ok = false;            // the text begins with a number
    double number = 0.0;        // that number as written
    double value = 0.0;         // number * factor, in the family's base unit
    double factor = 1.0;        // written unit (or the label) to base unit
    juce::String family;        // lower case; empty when nothing names a unit
};

// True when the text begins with a number (after white space and one sign,
// at least one digit before or after an optional point); the number is then
// read by the framework, exponent included.
bool leadingNumber (const juce::String& text, double& number);

// The unit written after the number, lower case ("-12.5 dB" -> "db",
// "2.4kHz" -> "khz", "50%" -> "%"); empty when there is none.
juce::String unitOf (const juce::String& text);

// Family and factor of a lower-case unit: khz -> (hz, 1000), ms -> (s, 0.001),
// the bare k -> ("", 1000), anything unknown -> (unit, 1).
std::pair<juce::String, double> familyOf (const juce::String& unit);

// The reading of a value text; where the text names no unit the parameter's
// label supplies the family (and multiplies the factor).
Quantity quantityOf (const juce::String& text, const juce::String& label);

// The normalised position (0..1) at which a parameter reads as the given text,
// or NaN when the text cannot be expressed. `names` are the parameter's
// position names (or null). `reason`, when given, receives a sentence for the
// two ambiguous cases (a bare number that fits several units, a share written
// where a percentage is meant); read it only when the result is NaN.
float normalizedForText (const juce::AudioProcessorParameter& parameter,
                         const juce::String& text,
                         const juce::StringArray* names,
                         juce::String* reason);
}
