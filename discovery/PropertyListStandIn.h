#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dorvel::plist
{
// Stands in for CoreFoundation's property lists (CFPropertyList), which this
// machine lacks. An Audio Unit's saved state (its class-info dictionary) is a
// property list; the rack reads it in either of the platform's two encodings
// (XML and binary "bplist00") and writes it back as a binary property list.
//
// Contract
// - `read` takes untrusted bytes. Every offset and length is checked against the
//   real size in 64-bit arithmetic; a damaged, cyclic, too deeply nested or
//   too large document is refused with a reason, never read past its end.
// - Dictionaries keep their entries in document order. A key that occurs twice
//   keeps its first position and takes its last value, as a dictionary can hold
//   each key once.
// - Strings are UTF-8. Binary strings are decoded from ASCII or UTF-16 (a lone
//   surrogate becomes U+FFFD); XML text must be valid UTF-8.
// - `writeBinary` writes format version 1.0 in the same object layout as the
//   platform: every distinct scalar once, containers each once, references sized
//   by the object count, offsets by the offset table's position.
struct DictionaryEntry;

struct Value
{
    enum class Kind { dictionary, array, string, data, integer, real, boolean, date, uid };

    Kind kind = Kind::string;
    std::string text;                     // string (UTF-8)
    juce::MemoryBlock bytes;              // data
    juce::int64 integer = 0;              // integer; the bits of the value when unsignedInteger
    bool unsignedInteger = false;         // integer is a value from 2^63 to 2^64 - 1
    double number = 0.0;                  // real; date: seconds since 2001-01-01 00:00:00 UTC
    bool flag = false;                    // boolean
    juce::uint64 uid = 0;                 // uid (keyed-archive reference)
    std::vector<Value> items;             // array
    std::vector<DictionaryEntry> entries; // dictionary

    static Value dictionary();
    static Value array();
    static Value string (std::string utf8);
    static Value data (const void* data, std::size_t size);
    static Value data (const juce::MemoryBlock& block);
    static Value integerValue (juce::int64 value);
    static Value unsignedValue (juce::uint64 value);
    static Value real (double value);
    static Value boolean (bool value);
    static Value date (double secondsSince2001);
    static Value uidValue (juce::uint64 value);

    bool isString (const std::string& utf8) const noexcept { return kind == Kind::string && text == utf8; }

    // The first dictionary entry under a string key, or null.
    Value* find (const std::string& key) noexcept;
    const Value* find (const std::string& key) const noexcept;

    // Sets the dictionary entry under a string key, appending it when missing.
    void set (const std::string& key, Value value);

    // Deep equality; reals and dates compare by their bits, so NaN equals itself.
    bool operator== (const Value& other) const;
    bool operator!= (const Value& other) const { return ! (*this == other); }

    Value();
    Value (const Value&);
    Value (Value&&) noexcept;
    Value& operator= (const Value&);
    Value& operator= (Value&&) noexcept;
    ~Value();
};

struct DictionaryEntry
{
    Value key;
    Value value;
};

// Limits of `read`: nesting, and the number of objects one document may expand to.
constexpr int maxDepth = 512;
constexpr juce::uint64 maxObjects = 1u << 18;

// Reads an XML or binary property list. On failure answers false and, when
// `error` is given, a short reason; `out` is then unspecified.
bool read (const void* data, std::size_t size, Value& out, juce::String* error = nullptr);

// Writes a binary property list (format version 1.0). False (and `out` empty)
// when the value nests deeper than maxDepth.
bool writeBinary (const Value& value, juce::MemoryBlock& out);
}
