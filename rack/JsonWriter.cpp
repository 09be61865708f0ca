#include "rack/JsonWriter.h"

#include <cmath>

namespace dorvel::JsonWriter
{
namespace
{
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

    void write (juce::MemoryOutputStream& out, const juce::var& v)
    {
        if (v.isString())
            writeString (out, v.toString());
        else if (v.isBool())
            out << ((bool) v ? "true" : "false");
        else if (v.isInt() || v.isInt64())
            out << juce::String ((juce::int64) v);
        else if (v.isDouble())
            out << (std::isfinite ((double) v) ? juce::JSON::toString (v, true) : juce::String ("null"));
        else if (auto* array = v.getArray())
        {
            out.writeByte ('[');
            for (int i = 0; i < array->size(); ++i)
            {
                if (i > 0)
                    out << ", ";
                write (out, array->getReference (i));
            }
            out.writeByte (']');
        }
        else if (auto* object = v.getDynamicObject())
        {
            out.writeByte ('{');
            const auto& properties = object->getProperties();
            for (int i = 0; i < properties.size(); ++i)
            {
                if (i > 0)
                    out << ", ";
                writeString (out, properties.getName (i).toString());
                out << ": ";
                write (out, properties.getValueAt (i));
            }
            out.writeByte ('}');
        }
        else
            out << "null"; // void, undefined, methods, binary data, foreign objects
    }
}

juce::String toLine (const juce::var& value)
{
    // A memory stream grows geometrically; appending to a String would copy a
    // large reply over and over.
    juce::MemoryOutputStream out;
    write (out, value);
    return out.toUTF8();
}
}
