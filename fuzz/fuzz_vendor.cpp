// The vendor preset layouts: a preset file spliced into the pieces of a plug-in's
// state. Input: one byte of kind and flags, a little-endian 16-bit length of the
// pieces, one byte that splits them in two, the pieces, then the preset file.
#include "discovery/VendorPresetBytes.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace dorvel;
    using vendorbytes::Bytes;

    if (size < 4)
        return 0;

    const auto kind = static_cast<vendorbytes::Kind> (data[0] % 3);
    const bool subtypeFromFile = (data[0] & 0x10) != 0;
    const std::size_t piecesSize = std::min<std::size_t> (size - 4, std::size_t (data[1]) | (std::size_t (data[2]) << 8));
    const std::size_t firstSize = piecesSize * data[3] / 255;
    const auto* pieces = data + 4;
    const Bytes file = Bytes::of (pieces + piecesSize, size - 4 - piecesSize);

    VendorPresets::Target target;
    target.blobs.push_back ({ "data", juce::MemoryBlock (pieces, firstSize) });
    target.blobs.push_back ({ "vstdata", juce::MemoryBlock (pieces + firstSize, piecesSize - firstSize) });
    if (subtypeFromFile && file.size >= 4)
        target.auSubtype = juce::String::fromUTF8 (reinterpret_cast<const char*> (file.data), 4);

    const auto piece = vendorbytes::newPieceFor (kind, file, target, "Warm");
    if (piece.failure.isEmpty())
    {
        // A splice names one of the target's pieces.
        bool known = false;
        for (auto& b : target.blobs)
            known = known || b.key == piece.key;
        if (! known)
            std::abort();
        vendorbytes::holdsValues ({ { piece.key, piece.bytes } }, piece.key, piece.values);
    }

    vendorbytes::fits (kind, file, target);
    vendorbytes::ffpHeaderFits (file.sub (0, 12), target);
    vendorbytes::holdsValues (target.blobs, "vstdata", { 0.5f, 1.0f });
    for (auto& b : target.blobs)
        buildAuParams (b, { 0.25f });
    return 0;
}
