/*
 * Checks that property lists are read from XML and binary form and written back in binary form.
 * The expected values are built in code and compared with golden files, first after reading and
 * then byte for byte after writing, so the order in which dictionary entries are set matters.
 * Rules the goldens do not reach are tested with short XML texts and with binary documents that
 * bplist assembles from raw objects. The last test cuts and alters a golden to show that damaged
 * input is refused or still gives a value that can be written.
 */
#include "discovery/PropertyListStandIn.h"

#include <gtest/gtest.h>

#include <cstring>

namespace dorvel
{
namespace
{
    using plist::Value;

    juce::File goldenFile (const char* name)
    {
        return juce::File (DORVEL_TEST_DATA_DIR).getChildFile ("plist").getChildFile (name);
    }

    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    // After a failed load the test goes on with whatever the block holds, and the recorded name
    // tells which file was at fault.
    juce::MemoryBlock golden (const char* name)
    {
        juce::MemoryBlock block;
        EXPECT_TRUE (goldenFile (name).loadFileAsData (block)) << name;
        return block;
    }

    Value bytesValue (std::initializer_list<int> bytes)
    {
        std::vector<juce::uint8> b;
        for (auto x : bytes)
            b.push_back (static_cast<juce::uint8> (x));
        return Value::data (b.data(), b.size());
    }

    // Data with a binary layout of its own: three header words, the last of them the number of
    // pairs, then an index and the bits of a float for each pair. With three pairs this makes 12 +
    // 24 = 36 bytes, written big-endian so that they do not depend on the machine.
    Value section()
    {
        juce::MemoryOutputStream out;
        auto be32 = [&] (juce::uint32 v) { out.writeIntBigEndian (static_cast<int> (v)); };
        // Copies the bits of the float instead of converting its value; 0.25f becomes 0x3E800000,
        // whereas a cast would give 0.
        auto bits = [] (float f) { juce::uint32 u; std::memcpy (&u, &f, 4); return u; };
        be32 (0); be32 (0); be32 (3);
        be32 (0); be32 (bits (0.25f));
        be32 (1); be32 (bits (0.5f));
        be32 (7); be32 (bits (-3.0f));
        return Value::data (out.getData(), out.getDataSize());
    }

    // The dictionary make_goldens.py writes, in its order.
    Value classInfo()
    {
        auto d = Value::dictionary();
        d.set ("version", Value::integerValue (0));
        d.set ("type", Value::integerValue (0x61756678));
        d.set ("subtype", Value::integerValue (0x476E3031));
        d.set ("manufacturer", Value::integerValue (0x44727631));
        d.set ("name", Value::string ("Init"));
        d.set ("data", section());
        // A binary object's marker byte has room for lengths up to 14. Forty bytes need the longer
        // form, in which the length follows as an integer.
        std::vector<juce::uint8> forty (40);
        for (int i = 0; i < 40; ++i)
            forty[(size_t) i] = (juce::uint8) i;
        d.set ("vstdata", Value::data (forty.data(), forty.size()));
        // Repeats the value of "name", which the binary form stores once and refers to twice.
        d.set ("label", Value::string ("Init"));
        // Exceeds the signed 64-bit range, so it comes back right only if the value is marked as
        // unsigned.
        d.set ("big", Value::unsignedValue ((juce::uint64 (1) << 63) + 5));
        // The next three need different widths in binary form: eight bytes for a negative number,
        // four for 70000 and eight again for 5000000000.
        d.set ("negative", Value::integerValue (-7));
        d.set ("wide", Value::integerValue (70000));
        d.set ("huge", Value::integerValue (5000000000LL));
        d.set ("ratio", Value::real (1.5));
        d.set ("on", Value::boolean (true));
        d.set ("off", Value::boolean (false));
        // Dates are seconds since the start of 2001 in UTC, the same count the XML date test
        // checks with 60.0 for one minute past.
        d.set ("saved", Value::date (611411445.0));
        auto list = Value::array();
        list.items.push_back (Value::integerValue (1));
        list.items.push_back (Value::string ("two"));
        list.items.push_back (bytesValue ({ 0, 1 }));
        list.items.push_back (Value::array());
        list.items.push_back (Value::dictionary());
        d.set ("list", list);
        // The literal is split before the "e" because that letter is a hexadecimal digit and would
        // otherwise become part of the escape \x9F. The last character lies outside the 16-bit
        // range and takes a surrogate pair in UTF-16.
        d.set ("text", Value::string ("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\x9B"));
        d.set ("empty", Value::string (""));
        // A length of 300 does not fit into one byte, so the length integer itself takes two.
        std::vector<juce::uint8> ff (300, 0xFF);
        d.set ("a string longer than fifteen characters", Value::data (ff.data(), ff.size()));
        return d;
    }

