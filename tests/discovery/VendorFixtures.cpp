/*
 * Builds byte images of preset files and plug-in state pieces for tests to feed in or compare
 * against. Small encoders turn numbers, floats and text into blocks, join concatenates them, and
 * the format builders nest the results, taking their counts and length fields from the data passed
 * in. Two readers at the end decode one value at a byte offset. Nothing is shared between calls,
 * so the functions can be used in whatever order a test needs.
 */
#include "tests/discovery/VendorFixtures.h"

#include <cstring>

namespace dorvel::testing::fixtures
{
// Stops at the first zero byte and leaves the terminator out, so binary data with zeros needs the
// MemoryBlock constructor with a length.
juce::MemoryBlock bytes (const char* text) { return juce::MemoryBlock (text, std::strlen (text)); }

juce::MemoryBlock join (std::initializer_list<juce::MemoryBlock> parts)
{
    juce::MemoryBlock out;
    for (auto& p : parts)
        out.append (p.getData(), p.getSize());
    return out;
}

juce::MemoryBlock le32 (juce::uint32 v)
{
    // Shifting picks the bytes by value, so the result does not depend on the machine's byte
    // order: 7 gives 07 00 00 00 here and 00 00 00 07 in be32.
    const juce::uint8 b[4] = { juce::uint8 (v), juce::uint8 (v >> 8), juce::uint8 (v >> 16), juce::uint8 (v >> 24) };
    return juce::MemoryBlock (b, 4);
}

juce::MemoryBlock be32 (juce::uint32 v)
{
    const juce::uint8 b[4] = { juce::uint8 (v >> 24), juce::uint8 (v >> 16), juce::uint8 (v >> 8), juce::uint8 (v) };
    return juce::MemoryBlock (b, 4);
}

static juce::uint32 bitsOf (float f)
{
    juce::uint32 u;
    // Copies the bit pattern; a cast would convert the number, and reading through a pointer of
    // another type is undefined.
    std::memcpy (&u, &f, 4);
    return u;
}

juce::MemoryBlock leFloats (const std::vector<float>& values)
{
    juce::MemoryBlock out;
    for (auto v : values)
        out.append (le32 (bitsOf (v)).getData(), 4);
    return out;
}

// The tag must have at least 4 characters. The values start at byte 12, after tag, version and
// count.
juce::MemoryBlock ffp (const char* tag, juce::uint32 version, const std::vector<float>& values, const juce::MemoryBlock& tail)
{
    return join ({ juce::MemoryBlock (tag, 4), le32 (version), le32 ((juce::uint32) values.size()), leFloats (values), tail });
}

juce::MemoryBlock ffbs (const char* tag, const std::vector<float>& values, const juce::String& name,
                        const juce::MemoryBlock& tail, juce::uint32 header, juce::uint32 kept)
{
    // The length field counts UTF-8 bytes, not characters. The piece takes 24 + 4 per value + name
    // bytes before the tail: two values and "Old" give 35.
    const auto utf8 = name.toStdString();
    return join ({ bytes ("FFBS"), le32 (header), le32 ((juce::uint32) values.size()), leFloats (values),
                   juce::MemoryBlock (tag, 4), le32 (kept), le32 ((juce::uint32) utf8.size()),
                   juce::MemoryBlock (utf8.data(), utf8.size()), tail });
}

juce::MemoryBlock auSection (const std::vector<std::pair<juce::uint32, float>>& pairs)
{
    auto out = join ({ be32 (0), be32 (0), be32 ((juce::uint32) pairs.size()) });
    // join builds a new block before the assignment, so the old content can be one of its own
    // parts. The section grows by 8 bytes per pair after its 12-byte head.
    for (auto& [id, value] : pairs)
        out = join ({ out, be32 (id), be32 (bitsOf (value)) });
    return out;
}

juce::MemoryBlock ownPiece (const char* magic, const juce::String& payload)
{
    return join ({ juce::MemoryBlock (magic, 4), le32 (2), bytes (payload.toRawUTF8()) });
}

juce::MemoryBlock fxpProgram (const juce::MemoryBlock& chunk, const char* fxId)
{
    // The rest of the array is zero-filled, which gives the fixed 28-byte name field.
    char name[28] = "Program";
    auto body = join ({ bytes ("FPCh"), be32 (1), juce::MemoryBlock (fxId, 4), be32 (1), be32 (1),
                        juce::MemoryBlock (name, 28), be32 ((juce::uint32) chunk.getSize()), chunk });
    // The size field counts what follows it: 52 bytes of header plus the chunk.
    return join ({ bytes ("CcnK"), be32 ((juce::uint32) body.getSize()), body });
}

juce::MemoryBlock fxbBank (const juce::MemoryBlock& chunk, const char* fxId)
{
    juce::MemoryBlock future (128);
    future.fillWith (0);
    auto body = join ({ bytes ("FBCh"), be32 (2), juce::MemoryBlock (fxId, 4), be32 (1), be32 (1), future,
                        be32 ((juce::uint32) chunk.getSize()), chunk });
    return join ({ bytes ("CcnK"), be32 ((juce::uint32) body.getSize()), body });
}

static juce::MemoryBlock riffChunk (const char* id, const juce::MemoryBlock& data)
{
    auto out = join ({ juce::MemoryBlock (id, 4), le32 ((juce::uint32) data.getSize()), data });
    // RIFF chunks start at even offsets. The pad byte is not counted in the size field: "odd" is
    // stored with size 3 but takes 12 bytes with its header.
    if (data.getSize() % 2 == 1)
        out.append ("\0", 1);
    return out;
}

juce::MemoryBlock nks (const juce::MemoryBlock& pchkData, const char* form)
{
    auto chunks = join ({ riffChunk ("NISI", bytes ("summary info")), riffChunk ("PLID", bytes ("odd")),
                          riffChunk ("PCHK", pchkData) });
    // The RIFF size also covers the 4-byte form that stands before the chunks.
    return join ({ bytes ("RIFF"), le32 ((juce::uint32) chunks.getSize() + 4), juce::MemoryBlock (form, 4), chunks });
}

juce::MemoryBlock wavesPiece (const char* code, const juce::String& pluginName, const juce::String& parameters,
                              const juce::String& after)
{
    const auto text = "XPst<Preset><PresetData><Parameters Type=\"RealWorld\">" + parameters
                      + "</Parameters></PresetData><PluginName>" + pluginName + "</PluginName></Preset>";
    const auto inner = bytes (text.toRawUTF8());
    const auto tail = bytes (after.toRawUTF8());
    // The 24 bytes are the fields before the text, this total included. The inner length written
    // later leaves out both them and the tail.
    const auto total = (juce::uint32) (24 + inner.getSize() + tail.getSize());
    return join ({ be32 (total), bytes ("HDR1HDR2"), juce::MemoryBlock (code, 4), bytes ("VER1"),
                   be32 ((juce::uint32) inner.getSize()), inner, tail });
}

juce::String xps (const juce::String& subComp, const juce::String& pluginSubComp, const juce::String& pluginName,
                  const juce::String& parameters)
{
    juce::String s = "<PresetChunkXMLTree version=\"3\"><Preset Name=\"Warm\"";
    if (subComp.isNotEmpty())
        s << " SubComp=\"" << subComp << "\"";
    s << "><PresetHeader>";
    // The spaces around the name make a reader trim it before comparing.
    if (pluginName.isNotEmpty())
        s << "<PluginName> " << pluginName << " </PluginName>";
    if (pluginSubComp.isNotEmpty())
        s << "<PluginSubComp>" << pluginSubComp << "</PluginSubComp>";
    s << "</PresetHeader><PresetData Setup=\"SETUP_A\">";
    if (parameters.isNotEmpty())
        s << "<Parameters Type=\"RealWorld\">" << parameters << "</Parameters>";
    s << "</PresetData></Preset></PresetChunkXMLTree>\n";
    return s;
}

juce::uint32 readBe32 (const juce::MemoryBlock& block, size_t at)
{
    auto* p = static_cast<const juce::uint8*> (block.getData()) + at;
    // Widening before the shift keeps a high first byte out of the sign bit of int. The caller
    // must keep at + 4 within the block.
    return (juce::uint32 (p[0]) << 24) | (juce::uint32 (p[1]) << 16) | (juce::uint32 (p[2]) << 8) | juce::uint32 (p[3]);
}

float readLeFloat (const juce::MemoryBlock& block, size_t at)
{
    auto* p = static_cast<const juce::uint8*> (block.getData()) + at;
    const juce::uint32 u = juce::uint32 (p[0]) | (juce::uint32 (p[1]) << 8) | (juce::uint32 (p[2]) << 16) | (juce::uint32 (p[3]) << 24);
    float f;
    std::memcpy (&f, &u, 4);
    return f;
}
}
