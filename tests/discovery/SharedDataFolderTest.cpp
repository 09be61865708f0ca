// Host processes that share one data folder and change its files at the same time:
// every read-modify-write keeps what the others wrote.

#include "discovery/PluginScanner.h"
#include "tests/discovery/ChildRun.h"
#include "tests/discovery/ScanTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/wait.h>

namespace dorvel
{
namespace
{
    // Starts `hosts` children of the shared-folder program at once and waits for all.
    void runAtOnce (int hosts, const char* mode, const juce::File& target, int count)
    {
        std::vector<std::unique_ptr<testing::ChildRun>> runs;
        for (int h = 0; h < hosts; ++h)
            runs.push_back (std::make_unique<testing::ChildRun> (std::vector<std::string> {
                DORVEL_SHARED_FOLDER_CHILD, mode, target.getFullPathName().toStdString(), "h" + std::to_string (h),
                std::to_string (count) }));
        for (auto& run : runs)
        {
            const auto status = run->wait (120000);
            ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
        }
    }
}

TEST (SharedDataFolder, ScansSavedAtOnceKeepEveryPluginAndBlacklistEntry)
{
    const testing::ScratchFolder scratch;
    const auto folder = scratch / "data";
    constexpr int hosts = 4, each = 15;
    runAtOnce (hosts, "cache", folder, each);

    juce::AudioPluginFormatManager formats;
    PluginScanner scanner (formats, folder);
    ASSERT_TRUE (scanner.load());
    EXPECT_EQ (scanner.knownList().getNumTypes(), hosts * each);
    EXPECT_EQ (scanner.blacklist().size(), hosts * each);
    EXPECT_EQ (scanner.knownList().getBlacklistedFiles().size(), hosts * each);
}

TEST (SharedDataFolder, HostsCuttingOneLogLoseNoLine)
{
    const testing::ScratchFolder scratch;
    const auto log = scratch / "Logs" / "sonivane.log";
    // Just under the size at which a log is cut: every further line makes a cut.
    juce::String filler;
    const auto line = juce::String::repeatedString ("x", 99) + "\n";
    for (int i = 0; i < 5240; ++i)
        filler << line;
    testing::writeBytes (log, filler.toStdString());

    constexpr int hosts = 4, each = 40;
    runAtOnce (hosts, "log", log, each);

    const auto text = log.loadFileAsString();
    for (int h = 0; h < hosts; ++h)
        for (int i = 0; i < each; ++i)
            EXPECT_TRUE (text.contains ("line h" + juce::String (h) + " " + juce::String (i) + "\r\n")
                         || text.contains ("line h" + juce::String (h) + " " + juce::String (i) + "\n"))
                << "h" << h << " " << i;
}
}