    // Large enough to need wider fields. The 300 numbers differ, so none is shared, and together
    // with the containers, keys and data they make more than 256 objects. The 70000 bytes push
    // offsets beyond 65535.
    Value many()
    {
        auto d = Value::dictionary();
        auto values = Value::array();
        for (int i = 1000; i < 1300; ++i)
            values.items.push_back (Value::integerValue (i));
        d.set ("values", values);
        std::vector<juce::uint8> zeros (70000, 0);
        d.set ("blob", Value::data (zeros.data(), zeros.size()));
        return d;
    }

    // Uids are a kind of their own and must not turn into integers. The value 3 fits into one byte
    // and 300 takes two.
    Value archive()
    {
        auto d = Value::dictionary();
        auto top = Value::dictionary();
        top.set ("root", Value::uidValue (3));
        d.set ("$top", top);
        auto objects = Value::array();
        objects.items.push_back (Value::string ("$null"));
        objects.items.push_back (Value::uidValue (300));
        d.set ("$objects", objects);
        return d;
    }

    bool readBlock (const juce::MemoryBlock& block, Value& out, juce::String* error = nullptr)
    {
        return plist::read (block.getData(), block.getSize(), out, error);
    }

    // Passes the length along, so an empty text arrives as a document of zero bytes.
    bool readText (const std::string& text, Value& out, juce::String* error = nullptr)
    {
        return plist::read (text.data(), text.size(), out, error);
    }

