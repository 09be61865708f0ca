/*
 * Holds property lists as a tree of values and converts them: bytes in the binary or the XML form
 * are read into the tree, and a tree is written out in the binary form. read picks a reader from
 * the leading bytes; the reader descends recursively and leaves its first failure text in an
 * optional string. The binary reader turns references back into separate values, so shared objects
 * are expanded, within budgets that bound the growth. The writer needs two passes: it numbers the
 * objects and merges equal scalars, then writes them with their offset table and trailer. After a
 * failed read the output can be partly filled, so the returned bool decides whether it may be
 * used.
 */
#include "discovery/PropertyListStandIn.h"

#include "rack/UntrustedText.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

namespace dorvel::plist
{
//==============================================================================
Value::Value() = default;
Value::Value (const Value&) = default;
// Being noexcept lets a growing standard container move its values, and with them whole subtrees,
// instead of copying them. Both readers build nested values and push them into their parent that
// way.
Value::Value (Value&&) noexcept = default;
Value& Value::operator= (const Value&) = default;
Value& Value::operator= (Value&&) noexcept = default;
Value::~Value() = default;

// This and the factories below set the kind and the one field that belongs to it; the other fields
// keep their defaults. Code that switches on the kind, such as the comparison and the writer,
// reads just that field.
Value Value::dictionary()
{
    Value v;
    v.kind = Kind::dictionary;
    return v;
}

Value Value::array()
{
    Value v;
    v.kind = Kind::array;
    return v;
}

// The text is taken as it comes, without a check that it is UTF-8. The XML reader checks its text
// beforehand, and the writer puts U+FFFD in place of bytes that do not decode.
Value Value::string (std::string utf8)
{
    Value v;
    v.kind = Kind::string;
    v.text = std::move (utf8);
    return v;
}

Value Value::data (const void* d, std::size_t size)
{
    Value v;
    v.kind = Kind::data;
    // An empty block is left untouched, so a null pointer with size 0 is accepted. The XML reader
    // relies on this when it makes an empty data value and then decodes into its bytes.
    if (size > 0)
        v.bytes.replaceAll (d, size);
    return v;
}

Value Value::data (const juce::MemoryBlock& block) { return data (block.getData(), block.getSize()); }

Value Value::integerValue (juce::int64 value)
{
    Value v;
    v.kind = Kind::integer;
    v.integer = value;
    return v;
}

// Stores the 64 bits in the signed field and sets the flag only when the value is above the signed
// maximum. So 5 gives the same value as integerValue (5), while 18446744073709551615 is held as -1
// with the flag set. Whoever reads the integer has to look at both fields.
Value Value::unsignedValue (juce::uint64 value)
{
    Value v;
    v.kind = Kind::integer;
    v.integer = static_cast<juce::int64> (value);
    v.unsignedInteger = value > static_cast<juce::uint64> (std::numeric_limits<juce::int64>::max());
    return v;
}

Value Value::real (double value)
{
    Value v;
    v.kind = Kind::real;
    v.number = value;
    return v;
}

Value Value::boolean (bool value)
{
    Value v;
    v.kind = Kind::boolean;
    v.flag = value;
    return v;
}

// Shares the number field with real, so the kind alone tells them apart. Zero stands for
// 2001-01-01 00:00:00 UTC, and earlier moments are negative.
Value Value::date (double secondsSince2001)
{
    Value v;
    v.kind = Kind::date;
    v.number = secondsSince2001;
    return v;
}

Value Value::uidValue (juce::uint64 value)
{
    Value v;
    v.kind = Kind::uid;
    v.uid = value;
    return v;
}

// A linear search that answers the first match, or null when there is none. The pointer leads into
// the entries, so it may dangle once another entry is added.
Value* Value::find (const std::string& key) noexcept
{
    for (auto& e : entries)
        if (e.key.isString (key))
            return &e.value;
    return nullptr;
}

const Value* Value::find (const std::string& key) const noexcept
{
    // Casting const away is sound here because the other overload changes nothing; the result
    // becomes const again on return.
    return const_cast<Value*> (this)->find (key);
}

// A key that is present keeps its place and only its value changes; a new one goes to the end. The
// order matters, because comparison and writing both follow it.
void Value::set (const std::string& key, Value value)
{
    if (auto* existing = find (key))
        *existing = std::move (value);
    else
        entries.push_back ({ string (key), std::move (value) });
}

// Compares the representation and not the numeric value: a NaN equals itself, and 0.0 differs from
// -0.0. The writer's key for merging scalars uses the same eight bytes, so both agree on which
// reals and dates are equal.
static bool sameBits (double a, double b) noexcept { return std::memcmp (&a, &b, sizeof (double)) == 0; }

// juce::MemoryBlock's own comparison hands null to memcmp for empty blocks.
static bool sameBytes (const juce::MemoryBlock& a, const juce::MemoryBlock& b) noexcept
{
    return a.getSize() == b.getSize() && (a.isEmpty() || std::memcmp (a.getData(), b.getData(), a.getSize()) == 0);
}

// Deep comparison by kind and then content. An integer 1 and a real 1.0 differ, since no
// conversion between kinds takes place.
bool Value::operator== (const Value& other) const
{
    if (kind != other.kind)
        return false;

    switch (kind)
    {
        case Kind::string:  return text == other.text;
        case Kind::data:    return sameBytes (bytes, other.bytes);
        // The flag has to take part: -1 and 18446744073709551615 have the same 64 bits and differ
        // only there.
        case Kind::integer: return integer == other.integer && unsignedInteger == other.unsignedInteger;
        case Kind::real:
        case Kind::date:    return sameBits (number, other.number);
        case Kind::boolean: return flag == other.flag;
        case Kind::uid:     return uid == other.uid;
        case Kind::array:   return items == other.items;
        case Kind::dictionary:
            if (entries.size() != other.entries.size())
                return false;
            // Entries are compared position by position, so two dictionaries with the same pairs
            // in a different order are unequal.
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries[i].key != other.entries[i].key || entries[i].value != other.entries[i].value)
                    return false;
            return true;
    }
    return false;
}

//==============================================================================
namespace
{
    using juce::int64;
    using juce::uint64;
    using juce::uint8;

    void setError (juce::String* error, const char* text)
    {
        // Only the first message is kept. The innermost failure reports first, so callers further
        // out can call fail again with a broader text without hiding the precise one. It also
        // needs the string to be empty at the start, which read sees to.
        if (error != nullptr && error->isEmpty())
            *error = text;
    }

