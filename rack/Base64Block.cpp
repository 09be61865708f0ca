#include "rack/Base64Block.h"

namespace dorvel::base64Block
{
namespace
{
    // The framework's decoder takes every character from '+' up to 'z' as one
    // 6-bit symbol and skips the rest.
    bool isSymbol (juce::juce_wchar c) noexcept
    {
        return c >= 43 && c < 43 + 80;
    }
}

juce::String encode (const juce::MemoryBlock& block)
{
    return block.toBase64Encoding();
}

bool decode (const juce::String& text, juce::MemoryBlock& out)
{
    const auto dot = text.indexOfChar ('.');
    if (dot <= 0)
        return false;

    juce::uint64 symbols = 0;
    for (auto p = text.getCharPointer() + dot + 1; ! p.isEmpty(); ++p)
        if (isSymbol (*p))
            ++symbols;
    const auto capacity = symbols * 6 / 8;

    juce::uint64 count = 0;
    for (auto p = text.getCharPointer(); count <= capacity; ++p)
    {
        const auto c = *p;
        if (c == '.')
            break;
        if (c < '0' || c > '9')
            return false;
        count = count * 10 + (juce::uint64) (c - '0');
    }
    if (count > capacity)
        return false;

    juce::MemoryBlock decoded;
    if (! decoded.fromBase64Encoding (text))
        return false;
    out.swapWith (decoded);
    return true;
}
}
