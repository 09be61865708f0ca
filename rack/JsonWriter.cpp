/*
 * Writes a juce::var tree as JSON text, on one line or indented. Both public forms go through the
 * same recursive writer, and the sign of the indent picks the layout. Strings and property names
 * share one escaping routine, and doubles go through numberText, so a value is spelled the same
 * way in either form. The output is pure ASCII.
 */
#include "rack/JsonWriter.h"

#include <charconv>
#include <cmath>

namespace dorvel::JsonWriter
{
namespace
{
    // Takes one UTF-16 unit and pads it to the four hex digits JSON demands; larger code points
    // must be split first.
    void escapeUnit (juce::MemoryOutputStream& out, juce::uint32 unit)
    {
        out << "\\u" << juce::String::toHexString ((int) unit).paddedLeft ('0', 4);
    }

    void writeString (juce::MemoryOutputStream& out, const juce::String& text)
    {
        out.writeByte ('"');
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = (juce::uint32) p.getAndAdvance();
            switch (c)
            {
                case '"': out << "\\\""; break;
                case '\\': out << "\\\\"; break;
                case '\b': out << "\\b"; break;
                case '\f': out << "\\f"; break;
                case '\n': out << "\\n"; break;
                case '\r': out << "\\r"; break;
                case '\t': out << "\\t"; break;
                default:
                    if (c >= 32 && c < 127)
                        out.writeByte ((char) c);
                    else if (c >= 0x10000)
                    {
                        // JSON escapes hold 16 bits, so a code point beyond that becomes a
                        // surrogate pair. For U+1F600, v is 0xF600, its upper part 0x3D gives d83d
                        // and its lower ten bits 0x200 give de00.
                        const auto v = c - 0x10000;
                        escapeUnit (out, 0xD800 + (v >> 10));
                        escapeUnit (out, 0xDC00 + (v & 0x3FF));
                    }
                    else
                        escapeUnit (out, c);
                    break;
            }
        }
        out.writeByte ('"');
    }

    void newLine (juce::MemoryOutputStream& out, int indent)
    {
        out << "\r\n";
        for (int i = 0; i < indent; ++i)
            out << "  ";
    }

    // indent < 0: everything on one line.
    void write (juce::MemoryOutputStream& out, const juce::var& v, int indent)
    {
        // Children of a single-line value get -1 again, so line breaks cannot reappear deeper in
        // the tree.
        const bool lines = indent >= 0;
        if (v.isString())
            writeString (out, v.toString());
        else if (v.isBool())
            out << ((bool) v ? "true" : "false");
        else if (v.isInt() || v.isInt64())
            out << juce::String ((juce::int64) v);
        else if (v.isDouble())
            out << numberText ((double) v);
        else if (auto* array = v.getArray())
        {
            out.writeByte ('[');
            for (int i = 0; i < array->size(); ++i)
            {
                if (i > 0)
                    out << (lines ? "," : ", ");
                if (lines)
                    newLine (out, indent + 1);
                write (out, array->getReference (i), lines ? indent + 1 : -1);
            }
            // An empty array skips this break and stays "[]" in both layouts; empty objects do the
            // same.
            if (lines && ! array->isEmpty())
                newLine (out, indent);
            out.writeByte (']');
        }
        else if (auto* object = v.getDynamicObject())
        {
            out.writeByte ('{');
            const auto& properties = object->getProperties();
            for (int i = 0; i < properties.size(); ++i)
            {
                if (i > 0)
                    out << (lines ? "," : ", ");
                if (lines)
                    newLine (out, indent + 1);
                writeString (out, properties.getName (i).toString());
                out << ": ";
                write (out, properties.getValueAt (i), lines ? indent + 1 : -1);
            }
            if (lines && properties.size() > 0)
                newLine (out, indent);
            out.writeByte ('}');
        }
        else
            out << "null"; // void, undefined, methods, binary data, foreign objects
    }

    juce::String written (const juce::var& value, int indent)
    {
        // A memory stream grows geometrically; appending to a String would copy a
        // large reply over and over.
        juce::MemoryOutputStream out;
        write (out, value, indent);
        return out.toUTF8();
    }
}

juce::String numberText (double value)
{
    // JSON has no spelling for infinity or NaN, so this test comes before any formatting.
    if (! std::isfinite (value))
        return "null";
    const auto magnitude = std::abs (value);
    // Very large, very small and whole values keep the framework's text. What remains lies between
    // 0.00001 and a million in magnitude, so its fixed notation fits easily into the 64 characters
    // below.
    if (magnitude >= 1.0e6 || magnitude <= 1.0e-5 || value == std::floor (value))
        return juce::JSON::toString (value, true);
    char text[64];
    // Without a precision argument, to_chars yields the fewest digits that read back as the same
    // double, so -9.3 comes out as "-9.3".
    const auto end = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed);
    if (end.ec != std::errc())
        return juce::JSON::toString (value, true);
    // to_chars adds no terminating zero, so the length has to be passed.
    return juce::String (text, (size_t) (end.ptr - text));
}

juce::String toLine (const juce::var& value)
{
    return written (value, -1);
}

juce::String toLines (const juce::var& value)
{
    // Level 0 puts the outer brackets at the left margin. An object whose "a" is an array holding
    // 1 takes five lines, with the 1 indented by four spaces and no line end after the last
    // bracket.
    return written (value, 0);
}
}
