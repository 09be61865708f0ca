#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// The framework's base64 form of a memory block, as saved slots carry plug-in
// states: the byte count in decimal, a point, then the framework's own 6-bit
// alphabet ("0." for an empty block).
//
// The framework's decoder sizes the block from the count before it looks at
// the payload, so a damaged or hostile count would allocate without bound.
// Every saved block is read through `decode`, which checks the count first.
namespace base64Block
{
    juce::String encode (const juce::MemoryBlock& block);

    // Replaces `out` with the decoded block and answers true; answers false and
    // leaves `out` untouched when the text has no point, when the count is not
    // a plain decimal number (a sign, blanks or other characters) or when it
    // names more bytes than the characters after the point can hold.
    bool decode (const juce::String& text, juce::MemoryBlock& out);

    // What the count before the point claims against what the characters after
    // it can hold (the check `decode` makes before the framework allocates).
    struct Claim
    {
        bool plainCount = false;  // one or more decimal digits, nothing else
        bool fits = false;        // a plain count of at most `capacity` bytes
        juce::uint64 capacity = 0;
    };
    Claim claimOf (const juce::String& text);
}
}
