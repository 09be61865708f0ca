#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace dorvel
{
// The framework's strings assume valid UTF-8: a cut or invalid sequence makes its
// text functions (the JSON and XML parsers among them) read past the end of the
// string. Bytes of unknown origin (project states from the host, rack preset
// files, crash records, preset files and plug-in states) go through here first.

// The bytes as text up to the first zero byte, a leading UTF-8 byte-order mark
// dropped: valid UTF-8 sequences as they are, every other byte read as the
// Latin-1 character of its value. The result is always well-formed UTF-8.
juce::String textFromUntrustedBytes (const void* data, size_t size);

// The strict UTF-8 sequence that starts `at` bytes into the data: its length (1 to
// 4) with its code point in `codePoint`, or 0 when the bytes there are no complete,
// shortest-form sequence of a scalar value (a stray continuation byte, a lead byte
// no UTF-8 has, a cut sequence, an overlong form, a surrogate, a value beyond
// U+10FFFF). A zero byte is a sequence of length 1. `at` must be below `size`.
int utf8SequenceAt (const void* data, size_t size, size_t at, juce::uint32& codePoint) noexcept;

// The framework's XML parser reads past the end of its text, recurses without
// limit or loops for ever on some malformed documents. Whether a text is
// well-formed XML of a plain subset that it reads safely: at most an XML
// declaration and a document type without an internal subset in front, comments,
// elements nested at most `maxDepth` deep with quoted attributes, text, CDATA
// sections, and character or entity references ended by ";". No processing
// instructions and no entity declarations.
bool isPlainXml (const juce::String& text, int maxDepth);

constexpr int maxXmlDepth = 256;

// juce::AudioProcessor::getXmlFromBinary for bytes of unknown origin: the same
// layout ("VC2!", a little-endian length, UTF-8 text), read through
// textFromUntrustedBytes and refused unless isPlainXml.
std::unique_ptr<juce::XmlElement> xmlFromUntrustedBinary (const void* data, size_t size);

// Whether the trimmed text is one decimal number as JSON and preset files write
// them: an optional sign, digits with at most one point (a digit on either side),
// and an optional exponent with digits. "", ".", "-", "e", "1-2", "nan", "inf"
// and blanks inside are not.
bool isDecimalNumberText (const juce::String& text);

// The value of a text that isDecimalNumberText accepted, as the framework reads
// it, without its integer overflow on long exponents (infinity or zero then).
double decimalNumberValue (const juce::String& text);
}
