/*
 * Checks how a vendor's preset file is turned into a new piece of a plug-in's state, without a
 * plug-in being loaded. A test builds the state pieces and the file from fixtures, wraps the
 * pieces in a target and calls the code under test, mostly through the splice helper. The answer
 * is either a failure text or a key with the bytes for that piece, and the bytes are compared
 * whole with a fixture built from the expected values. So a wrong length field or a leftover byte
 * fails a test just as a wrong value does. The searches underneath (headers, payload regions,
 * chunk positions, value comparison) are also called directly. Only the preset map test needs
 * files on disk.
 */
#include "discovery/VendorPresetBytes.h"
#include "tests/discovery/VendorFixtures.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
    namespace fx = testing::fixtures;
    using vendorbytes::Bytes;
    using vendorbytes::Kind;

    // The braces fill Target by position: pieces, Audio Unit subtype, bundles. A change in the
    // order of its members must be followed here.
    VendorPresets::Target targetWith (std::vector<StateBlob> blobs, juce::String auSubtype = {},
                                      std::vector<juce::File> bundles = {})
    {
        return { std::move (blobs), std::move (auSubtype), std::move (bundles) };
    }

    // Callers pass temporary blocks for the file and the target, which die at the end of the
    // calling statement, while the returned piece is read afterwards. The piece must therefore not
    // refer to either of them.
    vendorbytes::NewPiece splice (Kind kind, const juce::MemoryBlock& file, const VendorPresets::Target& target,
                                  const juce::String& name = "Warm")
    {
        return vendorbytes::newPieceFor (kind, Bytes::of (file), target, name);
    }

    juce::MemoryBlock fileOf (const juce::String& text) { return fx::bytes (text.toRawUTF8()); }

    struct TempFolder
    {
        // The random 64-bit name keeps test processes that run at the same time out of each
        // other's folder.
        juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                             .getChildFile ("dorvel-vendor-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        TempFolder() { dir.createDirectory(); }
        // Runs also when an ASSERT leaves the test early, so no folder stays behind. A copy of
        // this struct would delete the same folder a second time, so keep one object per folder.
        ~TempFolder() { dir.deleteRecursively(); }
    };
}

// The piece is chosen by the tag in the file, not by its place: the Othr piece comes first and
// must be passed over. The value list is replaced as a whole, so five old values become the file's
// three, and the name becomes the one given to splice.
TEST (VendorBytes, FfpSplicesIntoTheFfbsPieceOfItsTag)
{
    // Two parts, because only the one from CuSV onwards belongs to the preset. The MIDI part in
    // front must survive each of the cases below.
    const auto oldTail = fx::join ({ fx::bytes ("MIDI1234"), fx::bytes ("CuSVold custom") });
    const auto target = targetWith ({
        { "other", fx::ffbs ("Othr", { 0.5f }, "x") },
        { "vstdata", fx::ffbs ("Pq3x", { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f }, "Old", oldTail) },
    });

    struct Case
    {
        const char* what;
        juce::MemoryBlock fileTail;
        juce::MemoryBlock expectedTail;
    };
    const Case cases[] = {
        { "no tail keeps the old tail", {}, oldTail },
        { "a tail without CuSV keeps the old tail", fx::bytes ("JUNK"), oldTail },
        { "a CuSV tail replaces the old CuSV part",
          fx::bytes ("CuSVnew"), fx::join ({ fx::bytes ("MIDI1234"), fx::bytes ("CuSVnew") }) },
    };
    for (auto& c : cases)
    {
        // No bundle is given, so no preset map can mark version 7 as older and the splice goes
        // ahead.
        const auto piece = splice (Kind::ffp, fx::ffp ("Pq3x", 7, { 0.9f, 0.8f, 0.7f }, c.fileTail), target);
        EXPECT_TRUE (piece.failure.isEmpty()) << c.what;
        EXPECT_EQ (piece.key, "vstdata");
        EXPECT_TRUE (piece.bytes == fx::ffbs ("Pq3x", { 0.9f, 0.8f, 0.7f }, "Warm", c.expectedTail)) << c.what;
        EXPECT_EQ (piece.values, (VendorPresets::FloatList { 0.9f, 0.8f, 0.7f }));
    }

    // A name that runs past the piece's end leaves nothing to write.
    auto broken = fx::ffbs ("Pq3x", { 0.1f }, "Old");
    // With no tail the name is the last thing in the piece, so one byte less makes its stored
    // length overrun the end.
    broken.setSize (broken.getSize() - 1);
    const auto piece = splice (Kind::ffp, fx::ffp ("Pq3x", 7, { 0.9f }), targetWith ({ { "vstdata", broken } }));
    // An unusable piece gives no failure text, only empty bytes, unlike a refused file. A caller
    // has to look at both before writing.
    EXPECT_TRUE (piece.failure.isEmpty());
    EXPECT_EQ (piece.bytes.getSize(), 0u);
}

