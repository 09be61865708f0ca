#include "rack/Base64Block.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <cstring>

namespace dorvel
{
namespace
{
    juce::MemoryBlock bytes (size_t size)
    {
        juce::MemoryBlock block (size);
        for (size_t i = 0; i < size; ++i)
            block[i] = (char) (i * 37 + 11);
        return block;
    }

    // The framework's own comparison hands memcmp a null pointer for empty blocks.
    bool sameBytes (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
    {
        return a.getSize() == b.getSize() && (a.getSize() == 0 || std::memcmp (a.getData(), b.getData(), a.getSize()) == 0);
    }
}

TEST (Base64Block, BlocksOfEverySizeComeBackByteForByte)
{
    for (size_t size : { 0, 1, 2, 3, 4, 5, 255, 1000, 65537 })
    {
        const auto block = bytes (size);
        const auto text = base64Block::encode (block);
        EXPECT_TRUE (text.startsWith (juce::String ((int) size) + ".")) << size;

        juce::MemoryBlock back ("old", 3);
        ASSERT_TRUE (base64Block::decode (text, back)) << size;
        EXPECT_TRUE (sameBytes (back, block)) << size;
    }

    juce::MemoryBlock empty ("old", 3);
    EXPECT_TRUE (base64Block::decode ("0.", empty));
    EXPECT_EQ (empty.getSize(), 0u);
}

TEST (Base64Block, CountsThatThePayloadCannotHoldAreRefusedBeforeAnythingIsMade)
{
    // "Hello" is 5 bytes in 7 symbols; 7 symbols hold at most 5 bytes.
    const auto hello = base64Block::encode (juce::MemoryBlock ("Hello", 5));
    const auto payload = hello.fromFirstOccurrenceOf (".", false, false);
    ASSERT_EQ (payload.length(), 7);

    struct Case
    {
        juce::String text;
        bool decodes;
    };
    const Case cases[] = {
        { hello, true },
        { "4." + payload, true },  // fewer bytes than the symbols carry: the rest is ignored
        { "6." + payload, false }, // more than 7 symbols hold
        { "-1." + payload, false }, // negative: the framework would size the block to almost 2^64 bytes
        { "-5.", false },
        { "2147483647.", false },
        { "18446744073709551615." + payload, false },
        { "99999999999999999999999999." + payload, false },
        { "+5." + payload, false },
        { " 5." + payload, false },
        { "5x." + payload, false },
        { "." + payload, false }, // no count at all
        { "", false },            // a missing member reads as the empty text
        { "12345", false },       // no point
    };
    for (auto& c : cases)
    {
        juce::MemoryBlock out ("kept", 4);
        EXPECT_EQ (base64Block::decode (c.text, out), c.decodes) << c.text;
        if (! c.decodes)
        {
            EXPECT_TRUE (sameBytes (out, juce::MemoryBlock ("kept", 4))) << c.text;
        }
    }
}
}
