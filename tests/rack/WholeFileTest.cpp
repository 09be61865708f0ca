#include "rack/WholeFile.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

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

// Only a regular file is read, and in a folder of the product's own not through a
// link: a FIFO is refused at once (no writer ever comes), a link to an endless
// device is refused before a byte is read, and each refusal says why. A read of
// the head alone checks the same way.
TEST (WholeFile, ReadsOnlyRegularFilesAndRefusesLinksWhereAsked)
{
    testing::ScratchFolder folder;
    (folder / "four").replaceWithText ("abcd");
    ASSERT_EQ (::mkfifo ((folder / "fifo").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (folder / "zero", true));
    ASSERT_TRUE ((folder / "four").createSymbolicLink (folder / "link", true));

    const struct
    {
        juce::File file;
        Links links;
        juce::String refusal; // empty: read
    } cases[] = {
        { folder / "link", Links::follow, {} },
        { folder / "link", Links::refuse, "is a symbolic link" },
        { folder / "four", Links::refuse, {} },
        { folder / "fifo", Links::follow, "is not a regular file" },
        { folder / "zero", Links::follow, "is not a regular file" },
        { folder / "zero", Links::refuse, "is a symbolic link" },
        { folder.file(), Links::follow, "is not a regular file" },
        { folder / "missing", Links::refuse, "does not exist" },
    };
    for (auto& c : cases)
    {
        juce::MemoryBlock out, head;
        const auto refusal = readWholeFile (c.file, 1 << 20, out, c.links);
        EXPECT_EQ (readFileHead (c.file, 3, head, c.links), refusal) << c.file.getFullPathName();
        if (c.refusal.isEmpty())
        {
            EXPECT_EQ (refusal, "") << c.file.getFullPathName();
            EXPECT_EQ (out.toString(), "abcd");
            EXPECT_EQ (head.toString(), "abc");
        }
        else
        {
            EXPECT_TRUE (refusal.startsWith (c.file.getFullPathName()) && refusal.contains (c.refusal))
                << c.file.getFullPathName() << ": " << refusal;
            EXPECT_EQ (out.getSize(), 0u);
            EXPECT_EQ (head.getSize(), 0u);
        }
    }
}
}