    // Encodes a code point in one to four bytes, six payload bits for each byte after the first.
    // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29. Nothing is checked here, so callers must
    // keep out surrogates and values above 0x10FFFF, which would give invalid UTF-8.
    void appendUtf8 (std::string& out, juce::uint32 cp)
    {
        if (cp < 0x80)
            out += static_cast<char> (cp);
        else if (cp < 0x800)
        {
            out += static_cast<char> (0xC0 | (cp >> 6));
            out += static_cast<char> (0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            out += static_cast<char> (0xE0 | (cp >> 12));
            out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char> (0x80 | (cp & 0x3F));
        }
        else
        {
            out += static_cast<char> (0xF0 | (cp >> 18));
            out += static_cast<char> (0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char> (0x80 | (cp & 0x3F));
        }
    }

    // Decodes one UTF-8 sequence at s[i]; false for an invalid one.
    bool nextUtf8 (const std::string& s, std::size_t& i, juce::uint32& cp)
    {
        const auto length = utf8SequenceAt (s.data(), s.size(), i, cp);
        i += (std::size_t) length;
        // A length above zero means a decoded sequence, with the index already behind it. On false
        // the index has not moved forward, so a caller that wants to go on must step over the bad
        // byte itself.
        return length > 0;
    }

    bool isValidUtf8 (const std::string& s)
    {
        std::size_t i = 0;
        juce::uint32 cp = 0;
        while (i < s.size())
            if (! nextUtf8 (s, i, cp))
                return false;
        return true;
    }

    // Adds a dictionary's entry as it is read. `positions` holds where each text key
    // stands: a text key met again keeps its first place and takes the later value.
    void addEntry (Value& dictionary, std::unordered_map<std::string, std::size_t>& positions, DictionaryEntry&& entry)
    {
        if (entry.key.kind == Value::Kind::string)
        {
            // The map has to be the one filled along with this dictionary, as it stores indices
            // into its entries. With keys a, b, a the third call finds a at index 0 and replaces
            // that value, leaving two entries. It also spares a linear search for each key of a
            // large dictionary.
            auto [it, isNew] = positions.emplace (entry.key.text, dictionary.entries.size());
            if (! isNew)
            {
                dictionary.entries[it->second].value = std::move (entry.value);
                return;
            }
        }
        // Keys of other kinds are not looked up and are simply appended, so duplicates among them
        // stay.
        dictionary.entries.push_back (std::move (entry));
    }

    //==========================================================================
    // Binary property lists: "bplist00", objects, an offset table and a 32-byte
    // trailer naming the sizes of offsets and references, the object count, the
    // top object and where the offset table starts.
    class BinaryReader
    {
    public:
        // The bytes are borrowed and must outlive the reader. One reader serves one read, because
        // the counters are not reset.
        BinaryReader (const uint8* d, uint64 n, juce::String* e) : data (d), size (n), error (e) {}

        bool read (Value& out)
        {
            // The smallest acceptable input is 42 bytes: the header, one object byte, one offset
            // byte and the trailer. This check must come first, since the trailer is found by
            // counting back 32 bytes from the end.
            if (size < 8 + 1 + 1 + 32 || std::memcmp (data, "bplist00", 8) != 0)
                return fail ("not a binary property list");

            const auto* trailer = data + size - 32;
            offsetSize = trailer[6];
            refSize = trailer[7];
            objectCount = be (trailer + 8, 8);
            topObject = be (trailer + 16, 8);
            tableOffset = be (trailer + 24, 8);

            if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8)
                return fail ("bad trailer");

            const uint64 tableRoom = size - 32;
            // The table starts at 9 at the earliest, leaving room for one object byte after the
            // header, and at the trailer at the latest. That also keeps the subtraction in the
            // next check from wrapping.
            if (tableOffset < 9 || tableOffset > tableRoom)
                return fail ("bad offset table position");
            // Dividing the room avoids the overflow that multiplying a huge count by the offset
            // size could cause. With 50 bytes, a table at 10 and one-byte offsets, the room is 18
            // - 10 = 8, so at most 8 objects are accepted. This bound also limits the memory taken
            // for onPath.
            if (objectCount == 0 || objectCount > (tableRoom - tableOffset) / offsetSize)
                return fail ("bad object count");
            if (topObject >= objectCount)
                return fail ("bad top object");

            // Objects must end where the table begins; fits and offsetOf measure against this, so
            // no object can reach into the table or the trailer.
            objectsEnd = tableOffset;
            onPath.assign (static_cast<std::size_t> (objectCount), 0);
            // An object is read again for each reference to it, so a small file could unfold
            // enormously: arrays that each name the next one twice double at every level. These
            // budgets count what is produced and not what is stored. A 1000-byte file may yield up
            // to 1016 objects, or maxObjects if that is less, and 1052576 bytes of text and data.
            objectBudget = std::min<uint64> (maxObjects, size + 16);
            byteBudget = 4 * size + (1u << 20);
            return readObject (topObject, 0, out);
        }

    private:
        const uint8* data;
        uint64 size;
        juce::String* error;
        unsigned offsetSize = 0, refSize = 0;
        uint64 objectCount = 0, topObject = 0, tableOffset = 0, objectsEnd = 0;
        // One mark for each object number, set while that container is being read. It describes
        // the current path from the top and not everything visited.
        std::vector<uint8> onPath;
        uint64 objectBudget = 0, byteBudget = 0, objects = 0, bytesTaken = 0;

        bool fail (const char* text)
        {
            setError (error, text);
            return false;
        }

        static uint64 be (const uint8* p, unsigned n) noexcept
        {
            // Shifts in one byte after another, so 01 2C gives 0x012C = 300. At most 8 bytes fit;
            // callers have checked the size and that the bytes are inside the buffer.
            uint64 v = 0;
            for (unsigned i = 0; i < n; ++i)
                v = (v << 8) | p[i];
            return v;
        }

        // The big-endian double of the eight bytes at p.
        static double doubleAt (const uint8* p) noexcept
        {
            const auto bits = be (p, 8);
            double d;
            std::memcpy (&d, &bits, 8);
            return d;
        }

        // True when [start, start + length) lies within the object area.
        bool fits (uint64 start, uint64 length) const noexcept
        {
            // The start is tested first so that the subtraction cannot wrap. Comparing start +
            // length with the end could overflow for a huge length taken from the file and let it
            // pass.
            return start <= objectsEnd && length <= objectsEnd - start;
        }

        bool offsetOf (uint64 index, uint64& offset) const noexcept
        {
            // The index must be below objectCount, which refAt and the check of the top object
            // ensure; then the entry lies inside the table. An offset that points into the header
            // or beyond the objects is refused.
            offset = be (data + tableOffset + index * offsetSize, offsetSize);
            return offset >= 8 && offset < objectsEnd;
        }

        bool takeBytes (uint64 n)
        {
            // The amount taken never exceeds the budget, so the difference cannot wrap and even a
            // huge request is compared correctly. It has to be called before the memory is
            // allocated.
            if (n > byteBudget - bytesTaken)
                return fail ("property list expands too far");
            bytesTaken += n;
            return true;
        }

        // The length of a data, string or container object: the low nibble, or an
        // integer object right after the marker when the nibble is 0xF.
        bool countOf (uint64 at, uint64& count, uint64& payload)
        {
            // The bytes 5F 10 14 show the long form: nibble 0xF, then a one-byte integer object,
            // so count is 20 and payload is at + 3. With 53 the count is 3 and the payload starts
            // at at + 1. Only the length field is checked here; the caller still has to test that
            // the payload fits.
            const auto info = data[at] & 0x0F;
            if (info != 0x0F)
            {
                count = info;
                payload = at + 1;
                return true;
            }
            if (! fits (at + 1, 1))
                return fail ("truncated length");
            const auto marker = data[at + 1];
            if ((marker >> 4) != 0x1 || (marker & 0x0F) > 3)
                return fail ("bad length");
            // The low nibble is a power of two: 0 to 3 mean 1, 2, 4 or 8 bytes. Wider lengths are
            // refused above because be returns 64 bits.
            const unsigned n = 1u << (marker & 0x0F);
            if (! fits (at + 2, n))
                return fail ("truncated length");
            count = be (data + at + 2, n);
            payload = at + 2 + n;
            return true;
        }

        bool refAt (uint64 at, uint64& ref)
        {
            ref = be (data + at, refSize);
            // Every reference passes through here before it is used as an index, which protects
            // both the offset table lookup and onPath.
            if (ref >= objectCount)
                return fail ("reference out of range");
            return true;
        }

        // One object, by the kind in the high nibble of its marker; the low nibble
        // is the kind's detail (a size, a length, or 0xF for a length that follows).
        bool readObject (uint64 index, int depth, Value& out)
        {
            // Bounds the recursion and so the use of the stack. The limit counts levels, with the
            // top object at 0.
            if (depth > maxDepth)
                return fail ("property list nests too deeply");
            // Counts each visit, including repeated visits to one shared object, and so stops an
            // expansion that the depth limit alone would permit.
            if (++objects > objectBudget)
                return fail ("property list expands too far");

            uint64 at = 0;
            if (! offsetOf (index, at))
                return fail ("object offset out of range");

            const auto marker = data[at];
            const auto type = marker >> 4;
            const auto info = static_cast<unsigned> (marker & 0x0F);

            switch (type)
            {
                case 0x0:
                    if (info == 0x8 || info == 0x9)
                    {
                        out = Value::boolean (info == 0x9);
                        return true;
                    }
                    return fail ("unsupported object");
                case 0x1: return readInteger (at, info, out);
                case 0x2: return readReal (at, info, out);
                case 0x3:
                    if (info == 3 && fits (at + 1, 8))
                    {
                        out = Value::date (doubleAt (data + at + 1));
                        return true;
                    }
                    return fail ("bad date");
                case 0x4: return readData (at, out);
                case 0x5: return readAsciiString (at, out);
                case 0x6: return readUtf16String (at, out);
                case 0x8:
                {
                    // The nibble holds the byte count less one, so 0x80 is followed by one byte
                    // and 0x87 by eight. Longer uids do not fit the 64-bit field and are refused.
                    const uint64 n = uint64 (info) + 1;
                    if (n > 8 || ! fits (at + 1, n))
                        return fail ("bad uid");
                    out = Value::uidValue (be (data + at + 1, (unsigned) n));
                    return true;
                }
                case 0xA:
                case 0xD: return readContainer (index, at, type == 0xD, depth, out);
                default: return fail ("unsupported object");
            }
        }

        // 1, 2, 4, 8 or 16 big-endian bytes; a 16-byte one must fit 64 bits, signed or not.
        bool readInteger (uint64 at, unsigned info, Value& out)
        {
            if (info > 4)
                return fail ("bad integer");
            const uint64 n = uint64 (1) << info;
            if (! fits (at + 1, n))
                return fail ("truncated integer");
            const auto* p = data + at + 1;
            // Shorter integers are zero-extended: the single byte FF reads as 255. Only the 8-byte
            // form can be negative, as its top bit becomes the sign in the cast. The writer
            // follows the same convention.
            if (n <= 8)
                out = Value::integerValue (static_cast<int64> (be (p, (unsigned) n)));
            else
            {
                // The upper half must be a pure extension of the lower. All zeros means an
                // unsigned value, and all ones with the top bit of the lower half set means a
                // negative one. Any other pattern needs more than 64 bits.
                const auto high = be (p, 8), low = be (p + 8, 8);
                if (high == 0)
                    out = Value::unsignedValue (low);
                else if (high == ~uint64 (0) && static_cast<int64> (low) < 0)
                    out = Value::integerValue (static_cast<int64> (low));
                else
                    return fail ("integer out of range");
            }
            return true;
        }

        // A big-endian float (4 bytes) or double (8).
        bool readReal (uint64 at, unsigned info, Value& out)
        {
            if (info == 2 && fits (at + 1, 4))
            {
                // The bit pattern is copied with memcpy because reading a float through a pointer
                // to an integer breaks the aliasing rules. Widening to double is exact.
                const auto bits = static_cast<juce::uint32> (be (data + at + 1, 4));
                float f;
                std::memcpy (&f, &bits, 4);
                out = Value::real (static_cast<double> (f));
                return true;
            }
            if (info == 3 && fits (at + 1, 8))
            {
                out = Value::real (doubleAt (data + at + 1));
                return true;
            }
            return fail ("bad real");
        }

        bool readData (uint64 at, Value& out)
        {
            uint64 count = 0, payload = 0;
            if (! countOf (at, count, payload))
                return false;
            if (! fits (payload, count))
                return fail ("truncated data");
            if (! takeBytes (count))
                return false;
            out = Value::data (data + payload, static_cast<std::size_t> (count));
            return true;
        }

        // One byte a character; bytes above 0x7F read as Latin-1.
        bool readAsciiString (uint64 at, Value& out)
        {
            uint64 count = 0, payload = 0;
            if (! countOf (at, count, payload))
                return false;
            if (! fits (payload, count))
                return fail ("truncated string");
            // A byte above 0x7F takes two bytes in UTF-8, so twice the count is the most this
            // string can grow to. The multiplication cannot overflow, since fits has already bound
            // the count by the file size.
            if (! takeBytes (2 * count))
                return false;
            std::string s;
            s.reserve (static_cast<std::size_t> (count));
            for (uint64 i = 0; i < count; ++i)
                appendUtf8 (s, data[payload + i]);
            out = Value::string (std::move (s));
            return true;
        }

        // Big-endian UTF-16; a surrogate without its pair reads as U+FFFD.
        bool readUtf16String (uint64 at, Value& out)
        {
            uint64 count = 0, payload = 0;
            if (! countOf (at, count, payload))
                return false;
            // The count is in 16-bit units. Testing it against half the object area first keeps 2
            // * count from overflowing before it goes to fits.
            if (count > objectsEnd / 2 || ! fits (payload, 2 * count))
                return fail ("truncated string");
            // One unit needs up to three bytes in UTF-8, and a pair needs four for its two units,
            // so three for each unit covers both.
            if (! takeBytes (3 * count))
                return false;
            std::string s;
            s.reserve (static_cast<std::size_t> (count));
            for (uint64 i = 0; i < count; ++i)
            {
                auto unit = static_cast<juce::uint32> (be (data + payload + 2 * i, 2));
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count)
                {
                    const auto next = static_cast<juce::uint32> (be (data + payload + 2 * (i + 1), 2));
                    if (next >= 0xDC00 && next <= 0xDFFF)
                    {
                        // Joins a pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        // The extra step skips the second half, which would otherwise be read
                        // again as a lone surrogate.
                        appendUtf8 (s, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                        ++i;
                        continue;
                    }
                }
                // Reached for a high surrogate without a low one after it, or for a low one on its
                // own. The unit that follows is not consumed and is decoded in its own turn.
                if (unit >= 0xD800 && unit <= 0xDFFF)
                    unit = 0xFFFD;
                appendUtf8 (s, unit);
            }
            out = Value::string (std::move (s));
            return true;
        }

        // An array (references to its items) or a dictionary (references to its keys,
        // then to its values); one that contains itself is refused.
        bool readContainer (uint64 index, uint64 at, bool dictionary, int depth, Value& out)
        {
            uint64 count = 0, payload = 0;
            if (! countOf (at, count, payload))
                return false;
            // A dictionary entry needs two references and an array item one. The division in the
            // next check keeps count * perEntry from overflowing.
            const uint64 perEntry = (dictionary ? 2u : 1u) * refSize;
            if (count > objectsEnd / perEntry || ! fits (payload, count * perEntry))
                return fail ("truncated container");
            // Refuses a count larger than the objects still allowed before memory is reserved for
            // it. For a dictionary this is generous, as each entry costs two objects; readObject
            // enforces the exact limit.
            if (count > objectBudget - std::min (objects, objectBudget))
                return fail ("property list expands too far");
            if (onPath[index] != 0)
                return fail ("property list refers to itself");

            onPath[index] = 1;
            const bool ok = dictionary ? readDictionary (payload, count, depth, out)
                                       : readArray (payload, count, depth, out);
            // Clearing the mark afterwards, on failure as well, permits one container to appear in
            // several places. Only a container met again inside itself is refused.
            onPath[index] = 0;
            return ok;
        }

        bool readArray (uint64 payload, uint64 count, int depth, Value& out)
        {
            out = Value::array();
            out.items.reserve (static_cast<std::size_t> (count));
            for (uint64 i = 0; i < count; ++i)
            {
                uint64 ref = 0;
                if (! refAt (payload + i * refSize, ref))
                    return false;
                Value item;
                if (! readObject (ref, depth + 1, item))
                    return false;
                out.items.push_back (std::move (item));
            }
            return true;
        }

        bool readDictionary (uint64 payload, uint64 count, int depth, Value& out)
        {
            out = Value::dictionary();
            out.entries.reserve (static_cast<std::size_t> (count));
            std::unordered_map<std::string, std::size_t> positions;
            for (uint64 i = 0; i < count; ++i)
            {
                uint64 keyRef = 0, valueRef = 0;
                // Keys and values are two separate runs. With count 3 and one-byte references, the
                // key of entry 1 is at payload + 1 and its value at payload + 4.
                if (! refAt (payload + i * refSize, keyRef) || ! refAt (payload + (count + i) * refSize, valueRef))
                    return false;
                DictionaryEntry entry;
                if (! readObject (keyRef, depth + 1, entry.key) || ! readObject (valueRef, depth + 1, entry.value))
                    return false;

                addEntry (out, positions, std::move (entry));
            }
            return true;
        }
    };

    //==========================================================================
    // XML property lists: <plist><dict><key>..</key><data>..</data>..</dict></plist>.
    class XmlReader
    {
    public:
        XmlReader (const char* d, std::size_t n, juce::String* e) : p (d), end (d + n), error (e) {}

        bool read (Value& out)
        {
            // Steps over a UTF-8 byte order mark, which would otherwise stand where the first tag
            // is expected.
            if (end - p >= 3 && std::memcmp (p, "\xEF\xBB\xBF", 3) == 0)
                p += 3;

            if (! skipMisc())
                return false;

            std::string name;
            bool empty = false;
            if (! openTag (name, empty))
                return fail ("no root element");

            // The plist wrapper is optional: a bare value element at the root is read just the
            // same. Inside the wrapper the value starts at depth 1, so it has one level less to
            // nest.
            if (name == "plist")
            {
                if (empty)
                    return fail ("empty plist");
                if (! skipMisc())
                    return false;
                std::string inner;
                bool innerEmpty = false;
                if (! openTag (inner, innerEmpty))
                    return fail ("plist holds no value");
                if (! readValue (inner, innerEmpty, 1, out))
                    return false;
                // Exactly one value is allowed. Whatever follows it, apart from white space and
                // comments, makes the closing tag fail to match.
                if (! skipMisc() || ! closeTag ("plist"))
                    return fail ("plist holds more than one value");
            }
            else if (! readValue (name, empty, 0, out))
                return false;

            if (! skipMisc())
                return false;
            if (p != end)
                return fail ("text after the document");
            return true;
        }

    private:
        const char* p;
        const char* end;
        juce::String* error;
        juce::uint64 objects = 0;

        bool fail (const char* text)
        {
            setError (error, text);
            return false;
        }

        bool startsWith (const char* s) const noexcept
        {
            const auto n = std::strlen (s);
            // The remaining length is compared first, so memcmp does not read past the end. A
            // prefix longer than the rest simply does not match.
            return static_cast<std::size_t> (end - p) >= n && std::memcmp (p, s, n) == 0;
        }

        static bool isSpace (char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

        // Moves past the first occurrence of `s`; false when there is none.
        bool skipPast (const char* s) noexcept
        {
            // On failure the position stays where it was. The loop stops once fewer bytes remain
            // than the searched text has.
            const auto n = std::strlen (s);
            for (auto q = p; static_cast<std::size_t> (end - q) >= n; ++q)
                if (std::memcmp (q, s, n) == 0)
                {
                    p = q + n;
                    return true;
                }
            return false;
        }

        // White space, comments, processing instructions and a document type.
        bool skipMisc()
        {
            // Loops because these items may follow one another in any order and number. True means
            // the position is at something else or at the end, so callers still have to look at
            // what is there.
            for (;;)
            {
                while (p != end && isSpace (*p))
                    ++p;
                if (startsWith ("<?"))
                {
                    if (! skipPast ("?>"))
                        return fail ("unterminated processing instruction");
                }
                else if (startsWith ("<!--"))
                {
                    if (! skipPast ("-->"))
                        return fail ("unterminated comment");
                }
                else if (startsWith ("<!DOCTYPE"))
                {
                    // An internal subset in brackets may hold '>' characters.
                    int brackets = 0;
                    for (p += 9;; ++p)
                    {
                        if (p == end)
                            return fail ("unterminated document type");
                        if (*p == '[')
                            ++brackets;
                        else if (*p == ']')
                            --brackets;
                        else if (*p == '>' && brackets <= 0)
                        {
                            ++p;
                            break;
                        }
                    }
                }
                else
                    return true;
            }
        }

        static bool isNameChar (char c) noexcept
        {
            return c != '>' && c != '/' && c != '<' && c != '=' && ! isSpace (c);
        }

        // At "<name ...>" or "<name/>": reads the name and moves past the tag.
        bool openTag (std::string& name, bool& empty)
        {
            // Returns false without a message and without moving when no start tag is here, which
            // lets the caller choose the text. Once the name has begun, failures report
            // themselves, and the caller's later message is dropped by setError.
            if (p == end || *p != '<' || startsWith ("</") || startsWith ("<!") || startsWith ("<?"))
                return false;
            ++p;
            const auto* start = p;
            while (p != end && isNameChar (*p))
                ++p;
            name.assign (start, p);
            if (name.empty())
                return fail ("bad tag");

            // Attributes are skipped; quoted values may hold '>'.
            char quote = 0;
            for (; p != end; ++p)
            {
                if (quote != 0)
                {
                    if (*p == quote)
                        quote = 0;
                }
                else if (*p == '"' || *p == '\'')
                    quote = *p;
                else if (*p == '>')
                {
                    // The character before the closing bracket tells whether the element is empty,
                    // so attributes in between do not matter. Reading one back stays inside the
                    // input, because the opening bracket and a name have been passed.
                    empty = p[-1] == '/';
                    ++p;
                    return true;
                }
            }
            return fail ("unterminated tag");
        }

        bool closeTag (const std::string& name)
        {
            // A mismatch leaves the position unchanged, so it also serves as a test: container and
            // text loops try it first and go on when it fails.
            if (! startsWith ("</"))
                return false;
            const auto* q = p + 2;
            if (static_cast<std::size_t> (end - q) < name.size() || std::memcmp (q, name.data(), name.size()) != 0)
                return false;
            q += name.size();
            while (q != end && isSpace (*q))
                ++q;
            // Requiring the bracket right after the name and optional space rejects longer names
            // that begin alike, such as </dictionary> for dict.
            if (q == end || *q != '>')
                return false;
            p = q + 1;
            return true;
        }

        bool entity (std::string& out)
        {
            // Looks for the semicolon within 12 bytes counted from the ampersand, so a stray
            // ampersand in a long text does not cause a long search. The longest character
            // reference without leading zeros, &#x10FFFF;, takes 10.
            const auto* semi = static_cast<const char*> (std::memchr (p, ';', static_cast<std::size_t> (std::min<std::ptrdiff_t> (end - p, 12))));
            if (semi == nullptr)
                return fail ("bad entity");
            const std::string name (p + 1, semi);
            p = semi + 1;
            if (name == "amp") out += '&';
            else if (name == "lt") out += '<';
            else if (name == "gt") out += '>';
            else if (name == "quot") out += '"';
            else if (name == "apos") out += '\'';
            else if (name.size() > 1 && name[0] == '#')
            {
                const bool hex = name[1] == 'x' || name[1] == 'X';
                const auto* first = name.data() + (hex ? 2 : 1);
                const auto* last = name.data() + name.size();
                juce::uint32 cp = 0;
                auto [ptr, ec] = std::from_chars (first, last, cp, hex ? 16 : 10);
                // The whole reference must be used up by the number, so &#12a; fails. Zero,
                // surrogates and values above 0x10FFFF are refused because appendUtf8 would encode
                // them without complaint.
                if (ec != std::errc() || ptr != last || first == last || cp == 0 || cp > 0x10FFFF
                    || (cp >= 0xD800 && cp <= 0xDFFF))
                    return fail ("bad character reference");
                appendUtf8 (out, cp);
            }
            else
                return fail ("unknown entity");
            return true;
        }

        // The text of a leaf element up to its closing tag: entities, CDATA and
        // comments are allowed, child elements are not.
        bool text (const std::string& name, std::string& out)
        {
            // Appends to out piece by piece, so text on both sides of a comment or CDATA section
            // runs together. The closing tag is tried before the other cases, as they all begin
            // with the same character.
            while (p != end)
            {
                if (*p == '<')
                {
                    // The text is validated once, when complete; this covers raw bytes, CDATA and
                    // decoded entities together.
                    if (closeTag (name))
                        return isValidUtf8 (out) || fail ("text is not valid UTF-8");
                    if (startsWith ("<![CDATA["))
                    {
                        const auto* start = p + 9;
                        p = start;
                        if (! skipPast ("]]>"))
                            return fail ("unterminated CDATA");
                        // The position is now behind the terminator, and the 3 leaves its
                        // characters out. The content is copied literally, so an ampersand in
                        // CDATA is not taken as an entity.
                        out.append (start, p - 3);
                        continue;
                    }
                    if (startsWith ("<!--"))
                    {
                        if (! skipPast ("-->"))
                            return fail ("unterminated comment");
                        continue;
                    }
                    return fail ("unexpected element in text");
                }
                if (*p == '&')
                {
                    if (! entity (out))
                        return false;
                    continue;
                }
                out += *p++;
            }
            return fail ("unterminated element");
        }

        static std::string trimmed (const std::string& s)
        {
            std::size_t a = 0, b = s.size();
            while (a < b && isSpace (s[a]))
                ++a;
            while (b > a && isSpace (s[b - 1]))
                --b;
            return s.substr (a, b - a);
        }

        bool leafText (const std::string& name, bool empty, std::string& out)
        {
            out.clear();
            // An element written as <string/> has no closing tag to look for, so it yields empty
            // text and succeeds at once.
            return empty || text (name, out);
        }

        static bool parseInteger (const std::string& raw, Value& out)
        {
            auto s = trimmed (raw);
            bool negative = false;
            std::size_t i = 0;
            if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                negative = s[i++] == '-';
            int base = 10;
            // Needs at least one character after the prefix: 0x1F is read as 31, while 0x alone
            // falls through to the decimal branch and fails on the x.
            if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X'))
            {
                base = 16;
                i += 2;
            }
            if (i == s.size())
                return false;
            juce::uint64 magnitude = 0;
            // Parsing an unsigned magnitude keeps the full range and refuses a second sign.
            // Comparing ptr with the end rejects trailing characters.
            auto [ptr, ec] = std::from_chars (s.data() + i, s.data() + s.size(), magnitude, base);
            if (ec != std::errc() || ptr != s.data() + s.size())
                return false;
            if (negative)
            {
                // The negative range reaches one further than the positive, so a magnitude of
                // exactly 2^63 is allowed and gives the smallest signed value. Subtracting in
                // unsigned arithmetic avoids the signed overflow that negating it would cause.
                if (magnitude > juce::uint64 (1) << 63)
                    return false;
                out = Value::integerValue (static_cast<juce::int64> (juce::uint64 (0) - magnitude));
            }
            else
                out = Value::unsignedValue (magnitude);
            return true;
        }

        static bool parseReal (const std::string& raw, double& out)
        {
            auto s = trimmed (raw);
            const auto* first = s.data();
            const auto* last = s.data() + s.size();
            // from_chars does not accept a leading plus sign, so it is passed over by hand.
            if (first != last && *first == '+')
                ++first;
            if (first == last || *first == '+')
                return false;
            auto [ptr, ec] = std::from_chars (first, last, out);
            if (ec == std::errc::result_out_of_range && ptr == last)
            {
                // Beyond the range of a double: read as infinity or zero, as the platform does.
                out = std::strtod (s.c_str(), nullptr);
                return true;
            }
            return ec == std::errc() && ptr == last;
        }

        // "YYYY-MM-DDTHH:MM:SSZ", as seconds since 2001-01-01 00:00:00 UTC.
        static bool parseDate (const std::string& raw, double& out)
        {
            auto s = trimmed (raw);
            int v[6] = {};
            const char seps[6] = { '-', '-', 'T', ':', ':', 'Z' };
            std::size_t i = 0;
            for (int f = 0; f < 6; ++f)
            {
                const auto start = i;
                bool negativeYear = false;
                if (f == 0 && i < s.size() && s[i] == '-')
                {
                    negativeYear = true;
                    ++i;
                }
                auto [ptr, ec] = std::from_chars (s.data() + i, s.data() + s.size(), v[f]);
                // The year may have any number of digits, while the other fields must take exactly
                // two characters. So 2001-1-05 is refused: its month is one character long.
                if (ec != std::errc() || ptr == s.data() + i || (f > 0 && ptr - (s.data() + start) != 2))
                    return false;
                if (negativeYear)
                    v[f] = -v[f];
                i = static_cast<std::size_t> (ptr - s.data());
                if (i >= s.size() || s[i] != seps[f])
                    return false;
                ++i;
            }
            // The lower bounds are needed because from_chars accepts a minus sign, and -5 is two
            // characters long too. Second 60 is allowed for leap seconds. The bound on the year
            // keeps the arithmetic below well inside 64 bits.
            if (i != s.size() || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] < 0 || v[3] > 23
                || v[4] < 0 || v[4] > 59 || v[5] < 0 || v[5] > 60 || v[0] < -1000000 || v[0] > 1000000)
                return false;

            // Days from 1970-01-01 in the proleptic Gregorian calendar.
            juce::int64 y = v[0] - (v[1] <= 2 ? 1 : 0);
            // Integer division rounds towards zero; the 399 makes it round down for negative
            // years, so yoe stays within 0 to 399.
            const juce::int64 era = (y >= 0 ? y : y - 399) / 400;
            const juce::int64 yoe = y - era * 400;
            const juce::int64 doy = (153 * (v[1] + (v[1] > 2 ? -3 : 9)) + 2) / 5 + v[2] - 1;
            const juce::int64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
            const juce::int64 days = era * 146097 + doe - 719468;
            const juce::int64 unixSeconds = days * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
            // Moves the origin from 1970 to 2001. In the example 11323 * 86400 is 978307200, so
            // 2001-01-01 comes out as 0.
            out = static_cast<double> (unixSeconds - 978307200);
            return true;
        }

        static bool decodeBase64 (const std::string& s, juce::MemoryBlock& out)
        {
            std::vector<uint8> bytes;
            bytes.reserve (s.size() / 4 * 3 + 3);
            juce::uint32 acc = 0;
            int bits = 0;
            bool padding = false;
            for (const char c : s)
            {
                int v = -1;
                if (c >= 'A' && c <= 'Z') v = c - 'A';
                else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
                else if (c >= '0' && c <= '9') v = c - '0' + 52;
                else if (c == '+') v = 62;
                else if (c == '/') v = 63;
                else if (c == '=') { padding = true; continue; }
                else if (isSpace (c)) continue;
                else return false;

                if (padding)
                    return false;
                // Six bits enter from the right, and a byte leaves whenever eight are waiting. For
                // TQ== the values 19 and 16 make 1232 with 12 bits; 1232 >> 4 is 77, the letter M,
                // and the last 4 bits are dropped. Older bits that overflow the accumulator have
                // already been written.
                acc = (acc << 6) | static_cast<juce::uint32> (v);
                bits += 6;
                if (bits >= 8)
                {
                    bits -= 8;
                    bytes.push_back (static_cast<uint8> ((acc >> bits) & 0xFF));
                }
            }
            out.reset();
            if (! bytes.empty())
                out.replaceAll (bytes.data(), bytes.size());
            return true;
        }

        // Expects the start tag to be consumed and leaves the position behind the matching end
        // tag. An empty element has no end tag, so that fact is passed along with the name.
        bool readValue (const std::string& name, bool empty, int depth, Value& out)
        {
            if (depth > maxDepth)
                return fail ("property list nests too deeply");
            // Counts values; dictionary keys are not included, as they are read as text without
            // coming through here. The depth check above it limits the recursion.
            if (++objects > maxObjects)
                return fail ("property list holds too many objects");

            std::string t;
            if (name == "dict" || name == "array")
            {
                const bool isDict = name == "dict";
                out = isDict ? Value::dictionary() : Value::array();
                if (empty)
                    return true;
                std::unordered_map<std::string, std::size_t> positions;
                for (;;)
                {
                    if (! skipMisc())
                        return false;
                    // Looked for before a child is opened, so an element without children that is
                    // written with two tags ends here as an empty container.
                    if (closeTag (name))
                        return true;

                    std::string child;
                    bool childEmpty = false;
                    if (! openTag (child, childEmpty))
                        return fail (p == end ? "unterminated container" : "unexpected text in container");

                    if (! isDict)
                    {
                        Value item;
                        if (! readValue (child, childEmpty, depth + 1, item))
                            return false;
                        out.items.push_back (std::move (item));
                        continue;
                    }

                    if (child != "key")
                        return fail ("dictionary entry without a key");
                    DictionaryEntry entry;
                    entry.key.kind = Value::Kind::string;
                    // The key's text is read straight into the entry, without trimming, so spaces
                    // are part of the key. Comments and space between key and value are then
                    // skipped.
                    if (! leafText ("key", childEmpty, entry.key.text) || ! skipMisc())
                        return false;
                    std::string valueName;
                    bool valueEmpty = false;
                    if (! openTag (valueName, valueEmpty))
                        return fail ("key without a value");
                    if (! readValue (valueName, valueEmpty, depth + 1, entry.value))
                        return false;

                    addEntry (out, positions, std::move (entry));
                }
            }

            if (name == "true" || name == "false")
            {
                // The element name carries the value, so only white space may stand between the
                // tags.
                if (! leafText (name, empty, t) || ! trimmed (t).empty())
                    return fail ("bad boolean");
                out = Value::boolean (name == "true");
                return true;
            }
            if (name == "string")
            {
                if (! leafText (name, empty, t))
                    return false;
                out = Value::string (std::move (t));
                return true;
            }
            if (name == "data")
            {
                if (! leafText (name, empty, t))
                    return false;
                out = Value::data (nullptr, 0);
                // The value already has its kind, so decoding fills its bytes in place. Characters
                // outside the alphabet make the whole read fail.
                return decodeBase64 (t, out.bytes) || fail ("bad base-64 data");
            }
            if (name == "integer")
            {
                if (! leafText (name, empty, t))
                    return false;
                return parseInteger (t, out) || fail ("bad integer");
            }
            if (name == "real")
            {
                double d = 0;
                if (! leafText (name, empty, t) || ! parseReal (t, d))
                    return fail ("bad real");
                out = Value::real (d);
                return true;
            }
            if (name == "date")
            {
                double d = 0;
                if (! leafText (name, empty, t) || ! parseDate (t, d))
                    return fail ("bad date");
                out = Value::date (d);
                return true;
            }
            return fail ("unknown element");
        }
    };

    //==========================================================================
    class BinaryWriter
    {
    public:
        bool write (const Value& top, juce::MemoryBlock& out)
        {
            // Everything is numbered before the first byte is written, because the width of a
            // reference depends on the total number of objects.
            if (! flatten (top, 0))
                return false;

            const auto count = static_cast<uint64> (objects.size());
            refSize = sizeFor (count);

            // The stream replaces the block's content and does not append, so stream positions are
            // offsets from the start of the list, as the table needs them.
            juce::MemoryOutputStream stream (out, false);
            stream.write ("bplist00", 8);

            std::vector<uint64> offsets;
            offsets.reserve (objects.size());
            for (std::size_t i = 0; i < objects.size(); ++i)
            {
                offsets.push_back (static_cast<uint64> (stream.getPosition()));
                writeObject (stream, i);
            }

            const auto tableOffset = static_cast<uint64> (stream.getPosition());
            // The table stands after all objects, so its own position exceeds every offset in it,
            // and a width that holds this position holds them all.
            const auto offsetSize = sizeFor (tableOffset);
            for (auto o : offsets)
                writeBe (stream, o, offsetSize);

            // The last two bytes are the widths that the reader takes from trailer[6] and
            // trailer[7]; the six before them stay zero. Three 8-byte numbers follow, making 32
            // bytes.
            const uint8 head[8] = { 0, 0, 0, 0, 0, 0, static_cast<uint8> (offsetSize), static_cast<uint8> (refSize) };
            stream.write (head, 8);
            writeBe (stream, count, 8);
            writeBe (stream, 0, 8); // the top object is always flattened first
            writeBe (stream, tableOffset, 8);
            // Flushing trims the block to the bytes written; while the stream is in use, the block
            // may be larger than its content.
            stream.flush();
            return true;
        }

    private:
        std::vector<const Value*> objects;
        // Runs parallel to objects: entry i holds the reference numbers of object i, and is empty
        // for anything but a container.
        std::vector<std::vector<uint64>> childRefs;
        std::map<std::pair<int, std::string>, uint64> scalars;
        unsigned refSize = 1;

        static unsigned sizeFor (uint64 count) noexcept
        {
            // Gives widths of 1, 2, 4 or 8 and skips those between, as integer objects come only
            // in powers of two. 255 takes one byte, 256 two and 65536 four.
            if (count < (1u << 8)) return 1;
            if (count < (1u << 16)) return 2;
            if (count < (uint64 (1) << 32)) return 4;
            return 8;
        }

        static void writeBe (juce::OutputStream& s, uint64 v, unsigned n)
        {
            uint8 b[8];
            for (unsigned i = 0; i < n; ++i)
                b[i] = static_cast<uint8> (v >> (8 * (n - 1 - i)));
            s.write (b, n);
        }

        // Supplies the content half of the merge key; the kind is the other half, so the string 1,
        // the integer 1 and true remain three objects.
        static std::string scalarKey (const Value& v)
        {
            switch (v.kind)
            {
                case Value::Kind::string:  return v.text;
                case Value::Kind::data:    return v.bytes.getSize() == 0
                                               ? std::string()
                                               : std::string (static_cast<const char*> (v.bytes.getData()), v.bytes.getSize());
                // The suffix separates values with the same 64 bits: -1 gives -1, and
                // 18446744073709551615 gives -1u.
                case Value::Kind::integer: return std::to_string (v.integer) + (v.unsignedInteger ? "u" : "");
                case Value::Kind::boolean: return v.flag ? "1" : "0";
                case Value::Kind::real:
                case Value::Kind::date:    return std::string (reinterpret_cast<const char*> (&v.number), sizeof (double));
                default:                   return {};
            }
        }

        static bool isScalar (const Value& v) noexcept
        {
            return v.kind != Value::Kind::array && v.kind != Value::Kind::dictionary && v.kind != Value::Kind::uid;
        }

        // Objects are numbered as they are first met: a container, then its keys,
        // then its values (or its items), each flattened in turn. Equal scalars
        // share one object; containers and uids never do.
        bool flatten (const Value& v, int depth)
        {
            if (depth > maxDepth)
                return false;
            // The result is passed in lastRef, since the return value reports success. Each nested
            // call overwrites it, so the loops below save it straight after the call.
            lastRef = 0;

            std::pair<int, std::string> key;
            if (isScalar (v))
            {
                key = { static_cast<int> (v.kind), scalarKey (v) };
                if (auto it = scalars.find (key); it != scalars.end())
                {
                    lastRef = it->second;
                    // A repeated scalar costs only a reference. For a dictionary with a = 1 and b
                    // = 1 the objects are 0 the dictionary, 1 and 2 the keys and 3 the number, and
                    // the references are 1, 2, 3, 3.
                    return true;
                }
            }

            const auto ref = static_cast<uint64> (objects.size());
            // A container takes its number before its children do, which gives the top value
            // number 0, as the trailer states.
            objects.push_back (&v);
            childRefs.emplace_back();
            if (isScalar (v))
                scalars.emplace (std::move (key), ref);

            std::vector<uint64> refs;
            if (v.kind == Value::Kind::dictionary)
            {
                for (auto& e : v.entries)
                {
                    if (! flatten (e.key, depth + 1))
                        return false;
                    refs.push_back (lastRef);
                }
                for (auto& e : v.entries)
                {
                    if (! flatten (e.value, depth + 1))
                        return false;
                    refs.push_back (lastRef);
                }
            }
            else if (v.kind == Value::Kind::array)
            {
                for (auto& item : v.items)
                {
                    if (! flatten (item, depth + 1))
                        return false;
                    refs.push_back (lastRef);
                }
            }
            // The references are gathered in a local list and stored by index at the end. The
            // recursion adds to childRefs and may move its elements, so a reference held into it
            // would dangle.
            childRefs[static_cast<std::size_t> (ref)] = std::move (refs);
            lastRef = ref;
            return true;
        }

        uint64 lastRef = 0;

        // An integer object in the fewest of 1, 2, 4 or 8 bytes that hold the value
        // (marker 0x10 to 0x13); with `uid`, a uid object in as many (0x80 to 0x87).
        static void writeIntegerObject (juce::OutputStream& s, uint64 v, bool uid = false)
        {
            // 300 needs two bytes: 11 01 2C as an integer and 81 01 2C as a uid. The integer
            // marker holds the power of two, the uid marker the number of bytes less one.
            const auto n = sizeFor (v);
            const unsigned power = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
            s.writeByte (static_cast<char> (uid ? 0x80 | (n - 1) : 0x10 | power));
            writeBe (s, v, n);
        }

        static void writeSize (juce::OutputStream& s, uint8 token, uint64 size)
        {
            // 14 is the largest size the nibble can hold, because 15 announces a separate length.
            // Twenty characters of ASCII text therefore begin with 5F 10 14, which countOf reads
            // back as 20.
            if (size < 15)
                s.writeByte (static_cast<char> (token | size));
            else
            {
                s.writeByte (static_cast<char> (token | 0x0F));
                writeIntegerObject (s, size);
            }
        }

        static void writeDouble (juce::OutputStream& s, uint8 marker, double d)
        {
            uint64 bits;
            std::memcpy (&bits, &d, 8);
            s.writeByte (static_cast<char> (marker));
            writeBe (s, bits, 8);
        }

        void writeObject (juce::OutputStream& s, std::size_t index)
        {
            const auto& v = *objects[index];
            switch (v.kind)
            {
                case Value::Kind::boolean:
                    s.writeByte (v.flag ? 0x09 : 0x08);
                    break;

                case Value::Kind::integer:
                {
                    const auto u = static_cast<uint64> (v.integer);
                    if (v.unsignedInteger)
                    {
                        // An 8-byte integer with its top bit set is read back as negative, so
                        // values above the signed maximum get the 16-byte form with a zero upper
                        // half.
                        s.writeByte (0x14);
                        writeBe (s, 0, 8);
                        writeBe (s, u, 8);
                    }
                    else
                        writeIntegerObject (s, u); // a negative value takes all 8 bytes
                    break;
                }

                case Value::Kind::real:
                    writeDouble (s, 0x23, v.number);
                    break;

                case Value::Kind::date:
                    writeDouble (s, 0x33, v.number);
                    break;

                case Value::Kind::data:
                    writeSize (s, 0x40, v.bytes.getSize());
                    s.write (v.bytes.getData(), v.bytes.getSize());
                    break;

                case Value::Kind::string:
                {
                    bool ascii = true;
                    // One byte above 0x7F moves the whole string to UTF-16. Plain ASCII takes half
                    // the space and can be copied directly.
                    for (const char c : v.text)
                        ascii = ascii && static_cast<uint8> (c) < 0x80;
                    if (ascii)
                    {
                        writeSize (s, 0x50, v.text.size());
                        s.write (v.text.data(), v.text.size());
                        break;
                    }
                    std::vector<juce::uint16> units;
                    std::size_t i = 0;
                    juce::uint32 cp = 0;
                    while (i < v.text.size())
                    {
                        if (! nextUtf8 (v.text, i, cp))
                        {
                            cp = 0xFFFD;
                            // A failed decode gives no forward step, so without this the loop
                            // would not end. Each bad byte becomes one replacement character.
                            ++i;
                        }
                        if (cp >= 0x10000)
                        {
                            // The reverse of the join in the reader: 0x1F600 less 0x10000 is
                            // 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten
                            // 0x200 give DE00.
                            units.push_back (static_cast<juce::uint16> (0xD800 + ((cp - 0x10000) >> 10)));
                            units.push_back (static_cast<juce::uint16> (0xDC00 + ((cp - 0x10000) & 0x3FF)));
                        }
                        else
                            units.push_back (static_cast<juce::uint16> (cp));
                    }
                    // The length counts 16-bit units and not bytes or characters, so a character
                    // outside the basic plane counts as two. That is why the units are collected
                    // before the marker is written.
                    writeSize (s, 0x60, units.size());
                    for (auto u : units)
                        writeBe (s, u, 2);
                    break;
                }

                case Value::Kind::uid:
                    writeIntegerObject (s, v.uid, true);
                    break;

                case Value::Kind::array:
                case Value::Kind::dictionary:
                {
                    const auto& refs = childRefs[index];
                    // A dictionary's list holds its keys followed by its values, so its number of
                    // entries is half the list. The references are then written in that same
                    // order, as readDictionary expects them.
                    const auto count = v.kind == Value::Kind::array ? refs.size() : refs.size() / 2;
                    writeSize (s, v.kind == Value::Kind::array ? 0xA0 : 0xD0, count);
                    for (auto r : refs)
                        writeBe (s, r, refSize);
                    break;
                }
            }
        }
    };
}

bool read (const void* data, std::size_t size, Value& out, juce::String* error)
{
    // Clearing matters, because setError keeps a text that is already there and a message from an
    // earlier call would hide the new one.
    if (error != nullptr)
        error->clear();
    if (data == nullptr || size == 0)
    {
        setError (error, "empty property list");
        return false;
    }
    const auto* bytes = static_cast<const juce::uint8*> (data);
    // Only seven characters are compared, while BinaryReader requires an eighth. A binary list
    // with another last digit is thus reported as unsuitable binary and not as broken XML.
    if (size >= 8 && std::memcmp (bytes, "bplist0", 7) == 0)
        return BinaryReader (bytes, size, error).read (out);
    return XmlReader (static_cast<const char*> (data), size, error).read (out);
}

bool writeBinary (const Value& value, juce::MemoryBlock& out)
{
    // The block is emptied first and again on failure, so it holds either a complete list or
    // nothing. Writing fails when the value nests deeper than maxDepth, the limit the readers also
    // apply.
    out.reset();
    BinaryWriter writer;
    if (writer.write (value, out))
        return true;
    out.reset();
    return false;
}
}
