#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// Whether `given` equals the secret `expected` (a token, a key), comparing every
// byte of the expected text whatever was given, so that the time taken says
// nothing about how much of it was right. An empty secret matches nothing.
inline bool sameSecret (const juce::String& expected, const juce::String& given) noexcept
{
    if (expected.isEmpty())
        return false;
    const auto* a = expected.toRawUTF8();
    const auto* b = given.toRawUTF8();
    const auto aSize = expected.getNumBytesAsUTF8();
    const auto bSize = given.getNumBytesAsUTF8();
    unsigned difference = aSize == bSize ? 0u : 1u;
    for (size_t i = 0; i < aSize; ++i)
        difference |= (unsigned) (unsigned char) a[i] ^ (unsigned) (unsigned char) (i < bSize ? b[i] : 0);
    return difference == 0;
}
}
