#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// The writer of the rack's one-line JSON texts that must be JSON for any reader
// and compare equal whenever the values do (the conversation inside the project
// state, the transcript handed to a new assistant session).
//
// The framework's writer escapes BEL as "\a" and writes an undefined value as
// `undefined`, neither of which is JSON. Here every control character (below
// U+0020, and U+007F) is written as \u00XX, quotes and backslashes are escaped,
// other characters stay as UTF-8; undefined, methods, binary blocks, objects
// that are not dynamic objects and numbers that are not finite are written as
// null. Numbers, booleans and the separators (", " and ": ") are written as the
// framework's one-line form writes them, so a text of plain values reads the same
// from either writer.
namespace JsonWriter
{
    juce::String oneLine (const juce::var& value);
}
}
