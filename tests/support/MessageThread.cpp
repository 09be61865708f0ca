/*
 * Lets a test drive the message loop from its own thread while a worker plays the audio thread
 * beside it.
 */
#include "tests/support/MessageThread.h"

namespace dorvel::testing
{
void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    while (! done())
    {
        // The unsigned difference stays right when the counter wraps; `done` gets a last chance
        // after a slow pump.
        if (juce::Time::getMillisecondCounter() - start > (juce::uint32) timeoutMs)
            return done();
        pumpMessages (2);
    }
    return true;
}

class AudioThread::Worker : public juce::Thread
{
public:
    Worker (std::function<void()> b, int interval, std::atomic<int>& r)
        : juce::Thread ("Dorvel test audio"), block (std::move (b)), intervalMs (interval), runs (r)
    {
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            block();
            runs.fetch_add (1);
            if (intervalMs > 0)
                wait (intervalMs);
        }
    }

private:
    std::function<void()> block;
    int intervalMs;
    std::atomic<int>& runs;
};

AudioThread::AudioThread (std::function<void()> block, int intervalMs)
    : worker (std::make_unique<Worker> (std::move (block), intervalMs, runs))
{
    // Started only here, because `runs` is declared after `worker` and is not yet initialised when
    // the worker takes its reference.
    worker->startThread (juce::Thread::Priority::high);
}

AudioThread::~AudioThread() { stop(); }

void AudioThread::stop()
{
    if (worker != nullptr)
    {
        // The flag is set before the wake-up, so a worker pausing in `wait` sees it and leaves.
        worker->signalThreadShouldExit();
        worker->notify();
        worker->waitForThreadToExit (-1);
    }
}
}