    // A binary property list from raw objects: one-byte references and offsets,
    // object 0 on top unless told otherwise.
    juce::MemoryBlock bplist (const std::vector<std::vector<juce::uint8>>& objects, juce::uint64 top = 0,
                              juce::uint64 claimedCount = 0)
    {
        // The layout is an eight-byte header, the objects, a table of their offsets and a trailer
        // of 32 bytes. The objects are copied as given, without a check, which lets a test put
        // broken ones in.
        std::vector<juce::uint8> out { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
        std::vector<juce::uint64> offsets;
        for (auto& o : objects)
        {
            // Counted from the start of the document, header included, so the first object is at
            // offset 8.
            offsets.push_back (out.size());
            out.insert (out.end(), o.begin(), o.end());
        }
        const auto table = out.size();
        // The table lies behind the objects, so its own position is larger than the offsets in it
        // and can decide their width. Two bytes are the limit here, which suits documents below
        // 65536 bytes.
        const unsigned offsetSize = table < 256 ? 1 : 2;
        for (auto o : offsets)
        {
            if (offsetSize == 2)
                out.push_back ((juce::uint8) (o >> 8));
            out.push_back ((juce::uint8) o);
        }
        std::vector<juce::uint8> trailer (32, 0);
        trailer[6] = (juce::uint8) offsetSize;
        // References take one byte, so an object can refer to indices 0 to 255 and no further.
        trailer[7] = 1;
        // Writes a trailer field as eight bytes, most significant first, starting at the given
        // position.
        auto put = [&] (int at, juce::uint64 v) { for (int i = 0; i < 8; ++i) trailer[(size_t) (at + i)] = (juce::uint8) (v >> (8 * (7 - i))); };
        // Zero stands for the real number of objects; another value makes the trailer claim a
        // count that the offset table does not have.
        put (8, claimedCount != 0 ? claimedCount : objects.size());
        put (16, top);
        put (24, table);
        out.insert (out.end(), trailer.begin(), trailer.end());
        return juce::MemoryBlock (out.data(), out.size());
    }
}

// Comparing both forms with one value built in code shows that they agree with each other and that
// neither reader loses a type, such as data or a date.
TEST (PropertyList, ReadsTheXmlAndBinaryGoldensAsTheSameDictionary)
{
    for (auto* name : { "classinfo.xml", "classinfo.bplist" })
    {
        Value v;
        juce::String error;
        ASSERT_TRUE (readBlock (golden (name), v, &error)) << name << ": " << error;
        EXPECT_TRUE (v == classInfo()) << name;
    }

    Value v;
    ASSERT_TRUE (readBlock (golden ("many.bplist"), v));
    EXPECT_TRUE (v == many());
    ASSERT_TRUE (readBlock (golden ("archive.bplist"), v));
    EXPECT_TRUE (v == archive());
}

// Equal bytes demand more than an equal value: the order of the objects, the sharing of equal
// scalars and the width of each number have to agree as well.
TEST (PropertyList, WritesTheSameBytesAsThePlatformsBinaryWriter)
{
    const std::pair<const char*, Value> cases[] = {
        { "classinfo.bplist", classInfo() }, // shared scalars, every kind, a 300-byte length
        { "many.bplist", many() },           // two-byte references, four-byte offsets
        { "archive.bplist", archive() },     // uids of one and two bytes
    };
    for (auto& [name, value] : cases)
    {
        juce::MemoryBlock written;
        ASSERT_TRUE (plist::writeBinary (value, written));
        EXPECT_TRUE (written == golden (name)) << name;

        // Checked apart from the golden, so a failure tells whether the writer merely differs from
        // the platform or produces something that does not read back.
        Value back;
        ASSERT_TRUE (readBlock (written, back));
        EXPECT_TRUE (back == value) << name;
    }
}

TEST (PropertyList, XmlTextRules)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* stringValue; // the value of key "k" when it is a string
    };
    // The accepted texts come first. Among the refused ones, "&#0;" names a character XML does not
    // allow, \xC3 starts a two-byte UTF-8 sequence that is not completed, 18446744073709551616 is
    // 2^64 and so one too large, and the date has a month 13. A key without a value and a value
    // without a key are refused too.
    const Case cases[] = {
        { "<plist><dict><key>k</key><string>a &amp; b &lt;c&gt; &#233;&#x263A;</string></dict></plist>", true,
          "a & b <c> \xC3\xA9\xE2\x98\xBA" },
        { "<plist><dict><key>k</key><string><![CDATA[<raw> & text]]></string></dict></plist>", true, "<raw> & text" },
        { "<plist><dict><!-- note --><key>k</key><!-- x --><string>v</string></dict></plist>", true, "v" },
        { "<dict><key>k</key><string>no wrapper</string></dict>", true, "no wrapper" },
        { "<plist><dict><key>k</key><string/></dict></plist>", true, "" },
        // A repeated key keeps its first position and takes its last value.
        { "<plist><dict><key>k</key><string>first</string><key>k</key><string>last</string></dict></plist>", true, "last" },
        { "<plist><dict><key>k</key><string>a<b/>c</string></dict></plist>", false, nullptr },
        { "<plist><dict><key>k</key><string>unterminated</dict></plist>", false, nullptr },
        { "<plist><dict><key>k</key></dict></plist>", false, nullptr },
        { "<plist><dict><string>v</string></dict></plist>", false, nullptr },
        { "<plist><dict><key>k</key><string>&bogus;</string></dict></plist>", false, nullptr },
        { "<plist><dict><key>k</key><string>&#0;</string></dict></plist>", false, nullptr },
        { "<plist><dict><key>k</key><string>\xC3</string></dict></plist>", false, nullptr },
        { "<plist><dict><key>k</key><data>!!!!</data></dict></plist>", false, nullptr },
        { "<plist><dict><key>k</key><integer>12x</integer></dict></plist>", false, nullptr },
        { "<plist><dict><key>k</key><integer>18446744073709551616</integer></dict></plist>", false, nullptr },
        { "<plist><dict><key>k</key><date>2020-13-01T00:00:00Z</date></dict></plist>", false, nullptr },
        { "<plist><dict/><dict/></plist>", false, nullptr },
        { "<plist></plist>", false, nullptr },
        { "", false, nullptr },
        { "not xml at all", false, nullptr },
    };

    for (auto& c : cases)
    {
        Value v;
        juce::String error;
        const bool ok = readText (c.text, v, &error);
        EXPECT_EQ (ok, c.ok) << c.text;
        if (! ok)
        {
            EXPECT_TRUE (error.isNotEmpty()) << c.text;
            continue;
        }
        if (c.stringValue == nullptr)
            continue;
        ASSERT_EQ (v.kind, Value::Kind::dictionary) << c.text;
        // For the repeated key this shows that the second value replaced the first instead of
        // adding an entry.
        ASSERT_EQ (v.entries.size(), 1u) << c.text;
        ASSERT_NE (v.find ("k"), nullptr);
        EXPECT_EQ (v.find ("k")->text, std::string (c.stringValue)) << c.text;
    }
}

