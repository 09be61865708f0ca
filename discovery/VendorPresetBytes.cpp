/*
 * Finds which piece of a plugin's saved state a preset file belongs to and builds the new bytes of
 * that piece. newPieceFor is the main path: it picks a format by file kind, matches the file
 * against the target's pieces, then splices the file's values, list or text into a copy of the
 * matching piece, or takes a chunk of the file as it is. fits and ffpHeaderFits answer the
 * matching question alone, and holdsValues compares a state with a list of values. Parsed results
 * are mostly Bytes views into the caller's memory, so that memory must outlive them.
 */
#include "discovery/VendorPresetBytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dorvel::vendorbytes
{
using juce::int64;
using juce::uint32;
using juce::uint64;
using juce::uint8;

namespace text
{
    const char* const cannotRead = "cannot read preset file";
    const char* const notReadable = "not a preset file this plugin reads";
    const char* const olderVersion =
        "this preset was saved by an older version of the plugin; load it from the plugin's own editor";
    const char* const noSettings = "this file holds no settings of this plugin";
    const char* const cannotWrite = "the plugin's state cannot be written";
    const char* const valuesNotTaken = "the plugin did not take the preset's values; its earlier settings are back";

    juce::String anotherPlugin (const juce::String& tag) { return "this preset belongs to another plugin (" + tag + ")"; }

    juce::String changedNothing (const juce::String& fileName)
    {
        return "loading " + fileName + " changed nothing: the plugin refused it or it equals the current settings";
    }
}

const StateBlob* firstWithKey (const std::vector<StateBlob>& pieces, const juce::String& key)
{
    for (auto& p : pieces)
        if (p.key == key)
            return &p;
    return nullptr;
}

namespace
{
    const char* const parametersOpen = "<Parameters Type=\"RealWorld\">";
    const char* const parametersClose = "</Parameters>";

    void putBe32 (uint8* p, uint32 v) noexcept
    {
        p[0] = uint8 (v >> 24);
        p[1] = uint8 (v >> 16);
        p[2] = uint8 (v >> 8);
        p[3] = uint8 (v);
    }

    // Copies the bit pattern instead of converting the number: 0x3F800000 becomes 1.0f.
    float floatFromBits (uint32 bits) noexcept
    {
        float f;
        std::memcpy (&f, &bits, 4);
        return f;
    }

    // The size test keeps an empty view, whose data may be null, away from the stream.
    void append (juce::MemoryOutputStream& out, Bytes bytes)
    {
        if (bytes.size > 0)
            out.write (bytes.data, static_cast<size_t> (bytes.size));
    }

    // The tolerance is 0.00001 up to a reference of 1 in magnitude and grows in proportion above
    // that: a reference of 1000 allows 0.01. A NaN on either side compares as not near.
    bool near (float value, float reference) noexcept
    {
        const double tolerance = std::max (std::abs (static_cast<double> (reference)), 1.0) * 0.00001;
        return std::abs (static_cast<double> (value) - static_cast<double> (reference)) <= tolerance;
    }

    bool isWhite (uint8 c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // The text of the first element E: after "<E>" up to the next "<", trimmed.
    Bytes elementText (Bytes text, const char* name)
    {
        // The name is matched together with both angle brackets, so an opening tag that carries
        // attributes is not found. "<PluginName> AB </PluginName>" gives "AB".
        const std::string open = std::string ("<") + name + ">";
        const auto at = text.find (open.data(), open.size());
        if (at < 0)
            return {};
        const auto start = static_cast<uint64> (at) + open.size();
        const auto next = text.find ("<", start);
        auto end = next < 0 ? text.size : static_cast<uint64> (next);
        auto begin = start;
        while (begin < end && isWhite (text.data[begin]))
            ++begin;
        while (end > begin && isWhite (text.data[end - 1]))
            --end;
        return text.sub (begin, end - begin);
    }

    bool sameBytes (Bytes a, Bytes b) noexcept
    {
        return a.size == b.size && (a.size == 0 || std::memcmp (a.data, b.data, static_cast<size_t> (a.size)) == 0);
    }

    // The sub-component codes of an "xps" text: its first SubComp attribute split at
    // ",", then its "PluginSubComp" element when not listed already.
    std::vector<Bytes> subComponentsOf (Bytes text)
    {
        std::vector<Bytes> codes;
        const auto at = text.find ("SubComp=");
        if (at >= 0)
        {
            // 8 is the length of "SubComp=", so quoteAt is the position right after the equals
            // sign.
            const auto quoteAt = static_cast<uint64> (at) + 8;
            if (quoteAt < text.size && (text.data[quoteAt] == '"' || text.data[quoteAt] == '\''))
            {
                // The opening quote character itself is the needle, so a value in single quotes
                // ends at a single quote and may contain double ones.
                const auto close = text.find (&text.data[quoteAt], 1, quoteAt + 1);
                if (close >= 0)
                {
                    auto start = quoteAt + 1;
                    const auto end = static_cast<uint64> (close);
                    // The loop includes the closing quote's position so that the last code is
                    // stored too: "ABCD,EFGH" gives ABCD at the comma and EFGH at the end. Codes
                    // are not trimmed, and two commas in a row give an empty one.
                    for (auto i = start; i <= end; ++i)
                        if (i == end || text.data[i] == ',')
                        {
                            codes.push_back (text.sub (start, i - start));
                            start = i + 1;
                        }
                }
            }
        }

        const auto extra = elementText (text, "PluginSubComp");
        if (extra.size > 0 && std::none_of (codes.begin(), codes.end(), [&] (Bytes c) { return sameBytes (c, extra); }))
            codes.push_back (extra);
        return codes;
    }
}

//==============================================================================
Bytes Bytes::sub (uint64 start, uint64 length) const noexcept
{
    if (start >= size)
        return { data == nullptr ? nullptr : data + size, 0 };
    return { data + start, std::min (length, size - start) };
}

bool Bytes::holdsAt (uint64 position, const void* needle, uint64 length) const noexcept
{
    // Subtracting from size, after position is known not to exceed it, avoids the wrap-around that
    // position + length could have with huge values.
    return position <= size && length <= size - position
           && (length == 0 || std::memcmp (data + position, needle, static_cast<size_t> (length)) == 0);
}

bool Bytes::startsWith (const char* t) const noexcept { return holdsAt (0, t, std::strlen (t)); }

// Returns the first position at or after `from` where the needle fits completely, or -1. An empty
// needle is never found.
int64 Bytes::find (const void* needle, uint64 length, uint64 from) const noexcept
{
    if (length == 0 || from > size || length > size - from)
        return -1;
    const auto* first = static_cast<const uint8*> (needle);
    // The last start at which the whole needle still fits: 10 bytes and a needle of 4 give 6. The
    // check above keeps this subtraction from wrapping.
    const auto last = size - length;
    for (auto i = from; i <= last; ++i)
    {
        const auto* hit = static_cast<const uint8*> (std::memchr (data + i, first[0], static_cast<size_t> (last - i + 1)));
        if (hit == nullptr)
            return -1;
        // Jumps straight to the candidate that memchr found; if the full comparison fails, the
        // loop's ++i resumes one byte behind it.
        i = static_cast<uint64> (hit - data);
        if (std::memcmp (hit, first, static_cast<size_t> (length)) == 0)
            return static_cast<int64> (i);
    }
    return -1;
}

int64 Bytes::find (const char* t, uint64 from) const noexcept { return find (t, std::strlen (t), from); }

juce::MemoryBlock Bytes::copy() const
{
    return size == 0 ? juce::MemoryBlock() : juce::MemoryBlock (data, static_cast<size_t> (size));
}

Kind kindOf (const juce::File& file)
{
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".ffp")
        return Kind::ffp;
    if (ext == ".xps")
        return Kind::xps;
    return Kind::other;
}

//==============================================================================
bool readFfp (Bytes file, Ffp& out)
{
    if (file.size < 12)
        return false;
    for (int i = 0; i < 4; ++i)
    {
        if (file.data[i] < 0x20 || file.data[i] > 0x7E)
            return false;
        out.tag[i] = file.data[i];
    }
    out.version = juce::ByteOrder::littleEndianInt (file.data + 4);
    // n is held in 64 bits so that the size check cannot wrap: n = 0x40000000 makes 4 * n equal to
    // 2^32, which would be 0 in 32 bits.
    const uint64 n = juce::ByteOrder::littleEndianInt (file.data + 8);
    if (n == 0 || 12 + 4 * n > file.size)
        return false;

    // `out` may hold values from an earlier read, and the loop below only appends.
    out.values.clear();
    out.values.reserve (static_cast<size_t> (n));
    for (uint64 i = 0; i < n; ++i)
        out.values.push_back (floatFromBits (juce::ByteOrder::littleEndianInt (file.data + 12 + 4 * i)));
    out.valueBytes = file.sub (12, 4 * n);
    out.tail = file.sub (12 + 4 * n, file.size);
    return true;
}

juce::String tagText (const uint8* tag)
{
    juce::String s;
    for (int i = 0; i < 4; ++i)
        s += juce::String::charToString (static_cast<juce::juce_wchar> (tag[i]));
    return s;
}

bool isFfbsPieceOf (Bytes piece, const uint8* tag)
{
    if (piece.size < 12 || ! piece.startsWith ("FFBS"))
        return false;
    // The tag stands right behind the m floats: for m = 2 it is at 20. The 24 + 4 * m bytes
    // required here also cover the length field at 20 + 4 * m that spliceFfbs reads.
    const uint64 m = juce::ByteOrder::littleEndianInt (piece.data + 8);
    return 24 + 4 * m <= piece.size && piece.holdsAt (12 + 4 * m, tag, 4);
}

// Rebuilds the piece with the file's values and the preset's name, keeping the other header
// fields. The number of values may change, since the count is written anew. Returns an empty block
// when the piece does not carry the file's tag or its name runs past the end.
juce::MemoryBlock spliceFfbs (Bytes piece, const Ffp& file, const juce::String& presetName)
{
    if (! isFfbsPieceOf (piece, file.tag))
        return {};

    // For m = 2 the floats fill 12 to 19, the tag is at 20, four kept bytes at 24, the name length
    // k at 28 and the name at 32, so the old tail starts at 32 + k.
    const uint64 m = juce::ByteOrder::littleEndianInt (piece.data + 8);
    const uint64 k = juce::ByteOrder::littleEndianInt (piece.data + 20 + 4 * m);
    const uint64 tailStart = 24 + 4 * m + k;
    if (tailStart > piece.size)
        return {};

    auto oldTail = piece.sub (tailStart, piece.size - tailStart);
    Bytes replacement;
    // Only when both tails hold a "CuSV" part is the old one cut off there and the file's whole
    // tail put in its place. Otherwise the old tail stays unchanged.
    if (file.tail.size >= 4 && file.tail.startsWith ("CuSV") && oldTail.size >= 4)
    {
        const auto at = oldTail.find ("CuSV");
        if (at >= 0)
        {
            oldTail = oldTail.sub (0, static_cast<uint64> (at));
            replacement = file.tail;
        }
    }

    // The length written below counts UTF-8 bytes, not characters, so the name is converted first.
    const auto name = presetName.toStdString();
    juce::MemoryBlock result;
    juce::MemoryOutputStream out (result, false);
    out.write ("FFBS", 4);
    append (out, piece.sub (4, 4));
    out.writeInt (static_cast<int> (file.values.size()));
    append (out, file.valueBytes);
    // These 8 bytes are the tag and the four bytes behind it. The old name length comes next and
    // is replaced.
    append (out, piece.sub (12 + 4 * m, 8));
    out.writeInt (static_cast<int> (name.size()));
    out.write (name.data(), name.size());
    append (out, oldTail);
    append (out, replacement);
    // The stream lets its block grow ahead of the data; flushing trims it to the written size
    // before it is returned.
    out.flush();
    return result;
}

bool olderOrder (const std::vector<juce::File>& bundles, const uint8* tag, uint32 version)
{
    // A tag that cannot be part of a file name cannot have a preset map.
    for (int i = 0; i < 4; ++i)
        if (tag[i] < 0x20 || tag[i] > 0x7E || tag[i] == '/')
            return false;

    // Tag "ABCD" with version 3 looks for "PresetMap_ABCD_3.ffpresetmap". The file's existence
    // alone decides; its content is not read.
    const auto name = "PresetMap_" + tagText (tag) + "_" + juce::String (version) + ".ffpresetmap";
    return std::any_of (bundles.begin(), bundles.end(), [&] (const juce::File& bundle) {
        return bundle != juce::File() && bundle.getChildFile ("Contents/Resources").getChildFile (name).exists();
    });
}

// Compares the values with the first piece under the key, which may be an "FFBS" piece or a
// parameter section. A missing piece or one in neither format answers false.
bool holdsValues (const std::vector<StateBlob>& pieces, const juce::String& key, const VendorPresets::FloatList& values)
{
    const auto* piece = firstWithKey (pieces, key);
    if (piece == nullptr)
        return false;

    const auto bytes = Bytes::of (piece->data);
    if (bytes.size >= 12 && bytes.startsWith ("FFBS"))
    {
        const uint64 m = juce::ByteOrder::littleEndianInt (bytes.data + 8);
        // The piece may hold more values than the list, and the surplus is ignored, but it may not
        // hold fewer.
        if (values.size() > m || 12 + 4 * m > bytes.size)
            return false;
        for (size_t i = 0; i < values.size(); ++i)
            if (! near (values[i], floatFromBits (juce::ByteOrder::littleEndianInt (bytes.data + 12 + 4 * i))))
                return false;
        return true;
    }

    AuParamPairs pairs;
    if (! parseAuParams (*piece, pairs))
        return false;
    // Here a parameter's id is its index in the list. Ids beyond the list are ignored, and a
    // listed value without a pair is not compared.
    for (auto& [id, value] : pairs)
        if (id < values.size() && ! near (values[id], value))
            return false;
    return true;
}

//==============================================================================
Bytes wavesListOf (Bytes text)
{
    const auto open = text.find (parametersOpen);
    if (open < 0)
        return {};
    const auto start = static_cast<uint64> (open) + std::strlen (parametersOpen);
    const auto close = text.find (parametersClose, start);
    if (close < 0)
        return {};
    return text.sub (start, static_cast<uint64> (close) - start);
}

// Accepts a piece only if its big-endian lengths and its parameter list agree with its real size.
// spliceWaves relies on this: it uses the results of find without testing them for -1.
bool isWavesPiece (Bytes piece)
{
    if (piece.size < 32 || ! piece.holdsAt (24, "XPst", 4))
        return false;
    const auto open = piece.find (parametersOpen);
    if (open < 0)
        return false;
    // The total at 0 counts from the piece's start and the inner length at 20 counts from 24. A
    // total of 200 thus allows an inner length of up to 176, and the closing tag must end within
    // that inner part.
    const uint64 total = juce::ByteOrder::bigEndianInt (piece.data);
    const uint64 inner = juce::ByteOrder::bigEndianInt (piece.data + 20);
    if (24 + inner > total || total > piece.size)
        return false;
    const auto close = piece.find (parametersClose, static_cast<uint64> (open) + std::strlen (parametersOpen));
    return close >= 0 && static_cast<uint64> (close) + std::strlen (parametersClose) <= 24 + inner;
}

// Returns the first piece that matches by its four-byte code at 12 or by its plugin name. Both
// tests run on one piece before the next is tried, so an earlier match by name wins over a later
// one by code.
const StateBlob* wavesBlob (const std::vector<StateBlob>& pieces, Bytes text)
{
    const auto codes = subComponentsOf (text);
    const auto pluginName = elementText (text, "PluginName");

    for (auto& piece : pieces)
    {
        const auto bytes = Bytes::of (piece.data);
        if (! isWavesPiece (bytes))
            continue;
        const auto code = bytes.sub (12, 4);
        if (std::any_of (codes.begin(), codes.end(), [&] (Bytes c) { return sameBytes (c, code); }))
            return &piece;
        // An empty name is excluded, or a file and a piece that both lack the element would count
        // as equal.
        if (pluginName.size > 0 && sameBytes (elementText (bytes.sub (24, bytes.size), "PluginName"), pluginName))
            return &piece;
    }
    return nullptr;
}

juce::MemoryBlock spliceWaves (Bytes piece, Bytes list)
{
    if (! isWavesPiece (piece))
        return {};
    const auto start = static_cast<uint64> (piece.find (parametersOpen)) + std::strlen (parametersOpen);
    const auto end = static_cast<uint64> (piece.find (parametersClose, start));

    // The stream lives in its own scope so that its destructor has trimmed the block before the
    // lengths in it are patched.
    juce::MemoryBlock result;
    {
        juce::MemoryOutputStream out (result, false);
        append (out, piece.sub (0, start));
        append (out, list);
        append (out, piece.sub (end, piece.size - end));
    }

    // The total and inner lengths follow the change of length, modulo 2^32.
    const auto delta = static_cast<uint32> (list.size - (end - start));
    auto* p = static_cast<uint8*> (result.getData());
    // A list 10 bytes shorter gives a delta of 2^32 - 10, and adding that to a total of 500 wraps
    // round to 490.
    putBe32 (p, juce::ByteOrder::bigEndianInt (p) + delta);
    putBe32 (p + 20, juce::ByteOrder::bigEndianInt (p + 20) + delta);
    return result;
}

//==============================================================================
Bytes textOf (Bytes file)
{
    // An empty file is returned at once because its data pointer may be null, which memchr must
    // not be given.
    if (file.size == 0)
        return file;
    const auto* zero = static_cast<const uint8*> (std::memchr (file.data, 0, static_cast<size_t> (file.size)));
    return zero == nullptr ? file : file.sub (0, static_cast<uint64> (zero - file.data));
}

// Looks for a bank whose chunk begins with the same text as the file, up to and including its
// first semicolon. The bank may start anywhere in a piece, so each byte position is tried.
BankMatch bankTextBlob (const std::vector<StateBlob>& pieces, Bytes text)
{
    const auto semicolon = text.find (";");
    // Also covers -1, when there is no semicolon, and refuses heads too short to identify
    // anything.
    if (semicolon < 4)
        return {};
    const auto h = static_cast<uint64> (semicolon);
    const auto head = text.sub (0, h + 1);

    for (auto& piece : pieces)
    {
        const auto bytes = Bytes::of (piece.data);
        // 160 header bytes plus the h + 1 bytes of the head must fit, hence h + 161.
        if (bytes.size < h + 161)
            continue;
        for (uint64 p = 0; p + h + 161 <= bytes.size; ++p)
        {
            if (! bytes.holdsAt (p, "CcnK", 4) || ! bytes.holdsAt (p + 8, "FBCh", 4)
                || ! bytes.holdsAt (p + 160, head.data, head.size))
                continue;
            const uint64 chunkSize = juce::ByteOrder::bigEndianInt (bytes.data + p + 156);
            const uint64 byteSize = juce::ByteOrder::bigEndianInt (bytes.data + p + 4);
            // The size at p + 4 counts from p + 8, so it exceeds the chunk size by the remaining
            // 152 header bytes: a chunk of 1000 must go with 1152. The chunk must also end inside
            // the piece.
            if (p + 160 + chunkSize <= bytes.size && chunkSize + 152 == byteSize)
                return { &piece, p };
        }
    }
    return {};
}

// Keeps everything up to the chunk size field, then writes the new size and the text; the result
// ends with that text.
juce::MemoryBlock spliceBank (Bytes piece, uint64 position, Bytes text)
{
    if (position > piece.size || piece.size - position < 160 || text.size > 0xFFFFFFFFu)
        return {};

    juce::MemoryBlock result;
    {
        juce::MemoryOutputStream out (result, false);
        append (out, piece.sub (0, position + 156));
        out.writeIntBigEndian (static_cast<int> (text.size));
        append (out, text);
    }
    auto* p = static_cast<uint8*> (result.getData());
    // With position 0 and a text of 1000 bytes the result has 1160 bytes and the field becomes
    // 1152, the relation that bankTextBlob checks.
    putBe32 (p + position + 4, static_cast<uint32> (result.getSize() - position - 8));
    return result;
}

//==============================================================================
Bytes regionOf (Bytes file)
{
    if (! (file.size >= 12 && file.startsWith ("RIFF") && file.holdsAt (8, "NIKS", 4)))
        return file;

    // The padding byte can carry `at` one past the end, so at <= file.size must be tested before
    // the subtraction.
    for (uint64 at = 12; at <= file.size && file.size - at >= 8;)
    {
        const uint64 length = juce::ByteOrder::littleEndianInt (file.data + at + 4);
        if (length > file.size - at - 8)
            return {};
        if (file.holdsAt (at, "PCHK", 4))
            return file.sub (at + 8, length);
        // RIFF chunks are padded to an even length: a length of 5 advances by 8 + 5 + 1 = 14.
        at += 8 + length + (length & 1);
    }
    return {};
}

// Uses the first four bytes of each piece as a signature and searches the payload for them. The
// first piece with an acceptable hit wins.
ChunkMatch findChunk (const std::vector<StateBlob>& pieces, Bytes payload)
{
    if (payload.size < 8)
        return {};

    for (auto& piece : pieces)
    {
        const auto bytes = Bytes::of (piece.data);
        if (bytes.size < 8)
            continue;
        const uint8* magic = bytes.data;
        // Four zero bytes are no usable signature, as a run of zeros in the payload would match
        // them.
        if (magic[0] == 0 && magic[1] == 0 && magic[2] == 0 && magic[3] == 0)
            continue;

        for (uint64 j = 0; j + 8 <= payload.size; ++j)
        {
            const auto found = payload.find (magic, 4, j);
            if (found < 0 || static_cast<uint64> (found) + 8 > payload.size)
                break;
            j = static_cast<uint64> (found);

            // A payload that starts with the signature is taken whole, with no length field in
            // front.
            if (j == 0)
                return { &piece, 0, payload.size };
            // There is no room for a four-byte length before the signature, so the search goes on.
            if (j < 4)
                continue;

            // The bytes before the signature are read as a length in both byte orders; a fitting
            // one is at least 8 and at most r, the bytes left. 00 00 01 00 with r = 300 is 65536
            // little-endian and 256 big-endian, so 256 is used. If both fit, one equal to r is
            // preferred, else the smaller. If neither fits, the hit is skipped.
            const uint64 r = payload.size - j;
            const uint64 e = juce::ByteOrder::littleEndianInt (payload.data + j - 4);
            const uint64 h = juce::ByteOrder::bigEndianInt (payload.data + j - 4);
            const bool eFits = e >= 8 && e <= r;
            const bool hFits = h >= 8 && h <= r;

            uint64 length = 0;
            if ((eFits && ! hFits) || e == r)
                length = e;
            else if (eFits && hFits)
                length = h == r ? h : std::min (e, h);
            else if (hFits)
                length = h;
            else
                continue;
            return { &piece, j, length };
        }
    }
    return {};
}

//==============================================================================
namespace
{
    // The piece an "ffp" file with the tag goes into: the tag's "FFBS" piece, else,
    // when the tag is the Audio Unit's subtype, its first parameter section.
    struct FfpPiece
    {
        const StateBlob* blob = nullptr;
        bool auParams = false;
    };

    FfpPiece ffpPieceFor (const juce::uint8* tag, const VendorPresets::Target& target)
    {
        for (auto& piece : target.blobs)
            if (isFfbsPieceOf (Bytes::of (piece.data), tag))
                return { &piece, false };

        // The tag has no terminating zero, so the length of 4 must be given explicitly.
        if (target.auSubtype.toStdString() == std::string (reinterpret_cast<const char*> (tag), 4))
        {
            AuParamPairs pairs;
            for (auto& piece : target.blobs)
                if (parseAuParams (piece, pairs))
                    return { &piece, true };
        }
        return {};
    }
}

// On success the result names the piece's key and owns its new bytes; on a mismatch it carries a
// failure text instead. Only an "ffp" file also fills in `values`.
NewPiece newPieceFor (Kind kind, Bytes file, const VendorPresets::Target& target, const juce::String& presetName)
{
    NewPiece result;

    if (kind == Kind::ffp)
    {
        Ffp ffp;
        if (! readFfp (file, ffp))
        {
            result.failure = text::notReadable;
            return result;
        }
        // This test comes before the piece is looked up, so an older preset gets its own message
        // even when no piece would match.
        if (olderOrder (target.bundles, ffp.tag, ffp.version))
        {
            result.failure = text::olderVersion;
            return result;
        }
        result.values = ffp.values;

        const auto piece = ffpPieceFor (ffp.tag, target);
        if (piece.blob == nullptr)
        {
            result.failure = text::anotherPlugin (tagText (ffp.tag));
            return result;
        }
        result.key = piece.blob->key;
        result.bytes = piece.auParams ? buildAuParams (*piece.blob, ffp.values)
                                      : spliceFfbs (Bytes::of (piece.blob->data), ffp, presetName);
        return result;
    }

    if (kind == Kind::xps)
    {
        const auto list = wavesListOf (file);
        const auto* piece = list.size > 0 ? wavesBlob (target.blobs, file) : nullptr;
        if (piece == nullptr)
        {
            result.failure = text::noSettings;
            return result;
        }
        result.key = piece->key;
        result.bytes = spliceWaves (Bytes::of (piece->data), list);
        return result;
    }

    // The bank text is tried first because it checks a full header and both sizes, while findChunk
    // needs only four equal bytes and a plausible length.
    const auto t = textOf (file);
    const auto bank = bankTextBlob (target.blobs, t);
    if (bank.blob != nullptr)
    {
        result.key = bank.blob->key;
        result.bytes = spliceBank (Bytes::of (bank.blob->data), bank.position, t);
        return result;
    }

    const auto chunk = findChunk (target.blobs, regionOf (file));
    if (chunk.blob == nullptr)
    {
        result.failure = text::noSettings;
        return result;
    }
    result.key = chunk.blob->key;
    // The position is relative to the region, not to the file, so the same region must be cut
    // again here.
    result.bytes = regionOf (file).sub (chunk.position, chunk.length).copy();
    return result;
}

// Repeats the matching steps of newPieceFor without building bytes, so a change to one needs the
// same change in the other. "ffp" files are matched by ffpHeaderFits.
bool fits (Kind kind, Bytes file, const VendorPresets::Target& target)
{
    if (kind == Kind::xps)
        return wavesListOf (file).size > 0 && wavesBlob (target.blobs, file) != nullptr;
    return bankTextBlob (target.blobs, textOf (file)).blob != nullptr
           || findChunk (target.blobs, regionOf (file)).blob != nullptr;
}

// Needs only the first 12 bytes of a file. The value count is not examined, so readFfp can still
// refuse a file that passes here.
bool ffpHeaderFits (Bytes header, const VendorPresets::Target& target)
{
    if (header.size < 12)
        return false;
    const auto* tag = header.data;
    if (olderOrder (target.bundles, tag, juce::ByteOrder::littleEndianInt (header.data + 4)))
        return false;
    return ffpPieceFor (tag, target).blob != nullptr;
}
}
