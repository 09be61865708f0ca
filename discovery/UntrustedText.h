#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace dorvel
{
// The framework's strings assume valid UTF-8: a cut or invalid sequence makes its
// text functions (the XML parser among them) read past the end of the string.
// Text from preset files and plug-in states goes through here first.

// The bytes as text up to the first zero byte: valid UTF-8 sequences as they are,
// every other byte read as the Latin-1 character of its value.
juce::String textFromUntrustedBytes (const void* data, size_t size);

// Whether an XML text nests its elements at most `maxDepth` deep. The framework's
// parser recurses once per level, so a deeper document could exhaust the stack.
bool xmlNestsWithin (const juce::String& text, int maxDepth);

constexpr int maxXmlDepth = 256;

// Whether an XML text has the shape of a document the framework writes (at most an
// XML declaration in front, no processing instructions after it, no document type).
// The framework's parser loops for ever on a processing instruction followed by text
// inside an element, and expands entity declarations without limit.
bool hasFrameworkDocumentShape (const juce::String& text);

// juce::AudioProcessor::getXmlFromBinary for bytes of unknown origin: the same
// layout ("VC2!", a little-endian length, UTF-8 text), read through
// textFromUntrustedBytes and refused when it nests deeper than maxXmlDepth or has
// another shape than the framework's own documents.
std::unique_ptr<juce::XmlElement> xmlFromUntrustedBinary (const void* data, size_t size);
}
