#include "rack/SafeJson.h"

#include <cstring>
#include <string>

namespace dorvel::SafeJson
{
namespace
{
    // The number of continuation bytes a lead byte announces, or -1 for a byte
    // that cannot start a sequence.
    int continuationsAfter (unsigned char c) noexcept
    {
        if (c < 0x80)
            return 0;
        if (c >= 0xC2 && c <= 0xDF)
            return 1;
        if (c >= 0xE0 && c <= 0xEF)
            return 2;
        if (c >= 0xF0 && c <= 0xF4)
            return 3;
        return -1;
    }

    bool isContinuation (unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

    bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

    // Whether the first character after white space (by the test the
    // framework's parser uses to skip it) is a digit. The text is well-formed.
    bool digitFollows (const char* text)
    {
        juce::CharPointer_UTF8 p (text);
        while (! p.isEmpty() && juce::CharacterFunctions::isWhitespace (*p))
            ++p;
        return *p >= '0' && *p <= '9';
    }

    enum class Digits
    {
        integerPart,
        fraction,
        exponent
    };

    // What a run of digits starting at `begin` is, by the characters before it.
    Digits digitsAt (const char* text, const char* begin) noexcept
    {
        const char before = begin > text ? begin[-1] : 0;
        if (before == '.')
            return Digits::fraction;
        const bool exponent = before == 'e' || before == 'E'
                              || ((before == '+' || before == '-') && begin - text >= 2
                                  && (begin[-2] == 'e' || begin[-2] == 'E'));
        return exponent ? Digits::exponent : Digits::integerPart;
    }

    // Whether the framework reads a run of digits [begin, end) safely: the
    // integer part of a number is summed in 64 signed bits, an exponent in 32
    // (both without a check), and the digits of a fraction are only counted.
    bool digitsFit (Digits kind, const char* begin, const char* end) noexcept
    {
        if (kind == Digits::fraction)
            return true;
        while (begin < end && *begin == '0')
            ++begin; // leading zeros add nothing
        const auto significant = end - begin;
        if (kind == Digits::exponent)
            return significant <= 8;

        static constexpr char largest[] = "9223372036854775807";
        constexpr auto largestDigits = (std::ptrdiff_t) sizeof (largest) - 1;
        if (significant != largestDigits)
            return significant < largestDigits;
        return std::memcmp (begin, largest, (size_t) largestDigits) <= 0;
    }

    // Calls `visit` with a pointer to each byte of the text that lies outside
    // single- or double-quoted runs (a backslash inside a run escapes the next
    // byte), until it answers false. It may move the pointer forward.
    template <typename Visit>
    void forEachByteOutsideQuotes (const char* text, Visit&& visit)
    {
        char quote = 0;
        bool escaped = false;
        for (auto* p = text; *p != 0; ++p)
        {
            const char c = *p;
            if (quote != 0)
            {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
                quote = c;
            else if (! visit (p))
                return;
        }
    }
}

bool isWellFormedUtf8 (const char* text) noexcept
{
    if (text == nullptr)
        return true;
    for (auto* p = reinterpret_cast<const unsigned char*> (text); *p != 0;)
    {
        const auto extra = continuationsAfter (*p);
        if (extra < 0)
            return false;
        ++p;
        for (int k = 0; k < extra; ++k, ++p)
            if (! isContinuation (*p))
                return false;
    }
    return true;
}

juce::Result parse (const juce::String& text, juce::var& result)
{
    result = juce::var();

    const auto* bytes = text.toRawUTF8();
    if (! isWellFormedUtf8 (bytes))
        return juce::Result::fail ("JSON text is not valid UTF-8");

    if (nestedTooDeeply (bytes))
        return juce::Result::fail ("JSON nested too deeply");

    std::string rewritten; // the text with over-long integers rewritten, once one was met
    const char* copiedUpTo = bytes;
    const char* failure = nullptr;
    forEachByteOutsideQuotes (bytes, [&] (const char*& p) {
        const char c = *p;
        if (c == '-')
        {
            // The framework takes the character after a minus sign (and white
            // space) for a digit without looking: the end of the text included.
            if (! digitFollows (p + 1))
                failure = "JSON number is malformed";
        }
        else if (isDigit (c) && (p == bytes || ! isDigit (p[-1])))
        {
            auto* end = p;
            while (isDigit (*end))
                ++end;
            const auto kind = digitsAt (bytes, p);
            if (digitsFit (kind, p, end))
            {
                p = end - 1;
                return true;
            }
            // An integer part beyond 64 bits is read as the double it is, never
            // wrapped: its digits are handed on as "d.ddd...e<n>".
            auto* fractionEnd = *end == '.' ? end + 1 : end;
            while (isDigit (*fractionEnd))
                ++fractionEnd;
            if (kind != Digits::integerPart || *fractionEnd == 'e' || *fractionEnd == 'E')
            {
                failure = "JSON number out of range";
                return false;
            }
            auto* first = p;
            while (*first == '0')
                ++first;
            rewritten.append (copiedUpTo, p);
            rewritten += *first;
            rewritten += '.';
            rewritten.append (first + 1, end);
            if (*end == '.')
                rewritten.append (end + 1, fractionEnd);
            rewritten += "e" + std::to_string (end - first - 1);
            copiedUpTo = fractionEnd;
            p = fractionEnd - 1;
        }
        return failure == nullptr;
    });
    if (failure != nullptr)
        return juce::Result::fail (failure);

    if (copiedUpTo != bytes)
    {
        rewritten.append (copiedUpTo);
        return juce::JSON::parse (juce::String::fromUTF8 (rewritten.data(), (int) rewritten.size()), result);
    }
    return juce::JSON::parse (text, result);
}

bool nestedTooDeeply (const char* text) noexcept
{
    if (text == nullptr)
        return false;
    int depth = 0;
    bool tooDeep = false;
    forEachByteOutsideQuotes (text, [&] (const char*& p) {
        if (*p == '[' || *p == '{')
        {
            tooDeep = depth >= maxDepth;
            ++depth;
        }
        else if ((*p == ']' || *p == '}') && depth > 0)
            --depth;
        return ! tooDeep;
    });
    return tooDeep;
}

bool isObject (const juce::var& value) noexcept
{
    return value.getDynamicObject() != nullptr && ! value.isArray();
}

namespace
{
    // Walks the bytes of one JSON text without building anything.
    struct Walker
    {
        const char* p;
        const char* end;

        void skipSpace() noexcept
        {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
                ++p;
        }

        // A string in single or double quotes, backslash escapes skipped over.
        bool skipString() noexcept
        {
            const auto quote = *p++;
            while (p < end && *p != quote)
                p += (*p == '\\' && end - p > 1) ? 2 : 1;
            if (p >= end)
                return false;
            ++p;
            return true;
        }

        // One value of any kind; false when the text ends first.
        bool skipValue() noexcept
        {
            int depth = 0;
            while (p < end)
            {
                const auto c = *p;
                if (c == '"' || c == '\'')
                {
                    if (! skipString())
                        return false;
                }
                else if (c == '{' || c == '[')
                {
                    ++depth;
                    ++p;
                }
                else if (c == '}' || c == ']')
                {
                    if (depth == 0)
                        return true;
                    --depth;
                    ++p;
                }
                else if (c == ',' && depth == 0)
                {
                    return true;
                }
                else
                {
                    ++p;
                }
                if (depth == 0 && (c == '"' || c == '\'' || c == '}' || c == ']'))
                    return true;
            }
            return depth == 0;
        }
    };
}

juce::String withoutLargeMember (const juce::String& text, const char* name, size_t limit, size_t& cut)
{
    cut = 0;
    const auto* start = text.toRawUTF8();
    Walker w { start, start + text.getNumBytesAsUTF8() };
    std::string kept;
    const char* copiedTo = start;

    w.skipSpace();
    if (w.p >= w.end || *w.p != '{')
        return text;
    ++w.p;
    for (;;)
    {
        w.skipSpace();
        if (w.p >= w.end || *w.p != '"')
            break;
        const auto keyStart = w.p;
        if (! w.skipString())
            break;
        const auto keyBytes = (size_t) (w.p - keyStart);
        w.skipSpace();
        if (w.p >= w.end || *w.p != ':')
            break;
        ++w.p;
        w.skipSpace();
        const auto valueStart = w.p;
        if (! w.skipValue())
            break;
        const auto valueBytes = (size_t) (w.p - valueStart);

        if (valueBytes > limit)
        {
            // The key as the parser reads it (it may be written with escapes).
            bool named = false;
            if (keyBytes <= 256)
            {
                const auto key = juce::JSON::fromString (juce::String::fromUTF8 (keyStart, (int) keyBytes));
                named = key.isString() && key.toString() == name;
            }
            if (named)
            {
                kept.append (copiedTo, valueStart);
                kept.append ("null");
                copiedTo = w.p;
                cut += valueBytes;
            }
        }

        w.skipSpace();
        if (w.p >= w.end || *w.p != ',')
            break;
        ++w.p;
    }

    if (cut == 0)
        return text;
    kept.append (copiedTo, start + text.getNumBytesAsUTF8());
    return juce::String::fromUTF8 (kept.data(), (int) kept.size());
}
}