// Puts the values into one array so that a single read covers them; the indices below follow the
// order in the text.
TEST (PropertyList, XmlNumbersDatesAndData)
{
    Value v;
    ASSERT_TRUE (readText ("<plist><array>"
                           "<integer> -0x10 </integer><integer>18446744073709551615</integer>"
                           "<real>-2.5e3</real><real>nan</real><real>+infinity</real><real>1e999</real>"
                           "<date>2001-01-01T00:01:00Z</date><date>1970-01-01T00:00:00Z</date>"
                           "<data>\n\tAAEC\n\tAw==\n</data><true/><false/></array></plist>",
                           v));
    // Has to stop the test on a mismatch, as the lines below index up to item 10.
    ASSERT_EQ (v.items.size(), 11u);
    EXPECT_EQ (v.items[0].integer, -16);
    EXPECT_TRUE (v.items[1].unsignedInteger);
    // The field is signed, so 2^64 - 1 is stored as the same 64 bits and has to be cast back; the
    // flag above tells the two readings apart.
    EXPECT_EQ (static_cast<juce::uint64> (v.items[1].integer), ~juce::uint64 (0));
    EXPECT_EQ (v.items[2].number, -2500.0);
    EXPECT_TRUE (std::isnan (v.items[3].number));
    EXPECT_TRUE (std::isinf (v.items[4].number));
    // 1e999 is beyond the range of a double and becomes infinity instead of an error.
    EXPECT_TRUE (std::isinf (v.items[5].number));
    EXPECT_EQ (v.items[6].number, 60.0);
    // Dates before 2001 are negative: 1970 is 11323 days earlier, times 86400 seconds.
    EXPECT_EQ (v.items[7].number, -978307200.0);
    // The line breaks and tabs inside the base64 text are skipped; "AAECAw==" decodes to four
    // bytes.
    EXPECT_TRUE (v.items[8] == bytesValue ({ 0, 1, 2, 3 }));
    EXPECT_TRUE (v.items[9].flag);
    EXPECT_FALSE (v.items[10].flag);
}

TEST (PropertyList, BinaryStringsAndIntegers)
{
    // ASCII with a byte above 0x7F (read as Latin-1), UTF-16 with a surrogate pair and
    // a lone surrogate, and the four integer widths.
    const auto block = bplist ({
        { 0xA7, 1, 2, 3, 4, 5, 6, 7 },
        { 0x52, 'a', 0xE9 },
        { 0x64, 0x00, 'h', 0xD8, 0x3C, 0xDF, 0x9B, 0xD8, 0x00 },
        { 0x10, 0xFF },
        { 0x11, 0x01, 0x00 },
        { 0x12, 0x00, 0x01, 0x00, 0x00 },
        { 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE },
        { 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 1 },
    });
    Value v;
    juce::String error;
    ASSERT_TRUE (readBlock (block, v, &error)) << error;
    ASSERT_EQ (v.items.size(), 7u);
    EXPECT_EQ (v.items[0].text, "a\xC3\xA9");
    // The units D83C and DF9B combine to U+1F39B, four bytes in UTF-8. The lone D800 has no
    // partner and becomes the replacement character U+FFFD instead of failing the document.
    EXPECT_EQ (v.items[1].text, "h\xF0\x9F\x8E\x9B\xEF\xBF\xBD");
    // Integers of one, two and four bytes are unsigned, so 0xFF is 255 and not -1. The eight-byte
    // form is signed, which makes the value ending in 0xFE -2.
    EXPECT_EQ (v.items[2].integer, 255);
    EXPECT_EQ (v.items[3].integer, 256);
    EXPECT_EQ (v.items[4].integer, 65536);
    EXPECT_EQ (v.items[5].integer, -2);
    // The sixteen-byte form holds numbers above the signed range; its upper eight bytes are zero
    // here, so the value still fits into 64 bits.
    EXPECT_TRUE (v.items[6].unsignedInteger);
    EXPECT_EQ (static_cast<juce::uint64> (v.items[6].integer), (juce::uint64 (1) << 63) + 1);
}