TEST (VendorBytes, FfpFilesTheLoaderRefuses)
{
    const auto target = targetWith ({ { "vstdata", fx::ffbs ("Pq3x", { 0.1f, 0.2f }, "Old") } });
    // The header still announces three values, but the last float has only three of its four
    // bytes.
    auto truncated = fx::ffp ("Pq3x", 1, { 0.1f, 0.2f, 0.3f });
    truncated.setSize (truncated.getSize() - 1);

    // The first file has 11 bytes, one short of the 12 for tag, version and count. 0x1f and 0x7f
    // lie just outside printable ASCII on either side. With a count of 0xFFFFFFFF, 12 + 4 x count
    // wraps to 8 in 32 bits, which would seem to fit the 16 bytes present, so the size check must
    // not wrap. The last file is well formed and fails only because no piece has its tag.
    const std::pair<juce::MemoryBlock, juce::String> cases[] = {
        { juce::MemoryBlock ("Pq3x\1\0\0\0\1\0\0", 11), vendorbytes::text::notReadable },
        { fx::ffp ("Pq\x1f" "x", 1, { 0.1f }), vendorbytes::text::notReadable },
        { fx::ffp ("Pq3\x7f", 1, { 0.1f }), vendorbytes::text::notReadable },
        { fx::ffp ("Pq3x", 1, {}), vendorbytes::text::notReadable },
        { truncated, vendorbytes::text::notReadable },
        { fx::join ({ fx::bytes ("Pq3x"), fx::le32 (1), fx::le32 (0xFFFFFFFF), fx::le32 (0) }), vendorbytes::text::notReadable },
        { fx::ffp ("Abcd", 1, { 0.1f }), "this preset belongs to another plugin (Abcd)" },
    };
    for (auto& [file, text] : cases)
    {
        const auto piece = splice (Kind::ffp, file, target);
        EXPECT_EQ (piece.failure, text);
        EXPECT_EQ (piece.bytes.getSize(), 0u);
    }
}

// The map's file name carries the tag and a version. A file of version 7 is refused because a map
// for 7 exists, while version 8 finds none and is spliced.
TEST (VendorBytes, PresetMapInABundleMarksFfpOfAnOlderVersion)
{
    TempFolder temp;
    const auto bundle = temp.dir.getChildFile ("Pro-Q 3.vst3");
    ASSERT_TRUE (bundle.getChildFile ("Contents/Resources/PresetMap_Pq3x_7.ffpresetmap").create());
    // The empty file in front must not end the search before the real bundle is reached.
    const auto target = targetWith ({ { "vstdata", fx::ffbs ("Pq3x", { 0.1f }, "Old") } }, {}, { juce::File(), bundle });

    EXPECT_EQ (splice (Kind::ffp, fx::ffp ("Pq3x", 7, { 0.9f }), target).failure, vendorbytes::text::olderVersion);
    EXPECT_TRUE (splice (Kind::ffp, fx::ffp ("Pq3x", 8, { 0.9f }), target).failure.isEmpty());

    // The header check has to give the same verdict as the splice above, or a file would be
    // offered that cannot be loaded.
    EXPECT_FALSE (vendorbytes::ffpHeaderFits (Bytes::of (fx::ffp ("Pq3x", 7, { 0.9f })), target));
    EXPECT_TRUE (vendorbytes::ffpHeaderFits (Bytes::of (fx::ffp ("Pq3x", 8, { 0.9f })), target));
    // A tag that cannot be part of a file name never finds a map.
    EXPECT_FALSE (vendorbytes::olderOrder ({ bundle }, reinterpret_cast<const juce::uint8*> ("../x"), 7));
}

