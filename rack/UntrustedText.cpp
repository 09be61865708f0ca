/*
 * Turns bytes of unknown origin into well-formed text and decides whether that text may go on to
 * the framework's XML and number readers. The UTF-8 decoder is the base: the byte reader copies
 * the sequences it accepts and rewrites the other bytes as Latin-1. Plug-in state takes the whole
 * path, from the header check through the byte reader and the XML checker to the parser. The
 * checker is a recursive descent over one shared position and builds no tree. Number texts have a
 * check of their own, which must accept a text before its value is read.
 */
#include "rack/UntrustedText.h"

#include <cstring>
#include <string>

namespace dorvel
{
int utf8SequenceAt (const void* data, size_t size, size_t at, juce::uint32& codePoint) noexcept
{
    const auto* b = static_cast<const juce::uint8*> (data) + at;
    const auto room = size - at;
    const auto c = b[0];
    if (c < 0x80)
    {
        codePoint = c;
        return 1;
    }

    size_t extra = 0;
    juce::uint32 cp = 0, minimum = 0;
    // The lead byte gives the number of continuation bytes, its own payload bits and the smallest
    // code point that needs this length. E2 82 AC starts with cp = 2 and extra = 2; the loop makes
    // it 0x82 and then 0x20AC, which is above the minimum of 0x800.
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; minimum = 0x80; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; minimum = 0x800; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; minimum = 0x10000; }
    else return 0;

