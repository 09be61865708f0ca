#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// The guarded JSON reader of everything the rack did not write itself in this
// process: project states from the host, rack preset files and the hosted
// engine's answers.
//
// The framework's parser recurses once per nesting level, assumes that its
// text is well-formed UTF-8 (a cut sequence makes it read past the end of the
// string), reads past the end of a text that ends in a minus sign and sums
// digits without an overflow check. `parse` refuses all of these first.
// Bytes become its text through textFromUntrustedBytes (rack/UntrustedText.h).
namespace SafeJson
{
    // Most nesting levels (arrays and objects) a document may have.
    constexpr int maxDepth = 64;

    // Parses the text into `result` (void first, and void on every failure).
    // Refused before the framework's parser sees it:
    //  - a 65th nesting level: "JSON nested too deeply" (brackets inside
    //    single- or double-quoted strings do not count);
    //  - text that is not well-formed UTF-8: "JSON text is not valid UTF-8";
    //  - a minus sign outside a string that is not followed (after white
    //    space) by a digit, the end of the text included: "JSON number is
    //    malformed";
    //  - an exponent of more than 8 digits, or one after an integer part
    //    beyond 64 signed bits: "JSON number out of range".
    // An integer part beyond 64 signed bits is read as a double (the framework
    // would wrap it), so no wrapped number passes a later check. Otherwise the
    // framework's parser decides.
    juce::Result parse (const juce::String& text, juce::var& result);

    // Whether every lead byte of the text is followed by as many continuation
    // bytes as it announces, and no continuation byte stands alone.
    bool isWellFormedUtf8 (const char* text) noexcept;

    // Whether the text opens a 65th nesting level: "[" and "{" raise the depth,
    // "]" and "}" lower it, brackets inside single- or double-quoted runs (with
    // backslash escapes) do not count. `parse` refuses such a text first.
    bool nestedTooDeeply (const char* text) noexcept;

    // The text with the value of every top-level member `name` of its object that
    // takes more than `limit` bytes written as null instead, read without parsing
    // (linear in the text, nothing built); `cut` is the number of bytes taken out.
    // A text that is no object, or whose members cannot be followed that far,
    // keeps the rest as it is: the parser decides on it.
    juce::String withoutLargeMember (const juce::String& text, const char* name, size_t limit, size_t& cut);

    // Whether the value is a JSON object: a dynamic object, not an array.
    bool isObject (const juce::var& value) noexcept;
}
}
