#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>

namespace dorvel::testing
{
// The test thread is the message thread: these run its dispatch loop.
void pumpMessages (int milliseconds);

// Runs the dispatch loop until `done` answers true or the time is up (real time).
// The default time is long beside a busy machine's delays under a sanitizer: it
// is spent in full only when the test fails.
bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 60000);

// A second thread that plays the host's audio thread: it calls `block` over and
// over until stopped, pausing `intervalMs` between calls (0 = none).
class AudioThread
{
public:
    explicit AudioThread (std::function<void()> block, int intervalMs = 0);
    ~AudioThread();

    void stop();
    int blocksRun() const noexcept { return runs.load(); }

private:
    class Worker;
    std::unique_ptr<Worker> worker;
    std::atomic<int> runs { 0 };
};
}