// An Audio Unit section has no tag of its own, so the file's tag is compared with the subtype.
// Values go in by parameter id: the file's first value to id 0, the second to id 1. Id 7 lies
// beyond the two values and keeps 0.3.
TEST (VendorBytes, FfpIntoAnAudioUnitParameterSectionBySubtype)
{
    const auto section = fx::auSection ({ { 0, 0.1f }, { 1, 0.2f }, { 7, 0.3f } });
    const auto target = targetWith ({ { "vstdata", fx::ownPiece ("ABCD", "x") }, { "data", section } }, "Gn01");

    const auto piece = splice (Kind::ffp, fx::ffp ("Gn01", 1, { 0.9f, 0.8f }), target);
    EXPECT_TRUE (piece.failure.isEmpty());
    EXPECT_EQ (piece.key, "data");
    EXPECT_TRUE (piece.bytes == fx::auSection ({ { 0, 0.9f }, { 1, 0.8f }, { 7, 0.3f } }));
    EXPECT_TRUE (vendorbytes::ffpHeaderFits (Bytes::of (fx::ffp ("Gn01", 1, { 0.9f })), target));

    // The same section under another subtype, so nothing but the subtype can cause the refusal.
    const auto otherSubtype = targetWith ({ { "data", section } }, "Gn02");
    EXPECT_EQ (splice (Kind::ffp, fx::ffp ("Gn01", 1, { 0.9f }), otherSubtype).failure,
               "this preset belongs to another plugin (Gn01)");
    EXPECT_FALSE (vendorbytes::ffpHeaderFits (Bytes::of (fx::ffp ("Gn01", 1, { 0.9f })), otherSubtype));
}

TEST (VendorBytes, HoldsValuesWithinTheTolerance)
{
    const std::vector<StateBlob> ffbsPieces { { "vstdata", fx::ffbs ("Pq3x", { 0.5f, 200.0f, 0.25f }, "n") } };
    // The ids are out of order on purpose: a value is looked up by id, not by its place in the
    // section.
    const std::vector<StateBlob> auPieces { { "data", fx::auSection ({ { 0, 0.5f }, { 5, 0.7f }, { 1, 100.0f } }) } };

    struct Case
    {
        const std::vector<StateBlob>* pieces;
        const char* key;
        VendorPresets::FloatList values;
        bool held;
    };
    // For 200 the allowance is 0.002, so 200.001 passes; for 0.5 it is 0.00001, so 0.50002 fails.
    // NaN must fail although each comparison with it is false, so the check has to ask whether a
    // value is within the limit, not whether it is beyond. Six values reach id 5 of the section,
    // so 0.7 is then compared; ids 2 to 4 are not in the section and their zeros do no harm.
    const Case cases[] = {
        { &ffbsPieces, "vstdata", { 0.5f, 200.0f }, true },                   // fewer values than the piece holds
        { &ffbsPieces, "vstdata", { 0.500004f, 200.001f, 0.25f }, true },     // within max(|x|, 1) x 0.001 %
        { &ffbsPieces, "vstdata", { 0.50002f }, false },
        { &ffbsPieces, "vstdata", { 0.5f, 200.0f, 0.25f, 0.0f }, false },     // more values than the piece holds
        { &ffbsPieces, "vstdata", { std::numeric_limits<float>::quiet_NaN() }, false },
        { &ffbsPieces, "missing", { 0.5f }, false },
        { &auPieces, "data", { 0.5f, 100.0009f }, true },                      // id 5 is beyond the values
        { &auPieces, "data", { 0.5f, 100.01f }, false },
        { &auPieces, "data", { 0.5f, 100.0f, 0, 0, 0, 0.7f }, true },
        { &auPieces, "data", { 0.5f, 100.0f, 0, 0, 0, 0.8f }, false },
    };
    for (auto& c : cases)
        EXPECT_EQ (vendorbytes::holdsValues (*c.pieces, c.key, c.values), c.held) << c.key << " " << c.values.size();
}

