#include "rack/JsonWriter.h"

#include <cmath>

namespace dorvel
{
namespace
{
    void writeString (juce::MemoryOutputStream& out, const juce::String& text)
    {
        static const char* const hex = "0123456789abcdef";
        out << '"';
        auto p = text.getCharPointer();
        auto runStart = p;
        // Runs of ordinary characters are copied as their UTF-8 bytes in one go.
        auto flush = [&] (juce::String::CharPointerType end) {
            const auto bytes = (size_t) (end.getAddress() - runStart.getAddress());
            if (bytes > 0)
                out.write (runStart.getAddress(), bytes);
        };
        for (;;)
        {
            const auto before = p;
            const auto c = p.getAndAdvance();
            if (c == 0)
            {
                flush (before);
                break;
            }
            if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f)
            {
                flush (before);
                if (c == '"' || c == '\\')
                {
                    const char escaped[] = { '\\', (char) c };
                    out.write (escaped, 2);
                }
                else
                {
                    const char escaped[] = { '\\', 'u', '0', '0', hex[(c >> 4) & 0xf], hex[c & 0xf] };
                    out.write (escaped, 6);
                }
                runStart = p;
            }
        }
        out << '"';
    }

    void write (juce::MemoryOutputStream& out, const juce::var& v)
    {
        if (v.isString())
        {
            writeString (out, v.toString());
        }
        else if (const auto* items = v.getArray())
        {
            out << '[';
            bool first = true;
            for (const auto& item : *items)
            {
                if (! first)
                    out << ", ";
                first = false;
                write (out, item);
            }
            out << ']';
        }
        else if (auto* object = v.getDynamicObject())
        {
            out << '{';
            bool first = true;
            for (const auto& property : object->getProperties())
            {
                if (! first)
                    out << ", ";
                first = false;
                writeString (out, property.name.toString());
                out << ": ";
                write (out, property.value);
            }
            out << '}';
        }
        else if (v.isBool() || v.isInt() || v.isInt64())
        {
            out << juce::JSON::toString (v, true);
        }
        else if (v.isDouble() && std::isfinite ((double) v))
        {
            out << juce::JSON::toString (v, true);
        }
        else
        {
            out << "null";
        }
    }
}

juce::String JsonWriter::oneLine (const juce::var& value)
{
    juce::MemoryOutputStream out;
    write (out, value);
    return out.toUTF8();
}
}
