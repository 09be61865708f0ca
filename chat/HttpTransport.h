#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace dorvel
{
// The watchdog of one request: a thread that looks every 25 ms whether the caller's
// cancelled flag is set or the time-out has passed since it started, and then calls
// `expire` once (which ends the connect or read in progress). Destroying it tells
// it to stop and joins it; a watchdog told to stop never calls `expire`.
class StreamDeadline
{
public:
    static constexpr int stepMs = 25;

    StreamDeadline (int timeoutMs, const std::atomic<bool>& cancelled, std::function<void()> expire);
    ~StreamDeadline();

    // Whether `expire` was called.
    bool expired() const noexcept { return fired.load(); }

private:
    void watch();

    const int timeoutMs;
    const std::atomic<bool>& cancelled;
    std::function<void()> expire;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> fired { false };
    std::thread thread;
};

// Delivers the cancel requests of ended runs in the background, so that no chat
// thread waits for them. One per host process (`process()`), made at first use;
// a thread "Sonivane cancel sender" runs while jobs are queued. A job gets the
// sender's cancel flag, which is set when the sender stops (at exit): the request
// in flight then ends within one watchdog step, and the jobs left are dropped.
class CancelSender
{
public:
    using Job = std::function<void (std::atomic<bool>& cancelled)>;
    static constexpr int maxJobs = 64;

    CancelSender();
    // Stops as above; in a process other than the one that made it (a fork without
    // exec) it does nothing at all, since the thread it knew is not there.
    ~CancelSender();

    static CancelSender& process();

    // Queues a job; dropped without a trace when the sender is stopping or already
    // holds 64. False when dropped.
    bool post (Job job);

    // Jobs waiting and the job in flight; for tests.
    int pending() const;

private:
    void drain();

    mutable std::mutex mutex;
    std::deque<Job> jobs;
    bool stopping = false;
    bool running = false;
    int inFlight = 0;
    std::atomic<bool> cancelFlag { false };
    std::unique_ptr<std::thread> thread;
    const int ownerPid;
};
}