TEST (VendorBytes, XpsSplicesItsParameterListIntoTheWavesPieceOfItsPlugin)
{
    const std::vector<StateBlob> pieces {
        { "a", fx::wavesPiece ("OTHR", "Other", "1 2 3") },
        { "b", fx::wavesPiece ("Q10s", "Q10", "0 0 0 0 0 0") },
    };
    const auto target = targetWith (pieces);

    struct Case
    {
        const char* what;
        juce::String file;
        const char* parameters; // null: no settings for this plug-in
    };
    // The code, the element and the name are each enough alone to find the piece, and the code may
    // stand anywhere in a comma-separated list. The old list has 11 characters, so these cases
    // both shorten and lengthen it.
    const Case cases[] = {
        { "by a SubComp code", fx::xps ("Q10m,Q10s", "", "", "5 6 7"), "5 6 7" },
        { "by the PluginSubComp element", fx::xps ("Q10m", "Q10s", "", "1 2 3 4 5 6 7 8 9 10"), "1 2 3 4 5 6 7 8 9 10" },
        { "by the plug-in's name", fx::xps ("", "", "Q10", "9"), "9" },
        { "no parameter list", fx::xps ("Q10s", "", "Q10", ""), nullptr },
        { "no piece of its plug-in", fx::xps ("Q20s", "", "Q20", "1"), nullptr },
    };
    for (auto& c : cases)
    {
        const auto file = fileOf (c.file);
        const auto piece = splice (Kind::xps, file, target);
        // The quick check and the splice must agree on each file, including one that names the
        // right plug-in but has no parameter list.
        EXPECT_EQ (vendorbytes::fits (Kind::xps, Bytes::of (file), target), c.parameters != nullptr) << c.what;
        if (c.parameters == nullptr)
        {
            EXPECT_EQ (piece.failure, vendorbytes::text::noSettings) << c.what;
            // Needed because the fixture below would otherwise be built from a null parameter
            // string.
            continue;
        }
        EXPECT_EQ (piece.key, "b") << c.what;
        // Total and inner lengths follow the new list, growing or shrinking.
        EXPECT_TRUE (piece.bytes == fx::wavesPiece ("Q10s", "Q10", c.parameters)) << c.what;
    }
}

// Each copy breaks one thing, so each check is tested alone. The inner length is big-endian at
// bytes 20 to 23: 0x7F in its first byte makes it huge, 10 in its last makes it too small. The
// marker starts at byte 24.
TEST (VendorBytes, DamagedWavesPiecesAreNotSplicedInto)
{
    const auto good = fx::wavesPiece ("Q10s", "Q10", "0 0");
    auto shortTotal = good;        // total length beyond the piece
    shortTotal.setSize (good.getSize() - 1);
    auto innerPastTotal = good;    // inner length beyond the total
    static_cast<juce::uint8*> (innerPastTotal.getData())[20] = 0x7F;
    auto listPastInner = good;     // the list ends after the inner part
    static_cast<juce::uint8*> (listPastInner.getData())[23] = 10;
    auto noMarker = good;
    static_cast<juce::uint8*> (noMarker.getData())[24] = 'Y';

    const auto file = fileOf (fx::xps ("Q10s", "", "Q10", "5 6"));
    for (auto& piece : { shortTotal, innerPastTotal, listPastInner, noMarker })
    {
        EXPECT_FALSE (vendorbytes::isWavesPiece (Bytes::of (piece)));
        EXPECT_EQ (splice (Kind::xps, file, targetWith ({ { "b", piece } })).failure, vendorbytes::text::noSettings);
    }
    // Shows that the damage, not the fixture itself, caused the refusals above.
    EXPECT_TRUE (vendorbytes::isWavesPiece (Bytes::of (good)));
}