    // room counts the lead byte too, so a sequence with 2 continuation bytes needs a room of at
    // least 3.
    if (room <= extra)
        return 0;
    for (size_t k = 1; k <= extra; ++k)
    {
        if ((b[k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b[k] & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum of 0x80, and is refused as overlong; F4 90 80 80
    // decodes to 0x110000 and is refused as too large.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    codePoint = cp;
    return (int) extra + 1;
}

juce::String textFromUntrustedBytes (const void* data, size_t size)
{
    if (data == nullptr || size == 0)
        return {};

    const auto* b = static_cast<const juce::uint8*> (data);
    size_t i = 0;
    if (size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        i = 3;

    std::string out;
    out.reserve (size - i);

    // Writes one byte as a two-byte UTF-8 sequence: E9 becomes C3 A9. It needs a byte of 0x80 or
    // more, since a smaller one would come out overlong.
    auto latin1 = [&out] (juce::uint8 c) {
        out += static_cast<char> (0xC0 | (c >> 6));
        out += static_cast<char> (0x80 | (c & 0x3F));
    };

    while (i < size)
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

        juce::uint32 cp = 0;
        if (const auto length = (size_t) utf8SequenceAt (b, size, i, cp); length > 0)
        {
            out.append (reinterpret_cast<const char*> (b + i), length);
            i += length;
        }
        else
        {
            // Consumes one byte, not the whole failed sequence, so the bytes after it are tried
            // afresh: in E9 41 the 41 is still read as "A".
            latin1 (c);
            ++i;
        }
    }
    return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
}

namespace
{
    // A checker of well-formed XML in a plain subset: an optional declaration in
    // front, an optional document type without an internal subset, comments,
    // elements with quoted attributes, text, CDATA sections and well-formed
    // character and entity references; nothing else.
    class PlainXml
    {
    public:
        // Holds a reference to the text, which must outlive the checker.
        PlainXml (const std::string& t, int depth) : s (t), n (t.size()), maxDepth (depth) {}

        bool check()
        {
            if (s.compare (0, 3, "\xEF\xBB\xBF") == 0)
                i = 3;
            skipSpace();
            if (s.compare (i, 5, "<?xml") == 0)
            {
                const auto end = s.find ("?>", i);
                if (end == std::string::npos)
                    return false;
                i = end + 2;
            }
            // The root counts as depth 1. After it, white space and comments may follow, and any
            // other remainder leaves i short of n and fails the check.
            return misc (true) && element (1) && misc (false) && i == n;
        }

    private:
        const std::string& s;
        const size_t n;
        const int maxDepth;
        // The next byte to read. It never passes n, which the compare and find calls rely on, as
        // compare throws for a start beyond the end.
        size_t i = 0;

        static bool isSpace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

        static bool isNameChar (char c)
        {
            const auto u = static_cast<unsigned char> (c);
            // Bytes from 0x80 up count as name characters, so a name with multi-byte UTF-8
            // characters can be scanned byte by byte.
            return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
                   || c == '_' || c == ':' || c == '-' || c == '.';
        }

        static bool isDigit (char c, bool hex)
        {
            const auto u = static_cast<unsigned char> (c);
            return (u >= '0' && u <= '9') || (hex && ((u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')));
        }

        // Near the end of the text compare sees fewer characters than asked for and reports a
        // difference, so no length check is needed here.
        bool at (const char* text) const { return s.compare (i, std::strlen (text), text) == 0; }

        void skipSpace()
        {
            while (i < n && isSpace (s[i]))
                ++i;
        }

        bool skipPast (const char* end)
        {
            const auto found = s.find (end, i);
            if (found == std::string::npos)
                return false;
            i = found + std::strlen (end);
            return true;
        }

        // White space and comments, and before the root one document type.
        bool misc (bool allowDocumentType)
        {
            for (;;)
            {
                skipSpace();
                if (at ("<!--"))
                {
                    i += 4;
                    if (! skipPast ("-->"))
                        return false;
                }
                else if (allowDocumentType && at ("<!DOCTYPE"))
                {
                    const auto end = s.find ('>', i);
                    // A "[" before the first ">" opens an internal subset. When there is none,
                    // find answers npos, which is larger than any position, and the document type
                    // passes.
                    if (end == std::string::npos || s.find ('[', i) < end)
                        return false;
                    i = end + 1;
                    // A second document type then ends this loop and is refused by element(),
                    // because "!" cannot start a name.
                    allowDocumentType = false;
                }
                else
                    return true;
            }
        }

        bool name (std::string* out = nullptr)
        {
            const auto start = i;
            while (i < n && isNameChar (s[i]))
                ++i;
            // Filled even when no name was found; the return value tells whether it can be used.
            if (out != nullptr)
                out->assign (s, start, i - start);
            return i > start;
        }

        // At '&': a named entity or a character reference of 1 to 8 digits, ended by ';'.
        bool reference()
        {
            ++i;
            if (i < n && s[i] == '#')
            {
                ++i;
                const bool hex = i < n && (s[i] == 'x' || s[i] == 'X');
                if (hex)
                    ++i;
                const auto start = i;
                // Lets a ninth digit through on purpose, so that the length test below can tell 9
                // digits from 8. The cap also stops a long run of digits early.
                while (i < n && i - start <= 8 && isDigit (s[i], hex))
                    ++i;
                if (i == start || i - start > 8)
                    return false;
            }
            else if (! name())
                return false;
            if (i >= n || s[i] != ';')
                return false;
            ++i;
            return true;
        }

        bool attributes (bool& empty)
        {
            for (;;)
            {
                const auto before = i;
                skipSpace();
                if (at ("/>"))
                {
                    i += 2;
                    empty = true;
                    return true;
                }
                if (i < n && s[i] == '>')
                {
                    ++i;
                    empty = false;
                    return true;
                }
                // If skipSpace did not move, two attributes touch, as in a="1"b="2", and the tag
                // is refused.
                if (i == before || ! name())
                    return false;
                skipSpace();
                if (i >= n || s[i] != '=')
                    return false;
                ++i;
                skipSpace();
                if (i >= n || (s[i] != '"' && s[i] != '\''))
                    return false;
                const char quote = s[i++];
                while (i < n && s[i] != quote)
                {
                    if (s[i] == '<')
                        return false;
                    // A reference is consumed up to its ";" in one go; other characters advance
                    // singly until the opening quote character returns.
                    if (s[i] != '&')
                        ++i;
                    else if (! reference())
                        return false;
                }
                // The text ended inside the value, so there is no closing quote to step over.
                if (i >= n)
                    return false;
                ++i;
            }
        }

        bool element (int depth)
        {
            // Bounds the recursion: with a maxDepth of 256, the 257th nested element is refused
            // before its name is read.
            if (depth > maxDepth || i >= n || s[i] != '<')
                return false;
            ++i;
            std::string tag;
            bool empty = false;
            if (! name (&tag) || ! attributes (empty))
                return false;
            if (empty)
                return true;

            // Content up to the matching end tag.
            while (i < n)
            {
                // Comments, CDATA sections and end tags are tested before a child element. A
                // processing instruction or another "<!" form falls through to element(), which
                // finds no name and refuses it.
                if (s[i] == '&')
                {
                    if (! reference())
                        return false;
                }
                else if (s[i] != '<')
                    ++i;
                else if (at ("<!--"))
                {
                    i += 4;
                    if (! skipPast ("-->"))
                        return false;
                }
                else if (at ("<![CDATA["))
                {
                    i += 9;
                    if (! skipPast ("]]>"))
                        return false;
                }
                else if (at ("</"))
                {
                    i += 2;
                    std::string closing;
                    // The name has to equal the start tag's byte for byte, so <a></A> is refused.
                    if (! name (&closing) || closing != tag)
                        return false;
                    skipSpace();
                    if (i >= n || s[i] != '>')
                        return false;
                    ++i;
                    return true;
                }
                else if (! element (depth + 1))
                    return false;
            }
            // The text ran out before the end tag.
            return false;
        }
    };
}

bool isPlainXml (const juce::String& text, int maxDepth)
{
    // The temporary string lives until the end of this statement, long enough for the reference
    // the checker holds.
    return PlainXml (text.toStdString(), maxDepth).check();
}

std::unique_ptr<juce::XmlElement> xmlFromUntrustedBinary (const void* data, size_t size)
{
    constexpr juce::uint32 magic = 0x21324356; // "VC2!", as juce::AudioProcessor::copyXmlToBinary writes it
    // The size test comes before the read of the magic number and leaves at least one byte of text
    // after the 8-byte header.
    if (data == nullptr || size <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto length = static_cast<size_t> (juce::ByteOrder::littleEndianInt (static_cast<const char*> (data) + 4));
    if (length == 0)
        return {};

    // The stored length may claim more than is there: with 20 bytes of data and a length of 1000,
    // only the 12 bytes after the header are read.
    const auto text = textFromUntrustedBytes (static_cast<const char*> (data) + 8, std::min (size - 8, length));
    if (! isPlainXml (text, maxXmlDepth))
        return {};
    return juce::parseXML (text);
}

bool isDecimalNumberText (const juce::String& raw)
{
    const auto s = raw.trim();
    auto p = s.getCharPointer();
    if (*p == '+' || *p == '-')
        ++p;

    // Counted apart so that "5." and ".5" both pass while a lone "." fails.
    int whole = 0, fraction = 0;
    while (juce::CharacterFunctions::isDigit (*p)) { ++p; ++whole; }
    if (*p == '.')
    {
        ++p;
        while (juce::CharacterFunctions::isDigit (*p)) { ++p; ++fraction; }
    }
    if (whole == 0 && fraction == 0)
        return false;

    if (*p == 'e' || *p == 'E')
    {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        int exponent = 0;
        while (juce::CharacterFunctions::isDigit (*p)) { ++p; ++exponent; }
        if (exponent == 0)
            return false;
    }
    // Anything left over refuses the text: "1-2" stops at the "-", and "1 2" at the blank.
    return p.isEmpty();
}

// An exponent of many digits overflows the framework's integer arithmetic, so one
// beyond any double's range is shortened first; the value is the same (infinity
// or zero).
double decimalNumberValue (const juce::String& raw)
{
    auto s = raw.trim();
    const auto e = s.indexOfAnyOf ("eE");

    // A zero stays zero whatever its exponent (the framework reads 0e400 as infinity).
    if (! s.substring (0, e < 0 ? s.length() : e).containsAnyOf ("123456789"))
        return 0.0;

    if (e >= 0)
    {
        auto exponent = s.substring (e + 1);
        juce::String sign;
        if (exponent.startsWithChar ('+') || exponent.startsWithChar ('-'))
        {
            sign = exponent.substring (0, 1);
            exponent = exponent.substring (1);
        }
        // Leading zeros would inflate the digit count: "1e0000005" has an exponent of one digit,
        // not seven.
        exponent = exponent.trimCharactersAtStart ("0");
        // "1e-0123456" has six digits left here and becomes "1e-9999". Exponents of up to four
        // digits stay as written.
        if (exponent.length() > 4)
            s = s.substring (0, e + 1) + sign + "9999";
    }
    return s.getDoubleValue();
}
}
