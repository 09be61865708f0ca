#pragma once

#include "discovery/VendorPresets.h"

namespace dorvel::vendorbytes
{
// The byte layouts of the vendor preset files and of the state pieces they are
// spliced into, as pure functions over bytes. VendorPresets uses them; tests and
// the fuzz targets call them directly. Every function takes untrusted bytes.

// A view of bytes owned elsewhere.
struct Bytes
{
    const juce::uint8* data = nullptr;
    juce::uint64 size = 0;

    static Bytes of (const juce::MemoryBlock& block) noexcept
    {
        return { static_cast<const juce::uint8*> (block.getData()), static_cast<juce::uint64> (block.getSize()) };
    }
    static Bytes of (const void* data, size_t size) noexcept
    {
        return { static_cast<const juce::uint8*> (data), static_cast<juce::uint64> (size) };
    }

    // The bytes from `start` for at most `length`, clipped to the view.
    Bytes sub (juce::uint64 start, juce::uint64 length) const noexcept;
    bool startsWith (const char* text) const noexcept;
    bool holdsAt (juce::uint64 position, const void* needle, juce::uint64 length) const noexcept;
    // The first position at or after `from` where the needle starts, or -1.
    juce::int64 find (const void* needle, juce::uint64 length, juce::uint64 from = 0) const noexcept;
    juce::int64 find (const char* text, juce::uint64 from = 0) const noexcept;
    juce::MemoryBlock copy() const;
};

// The first piece with the key, or null.
const StateBlob* firstWithKey (const std::vector<StateBlob>& pieces, const juce::String& key);

enum class Kind { ffp, xps, other };
Kind kindOf (const juce::File& file);

//------------------------------------------------------------------------------
// "ffp": a four-character tag, a version, n float values (little-endian) and a tail.
struct Ffp
{
    juce::uint8 tag[4] {};
    juce::uint32 version = 0;
    VendorPresets::FloatList values;
    Bytes valueBytes;
    Bytes tail;
};

// True for a file the loader reads: at least 12 bytes, a printable tag, n not 0,
// and the n values within the file.
bool readFfp (Bytes file, Ffp& out);

// The tag as text (for messages and file names).
juce::String tagText (const juce::uint8* tag);

// Whether the piece is the "FFBS" piece of the tag.
bool isFfbsPieceOf (Bytes piece, const juce::uint8* tag);

// The "FFBS" piece with the file's values, the preset's name and, when the file's
// tail starts with "CuSV", that part of the old tail replaced. Empty when the old
// piece's name runs past its end.
juce::MemoryBlock spliceFfbs (Bytes piece, const Ffp& file, const juce::String& presetName);

// Whether a preset map (the mark of presets saved by an older version, whose values
// cannot be mapped) for the tag and version lies in a bundle's Contents/Resources.
bool olderOrder (const std::vector<juce::File>& bundles, const juce::uint8* tag, juce::uint32 version);

// Whether the first piece with the key holds the values (an "FFBS" piece, else an
// Audio Unit parameter section indexed by parameter id), within 0.001 %.
bool holdsValues (const std::vector<StateBlob>& pieces, const juce::String& key, const VendorPresets::FloatList& values);

//------------------------------------------------------------------------------
// "xps" text and the Waves pieces its parameter list is spliced into.
Bytes wavesListOf (Bytes text);
bool isWavesPiece (Bytes piece);
const StateBlob* wavesBlob (const std::vector<StateBlob>& pieces, Bytes text);
juce::MemoryBlock spliceWaves (Bytes piece, Bytes list);

//------------------------------------------------------------------------------
// A VST 2 bank with an opaque chunk inside a piece, matched by the text preset's
// first ";"-terminated part.
struct BankMatch
{
    const StateBlob* blob = nullptr;
    juce::uint64 position = 0;
};

// The bytes of a file up to its first zero byte.
Bytes textOf (Bytes file);
BankMatch bankTextBlob (const std::vector<StateBlob>& pieces, Bytes text);
juce::MemoryBlock spliceBank (Bytes piece, juce::uint64 position, Bytes text);

//------------------------------------------------------------------------------
// The payload of a file: the data of the first "PCHK" chunk of a RIFF "NIKS" file
// (empty when there is none or a chunk runs past the end), else the whole file.
Bytes regionOf (Bytes file);

struct ChunkMatch
{
    const StateBlob* blob = nullptr;
    juce::uint64 position = 0;
    juce::uint64 length = 0;
};

// Where one of the plug-in's pieces lies inside a payload, found by the piece's
// first four bytes and the length stored in front of it.
ChunkMatch findChunk (const std::vector<StateBlob>& pieces, Bytes payload);

//------------------------------------------------------------------------------
// The new piece a file of a kind makes for the target, or the failure text.
struct NewPiece
{
    juce::String failure;
    juce::String key;
    juce::MemoryBlock bytes;
    VendorPresets::FloatList values; // "ffp": the values the state must hold afterwards
};

NewPiece newPieceFor (Kind kind, Bytes file, const VendorPresets::Target& target, const juce::String& presetName);

// Whether a file other than "ffp" fits the target (the listing's test).
bool fits (Kind kind, Bytes file, const VendorPresets::Target& target);

// Whether the first 12 bytes of an "ffp" file fit the target (the listing's test).
bool ffpHeaderFits (Bytes header, const VendorPresets::Target& target);

// The texts of a load.
namespace text
{
    extern const char* const cannotRead;
    extern const char* const notReadable;
    extern const char* const olderVersion;
    extern const char* const noSettings;
    extern const char* const cannotWrite;
    extern const char* const valuesNotTaken;
    juce::String anotherPlugin (const juce::String& tag);
    juce::String changedNothing (const juce::String& fileName);
}
}