TEST (VendorBytes, TextPresetReplacesTheChunkOfABankInsideAPiece)
{
    // Puts the bank 16 bytes into the piece, so it has to be searched for and the bytes in front
    // of it kept.
    const auto prefix = fx::bytes ("PFX!0123456789ab");
    const auto piece = fx::join ({ prefix, fx::fxbBank (fx::bytes ("TOYPRESET;gain=0.1;")), fx::bytes ("AFTER") });
    const auto target = targetWith ({ { "short", fx::bytes ("tiny") }, { "state", piece } });

    // The text ends at the first null byte; the garbage behind it must not reach the chunk.
    const auto file = fx::join ({ fx::bytes ("TOYPRESET;gain=0.9;tone=0.3"), juce::MemoryBlock ("\0garbage", 8) });
    const auto spliced = splice (Kind::other, file, target);
    EXPECT_TRUE (spliced.failure.isEmpty());
    EXPECT_EQ (spliced.key, "state");
    // The chunk and both sizes follow the text; what followed the old chunk is dropped.
    EXPECT_TRUE (spliced.bytes == fx::join ({ prefix, fx::fxbBank (fx::bytes ("TOYPRESET;gain=0.9;tone=0.3")) }));

    // Texts whose first part is shorter than four bytes, or differs, or banks whose sizes disagree, do not fit.
    auto wrongSize = piece;
    // Changes the lowest bit of the bank's outer size, so it no longer agrees with the chunk size
    // inside.
    static_cast<juce::uint8*> (wrongSize.getData())[prefix.getSize() + 7] ^= 1;
    // Both sides begin with the same TOY, so only its three-letter length rules it out.
    EXPECT_EQ (splice (Kind::other, fx::bytes ("TOY;gain=1"), targetWith ({ { "s", fx::join ({ prefix, fx::fxbBank (fx::bytes ("TOY;gain=0")) }) } })).failure,
               vendorbytes::text::noSettings);
    EXPECT_EQ (splice (Kind::other, fx::bytes ("OTHERTOY;gain=1"), target).failure, vendorbytes::text::noSettings);
    EXPECT_EQ (splice (Kind::other, file, targetWith ({ { "state", wrongSize } })).failure, vendorbytes::text::noSettings);
}

TEST (VendorBytes, PayloadOfNksFiles)
{
    const auto data = fx::bytes ("payload of the plug-in");
    EXPECT_TRUE (vendorbytes::regionOf (Bytes::of (fx::nks (data))).copy() == data);

    // A RIFF file of another form is not unpacked: the whole file is the region. A damaged NIKS
    // file gives an empty region instead.
    const auto other = fx::nks (data, "WAVE");
    EXPECT_EQ (vendorbytes::regionOf (Bytes::of (other)).size, other.getSize());

    auto cut = fx::nks (data);
    cut.setSize (cut.getSize() - 1);
    EXPECT_EQ (vendorbytes::regionOf (Bytes::of (cut)).size, 0u);

    const auto noPchk = fx::join ({ fx::bytes ("RIFF"), fx::le32 (16), fx::bytes ("NIKS"), fx::bytes ("NISI"), fx::le32 (0) });
    EXPECT_EQ (vendorbytes::regionOf (Bytes::of (noPchk)).size, 0u);

    // The data starts at offset 20, and 20 + 0xFFFFFFFF wraps to 19 in 32 bits, so a wrapped sum
    // would pass as lying inside the file.
    const auto hugeLength = fx::join ({ fx::bytes ("RIFF"), fx::le32 (16), fx::bytes ("NIKS"), fx::bytes ("PCHK"), fx::le32 (0xFFFFFFFF), data });
    EXPECT_EQ (vendorbytes::regionOf (Bytes::of (hugeLength)).size, 0u);
}

