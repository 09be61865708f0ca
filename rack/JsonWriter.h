#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// The project's own JSON writer for text that leaves the process or must compare equal
// whenever the values do (hub replies, the hub's discovery file, the conversation
// inside the project state and the transcript of a new session). It keeps the
// framework's single-line form ({"a": 1, "b": [1, 2]}, numbers as the framework writes
// them, non-ASCII as \uXXXX) but never writes what is not JSON: the framework writes
// the escape "\a", the word "undefined" and nothing at all for objects that are not
// dynamic objects. Here every control character is "\u00XX" (apart from \b \f \n \r
// \t), and void, undefined, methods, binary data, foreign objects and non-finite
// numbers are null.
//
// A number with a fraction is written as the shortest text that reads back as the
// same double, where the framework prints 15 or more decimals (-9.3 as
// -9.300000000000001): a figure rounded to two places is written with at most two.
// Whole numbers and numbers the framework writes in exponent form keep its text.
namespace JsonWriter
{
    juce::String toLine (const juce::var& value);

    // The same text over several lines: two spaces per level, CR LF line ends.
    juce::String toLines (const juce::var& value);

    // One finite number as it is written inside both forms ("null" when not finite).
    juce::String numberText (double value);
}
}
