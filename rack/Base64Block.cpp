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

Claim claimOf (const juce::String& text)
{
    Claim claim;
    const auto dot = text.indexOfChar ('.');
    if (dot < 0)
        return claim;

    juce::uint64 symbols = 0;
    for (auto p = text.getCharPointer() + dot + 1; ! p.isEmpty(); ++p)
        if (isSymbol (*p))
            ++symbols;
    claim.capacity = symbols * 6 / 8;

    // Digits are summed only while the sum fits, so a long count cannot overflow.
    juce::uint64 count = 0;
    bool within = true;
    for (auto p = text.getCharPointer(); *p != '.'; ++p)
    {
        if (*p < '0' || *p > '9')
            return claim;
        within = within && count <= claim.capacity;
        if (within)
            count = count * 10 + (juce::uint64) (*p - '0');
    }
    claim.plainCount = dot > 0;
    claim.fits = claim.plainCount && within && count <= claim.capacity;
    return claim;
}

bool decode (const juce::String& text, juce::MemoryBlock& out)
{
    if (! claimOf (text).fits)
        return false;

    juce::MemoryBlock decoded;
    if (! decoded.fromBase64Encoding (text))
        return false;
    out.swapWith (decoded);
    return true;
}
}
