#pragma once

#include "discovery/PluginScanner.h"
#include "tests/discovery/ScanTestSupport.h"

#include <atomic>
#include <mutex>

namespace dorvel::testing
{
// Runs one scan on a thread of its own, so that the test can move the clock, stop
// the thread or watch the progress meanwhile.
class ScanThread : public juce::Thread
{
public:
    ScanThread (std::function<int()> scanToRun) : juce::Thread ("Dorvel scan"), scan (std::move (scanToRun)) {}
    ~ScanThread() override { stopThread (60000); }

    void run() override
    {
        result = scan();
        finished = true;
    }

    std::atomic<int> result { 0 };
    std::atomic<bool> finished { false };

private:
    std::function<int()> scan;
};

// One line of the scan log, split into its six fields.
struct ScanLogLine
{
    juce::String time, id, outcome, exit, ms, detail;
};

inline std::vector<ScanLogLine> readScanLog (const juce::File& cacheFolder)
{
    std::vector<ScanLogLine> result;
    for (auto& line : linesOf (cacheFolder.getChildFile (PluginScanner::scanLogFile)))
    {
        auto f = juce::StringArray::fromTokens (line, "\t", "");
        while (f.size() < 6)
            f.add ({});
        result.push_back ({ f[0], f[1], f[2], f[3], f[4], f[5] });
    }
    return result;
}

// The outcomes logged for one identifier, in order.
inline juce::StringArray outcomesFor (const std::vector<ScanLogLine>& log, const juce::String& id)
{
    juce::StringArray outcomes;
    for (auto& l : log)
        if (l.id == id)
            outcomes.add (l.outcome);
    return outcomes;
}

inline const ScanLogLine* lastLineFor (const std::vector<ScanLogLine>& log, const juce::String& id)
{
    const ScanLogLine* found = nullptr;
    for (auto& l : log)
        if (l.id == id)
            found = &l;
    return found;
}

inline bool processGone (int pid)
{
    return pid > 0 && ::kill (pid, 0) != 0;
}
}
