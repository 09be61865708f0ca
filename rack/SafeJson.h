#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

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
    //  - an integer part beyond 64 signed bits or an exponent of more than 8
    //    digits: "JSON number out of range".
    // Otherwise the framework's parser decides.
    juce::Result parse (const juce::String& text, juce::var& result);

    // Bytes of unknown origin as text: up to the first zero byte, a leading
    // UTF-8 byte-order mark dropped, valid UTF-8 sequences as they are and
    // every other byte read as the Latin-1 character of its value. The result
    // is always well-formed UTF-8, so the framework's text functions stay
    // inside it.
    juce::String textFromBytes (const void* data, std::size_t size);

    // Whether every lead byte of the text is followed by as many continuation
    // bytes as it announces, and no continuation byte stands alone.
    bool isWellFormedUtf8 (const char* text) noexcept;
}
}
