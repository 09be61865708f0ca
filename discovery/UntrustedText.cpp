/*
 * Turns bytes of unknown origin into valid UTF-8 text and checks that text before the framework's
 * XML parser sees it. xmlFromUntrustedBinary runs the whole chain: header, cleaned text, nesting
 * depth, document shape, then parsing, so it reaches the parser only when each earlier step has
 * passed. The checks share no state and can also be called singly.
 */
#include "discovery/UntrustedText.h"

#include <cstring>
#include <string>

namespace dorvel
{
juce::String textFromUntrustedBytes (const void* data, size_t size)
{
    if (data == nullptr || size == 0)
        return {};

    const auto* b = static_cast<const juce::uint8*> (data);
    std::string out;
    out.reserve (size);

    // Writes a value from 0x80 to 0xFF as two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 |
    // 0x29 = 0xA9.
    auto latin1 = [&out] (juce::uint8 c) {
        out += static_cast<char> (0xC0 | (c >> 6));
        out += static_cast<char> (0x80 | (c & 0x3F));
    };

    for (size_t i = 0; i < size;)
    {
        const auto c = b[i];
        if (c == 0)
            break;
        if (c < 0x80)
        {
            out += static_cast<char> (c);
            ++i;
            continue;
        }

        size_t extra = 0;
        // `minimum` is the smallest code point that needs this many bytes. It refuses overlong
        // forms such as C0 80, which decodes to 0 and so stays below 0x80.
        juce::uint32 cp = 0, minimum = 0;
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; minimum = 0x80; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; minimum = 0x800; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; minimum = 0x10000; }

        // All continuation bytes must lie inside the input, or b[i + k] below would read past it.
        // A byte that matches no lead pattern leaves extra at 0 and is invalid.
        bool valid = extra > 0 && size - i > extra;
        for (size_t k = 1; valid && k <= extra; ++k)
        {
            const auto next = b[i + k];
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        valid = valid && cp >= minimum && cp <= 0x10FFFF && ! (cp >= 0xD800 && cp <= 0xDFFF);

        if (valid)
        {
            out.append (reinterpret_cast<const char*> (b + i), extra + 1);
            i += extra + 1;
        }
        else
        {
            // Only this one byte is consumed, so the bytes after it are examined again as possible
            // starts of valid sequences.
            latin1 (c);
            ++i;
        }
    }
    return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
}

bool xmlNestsWithin (const juce::String& text, int maxDepth)
{
    const auto utf8 = text.toStdString();
    const auto n = utf8.size();
    int depth = 0;

    // An unclosed construct yields n, which ends the scan.
    auto skipPast = [&] (size_t from, const char* end) {
        const auto at = utf8.find (end, from);
        return at == std::string::npos ? n : at + std::strlen (end);
    };

    for (size_t i = 0; i < n;)
    {
        if (utf8[i] != '<')
        {
            ++i;
            continue;
        }
        // Comments and CDATA sections must be tested before the plain "<!", which would stop at
        // the first '>' inside them.
        if (utf8.compare (i, 4, "<!--") == 0)
            i = skipPast (i + 4, "-->");
        else if (utf8.compare (i, 9, "<![CDATA[") == 0)
            i = skipPast (i + 9, "]]>");
        else if (utf8.compare (i, 2, "<?") == 0)
            i = skipPast (i + 2, "?>");
        else if (utf8.compare (i, 2, "<!") == 0)
            i = skipPast (i + 2, ">");
        else if (utf8.compare (i, 2, "</") == 0)
        {
            --depth;
            i = skipPast (i + 2, ">");
        }
        else
        {
            // A start tag: to its '>' outside quotes; "/>" closes it at once.
            char quote = 0;
            size_t j = i + 1;
            for (; j < n; ++j)
            {
                if (quote != 0)
                {
                    if (utf8[j] == quote)
                        quote = 0;
                }
                else if (utf8[j] == '"' || utf8[j] == '\'')
                    quote = utf8[j];
                else if (utf8[j] == '>')
                    break;
            }
            // An unterminated tag counts as opened. With maxDepth 1, "<a><b/></a>" passes, while
            // "<a><b></b></a>" reaches depth 2 and fails.
            if (j >= n || utf8[j - 1] != '/')
                if (++depth > maxDepth)
                    return false;
            i = j + 1;
        }
    }
    return true;
}

bool hasFrameworkDocumentShape (const juce::String& text)
{
    // Document types may declare entities that the framework expands without end.
    if (text.containsIgnoreCase ("<!DOCTYPE") || text.containsIgnoreCase ("<!ENTITY"))
        return false;

    // A processing instruction followed by text inside an element makes the
    // framework's parser loop for ever; only the declaration in front is allowed.
    const auto firstInstruction = text.indexOf ("<?");
    if (firstInstruction < 0)
        return true;
    const auto declarationEnd = text.indexOf (firstInstruction, "?>");
    if (text.substring (0, firstInstruction).trim().isNotEmpty() || declarationEnd < 0)
        return false;
    return text.indexOf (declarationEnd, "<?") < 0;
}

std::unique_ptr<juce::XmlElement> xmlFromUntrustedBinary (const void* data, size_t size)
{
    constexpr juce::uint32 magic = 0x21324356; // "VC2!", as juce::AudioProcessor::copyXmlToBinary writes it
    if (data == nullptr || size <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto length = static_cast<size_t> (juce::ByteOrder::littleEndianInt (static_cast<const char*> (data) + 4));
    if (length == 0)
        return {};

    // The stored length is clamped to the bytes present: a 20-byte block that claims 500 yields 12
    // bytes of text.
    const auto text = textFromUntrustedBytes (static_cast<const char*> (data) + 8, std::min (size - 8, length));
    if (! xmlNestsWithin (text, maxXmlDepth) || ! hasFrameworkDocumentShape (text))
        return {};
    return juce::parseXML (text);
}
}
