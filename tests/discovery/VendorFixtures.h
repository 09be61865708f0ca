#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace dorvel::testing::fixtures
{
// Byte fixtures of the vendor preset files and of the state pieces they are
// spliced into, written from their layouts.

juce::MemoryBlock bytes (const char* text);
juce::MemoryBlock join (std::initializer_list<juce::MemoryBlock> parts);
juce::MemoryBlock le32 (juce::uint32 v);
juce::MemoryBlock be32 (juce::uint32 v);
juce::MemoryBlock leFloats (const std::vector<float>& values);

// "ffp": tag, version, count, values (little-endian), tail.
juce::MemoryBlock ffp (const char* tag, juce::uint32 version, const std::vector<float>& values,
                       const juce::MemoryBlock& tail = {});

// "FFBS" piece: header value, count, values, tag, a kept value, name length, name, tail.
juce::MemoryBlock ffbs (const char* tag, const std::vector<float>& values, const juce::String& name,
                        const juce::MemoryBlock& tail = {}, juce::uint32 header = 0x11223344,
                        juce::uint32 kept = 0x55667788);

// Audio Unit parameter section: scope 0, element 0, count, (id, value) pairs, big-endian.
juce::MemoryBlock auSection (const std::vector<std::pair<juce::uint32, float>>& pairs);

// A plug-in's own state piece: its magic, a version and the payload.
juce::MemoryBlock ownPiece (const char* magic, const juce::String& payload);

// VST 2 program file ("FPCh") and bank file ("FBCh", 160-byte header) around an opaque chunk.
juce::MemoryBlock fxpProgram (const juce::MemoryBlock& chunk, const char* fxId = "TOYf");
juce::MemoryBlock fxbBank (const juce::MemoryBlock& chunk, const char* fxId = "TOYf");

// NKS file: RIFF form "NIKS" with a few chunks, the "PCHK" data last.
juce::MemoryBlock nks (const juce::MemoryBlock& pchkData, const char* form = "NIKS");

// A Waves piece: total length, sub-component code, inner length, then "XPst" text
// holding the parameter list and the plug-in's name, then `after`.
juce::MemoryBlock wavesPiece (const char* code, const juce::String& pluginName, const juce::String& parameters,
                              const juce::String& after = "TAIL");

// An "xps" text.
juce::String xps (const juce::String& subComp, const juce::String& pluginSubComp, const juce::String& pluginName,
                  const juce::String& parameters);

juce::uint32 readBe32 (const juce::MemoryBlock& block, size_t at);
float readLeFloat (const juce::MemoryBlock& block, size_t at);
}