TEST (PropertyList, RefusesDamagedBinaryDocuments)
{
    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
    };

    // 254 arrays, each holding the next (one-byte references reach 255 objects).
    std::vector<std::vector<juce::uint8>> deep;
    // Object i refers to object i + 1, and the last array refers to the boolean added after the
    // loop.
    for (int i = 0; i < 254; ++i)
        deep.push_back ({ 0xA1, (juce::uint8) (i + 1) });
    deep.push_back ({ 0x09 });

    // 40 arrays each holding the next one twice: 2^40 objects once expanded.
    std::vector<std::vector<juce::uint8>> doubling;
    // The document takes about 200 bytes and has no cycle, and its depth of 40 is harmless, so
    // neither of those checks stops it. The reader has to limit how many objects it expands.
    for (int i = 0; i < 40; ++i)
        doubling.push_back ({ 0xA2, (juce::uint8) (i + 1), (juce::uint8) (i + 1) });
    doubling.push_back ({ 0x09 });

    // Several lengths are chosen for their arithmetic. The string claims 2^63 UTF-16 units, which
    // doubled to bytes wraps to 0 in 64 bits, so the count has to be checked before it is
    // multiplied. The data claims 2^62 bytes where two follow, and the dictionary claims 2^28
    // pairs. The sixteen-byte integer has a bit set in its upper half, which no 64-bit value can
    // hold.
    const Case cases[] = {
        { "too short", bplist ({}) },
        { "array holding itself", bplist ({ { 0xA1, 0 } }) },
        { "two arrays holding each other", bplist ({ { 0xA1, 1 }, { 0xA1, 0 } }) },
        { "reference past the objects", bplist ({ { 0xA1, 5 } }) },
        { "top object past the objects", bplist ({ { 0x09 } }, 3) },
        { "object count past the offset table", bplist ({ { 0x09 } }, 0, 1000) },
        { "data longer than the file", bplist ({ { 0x4F, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0, 1, 2 } }) },
        { "string count that overflows", bplist ({ { 0x6F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0 } }) },
        { "dictionary past the end", bplist ({ { 0xDF, 0x12, 0x10, 0, 0, 0, 0 } }) },
        { "length with a wide integer marker", bplist ({ { 0x4F, 0x14, 0, 0 } }) },
        { "null object", bplist ({ { 0x00 } }) },
        { "set object", bplist ({ { 0xC0 } }) },
        { "uid of nine bytes", bplist ({ { 0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9 } }) },
        { "sixteen-byte integer out of range", bplist ({ { 0x14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } }) },
        { "exponential sharing", bplist (doubling) },
    };

    for (auto& c : cases)
    {
        Value v;
        juce::String error;
        EXPECT_FALSE (readBlock (c.block, v, &error)) << c.what;
        EXPECT_TRUE (error.isNotEmpty()) << c.what;
    }

    // A chain of 255 nested arrays is fine; one deeper than maxDepth is not (XML).
    Value v;
    EXPECT_TRUE (readBlock (bplist (deep), v));
    std::string nested;
    // The closing tags are written as well, so the text is well formed and the depth is the one
    // reason to refuse it. The exact message below confirms that.
    for (int i = 0; i < plist::maxDepth + 2; ++i)
        nested += "<array>";
    for (int i = 0; i < plist::maxDepth + 2; ++i)
        nested += "</array>";
    juce::String error;
    EXPECT_FALSE (readText (nested, v, &error));
    EXPECT_EQ (error, "property list nests too deeply");
}

TEST (PropertyList, SurvivesEveryTruncationAndByteChangeOfAGolden)
{
    const auto original = golden ("classinfo.bplist");
    Value v;
    // A binary document is read from the trailer at its end, so no shorter part of it is valid,
    // not even one that lacks a single byte.
    for (size_t n = 0; n < original.getSize(); ++n)
        EXPECT_FALSE (plist::read (original.getData(), n, v)) << n;

    // The masks are combined with the byte by exclusive or: 0xFF inverts it, 0x0F changes its
    // lower half, 0x80 its top bit, and 0x00 leaves it as it is. A marker 0x5F becomes 0xA0, 0x50
    // and 0xDF, so kinds and lengths both get changed.
    for (size_t i = 0; i < original.getSize(); ++i)
        for (int change : { 0x00, 0xFF, 0x0F, 0x80 })
        {
            // A fresh copy for each change, so that the document differs from the golden in one
            // byte at the most.
            auto damaged = original;
            static_cast<juce::uint8*> (damaged.getData())[i] ^= (juce::uint8) change;
            juce::String error;
            // Either result is allowed, as a changed letter in a string still gives a valid
            // document. What is required is that the reader returns, and that a value it accepts
            // can be written again.
            if (plist::read (damaged.getData(), damaged.getSize(), v, &error))
            {
                juce::MemoryBlock written;
                EXPECT_TRUE (plist::writeBinary (v, written));
            }
        }
}
}
