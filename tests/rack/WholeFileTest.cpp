#include "rack/WholeFile.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <optional>

namespace dorvel
{
TEST (WholeFile, ReadsAtMostTheLimitAndNoFileThatHoldsMore)
{
    testing::ScratchFolder folder;
    (folder / "empty").create();
    (folder / "four").replaceWithText ("abcd");

    const struct
    {
        juce::File file;
        juce::int64 limit;
        std::optional<juce::String> read; // nullopt: refused
    } cases[] = {
        { folder / "empty", 0, juce::String() },
        { folder / "four", 4, juce::String ("abcd") },
        { folder / "four", 3, std::nullopt },
        { folder / "missing", 100, std::nullopt },
        // Its size says 0 bytes, yet it holds more: as if it grew while it was read.
        { juce::File ("/proc/self/status"), 1 << 20, std::nullopt },
    };
    for (auto& c : cases)
    {
        juce::MemoryBlock out ("left over", 9);
        EXPECT_EQ (readAtMost (c.file, c.limit, out), c.read.has_value()) << c.file.getFullPathName();
        EXPECT_EQ (out.toString(), c.read.value_or (juce::String())) << c.file.getFullPathName();
    }
}
}