TEST (VendorBytes, FindChunkTakesTheLengthStoredInFrontOfThePiece)
{
    const auto piece = fx::ownPiece ("TOYS", "gain=0.1;tone=0.2");
    // The first piece starts with four zero bytes, which also occur in the zero-filled payloads
    // below. It must not be matched there.
    const std::vector<StateBlob> pieces { { "zero", fx::join ({ fx::le32 (0), fx::bytes ("abcd") }) }, { "state", piece } };

    // Long enough that 0x201000 and 0x102000 both fit behind a match, which makes the byte order
    // of the length ambiguous.
    juce::MemoryBlock zeros (2200000);
    zeros.fillWith (0);
    const auto body = fx::join ({ fx::bytes ("TOYS"), fx::bytes ("0123456789ab") }); // 16 bytes

    struct Case
    {
        const char* what;
        juce::MemoryBlock payload;
        juce::int64 position; // -1: none
        juce::uint64 length;
    };
    // The length is the four bytes before the match, so positions 1 to 3 have no room for one. In
    // the case passed over, 100 exceeds the 36 bytes left at position 4; the next match is at 4 +
    // 16 + 4 = 24 with length 8. Bytes 00 10 20 00 read 0x102000 big-endian and 0x201000
    // little-endian; the reading that equals the rest wins, otherwise the smaller.
    const Case cases[] = {
        { "the piece at the start is the whole payload", fx::join ({ body, fx::bytes ("more") }), 0, 20 },
        { "positions 1 to 3 never match", fx::join ({ fx::bytes ("ab"), body }), -1, 0 },
        { "big-endian 16 before it", fx::join ({ fx::be32 (16), body, fx::bytes ("trailing bytes") }), 4, 16 },
        { "little-endian 16 before it", fx::join ({ fx::le32 (16), body, fx::bytes ("trailing bytes") }), 4, 16 },
        { "a length running past the end is passed over for the next",
          fx::join ({ fx::be32 (100), body, fx::be32 (8), body }), 24, 8 },
        { "both readings fit: the little-endian one equals the rest",
          fx::join ({ juce::MemoryBlock ("\x00\x10\x20\x00", 4), body, juce::MemoryBlock (zeros.getData(), 0x201000 - 16) }), 4, 0x201000 },
        { "both readings fit: the big-endian one equals the rest",
          fx::join ({ juce::MemoryBlock ("\x00\x20\x10\x00", 4), body, juce::MemoryBlock (zeros.getData(), 0x201000 - 16) }), 4, 0x201000 },
        { "both readings fit, neither is the rest: the smaller",
          fx::join ({ juce::MemoryBlock ("\x00\x10\x20\x00", 4), body, zeros }), 4, 0x102000 },
        { "shorter than 8 bytes", fx::bytes ("TOYS"), -1, 0 },
    };
    for (auto& c : cases)
    {
        const auto match = vendorbytes::findChunk (pieces, Bytes::of (c.payload));
        if (c.position < 0)
        {
            EXPECT_EQ (match.blob, nullptr) << c.what;
            continue;
        }
        // Has to be an ASSERT, since the next line dereferences the pointer.
        ASSERT_NE (match.blob, nullptr) << c.what;
        EXPECT_EQ (match.blob->key, "state") << c.what;
        EXPECT_EQ (match.position, (juce::uint64) c.position) << c.what;
        EXPECT_EQ (match.length, c.length) << c.what;
    }
}

TEST (VendorBytes, VendorFilesCarryingThePluginsStateGiveThatState)
{
    const auto current = fx::ownPiece ("TOYS", "gain=0.1;tone=0.2");
    // Longer than the current state, so the result cannot keep the old length.
    const auto preset = fx::ownPiece ("TOYS", "gain=0.9;tone=0.7;drive=0.5");
    const auto target = targetWith ({ { "IComponent", current } });

    // The last two store the state's length in front of it, once big-endian and once
    // little-endian. That length must not end up in the new piece.
    const std::pair<const char*, juce::MemoryBlock> files[] = {
        { "fxp program", fx::fxpProgram (preset) },
        { "fxb bank", fx::fxbBank (preset) },
        { "nksf", fx::nks (preset) },
        { "nksfx", fx::nks (fx::join ({ fx::be32 ((juce::uint32) preset.getSize()), preset })) },
        { "toy", fx::join ({ fx::bytes ("TOY1"), fx::le32 ((juce::uint32) preset.getSize()), preset }) },
    };
    for (auto& [what, file] : files)
    {
        EXPECT_TRUE (vendorbytes::fits (Kind::other, Bytes::of (file), target)) << what;
        const auto piece = splice (Kind::other, file, target);
        EXPECT_TRUE (piece.failure.isEmpty()) << what;
        EXPECT_EQ (piece.key, "IComponent") << what;
        EXPECT_TRUE (piece.bytes == preset) << what;
    }

    // The container is valid but the state inside starts differently, so the container alone is
    // not enough to fit.
    const auto unrelated = fx::fxpProgram (fx::ownPiece ("ELSE", "x=1"));
    EXPECT_FALSE (vendorbytes::fits (Kind::other, Bytes::of (unrelated), target));
    EXPECT_EQ (splice (Kind::other, unrelated, target).failure, vendorbytes::text::noSettings);
}
}
