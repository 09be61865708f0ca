/*
 * Passes closures from other threads to a single worker through a queue guarded by a mutex. Jobs
 * are taken from the front, so they run in the order posted.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace dorvel::bench
{
// Runs posted jobs one after another on a thread of its own, as the message thread would.
class JobThread
{
public:
    JobThread() : worker ([this] { loop(); }) {}
    ~JobThread()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            stopping = true;
        }
        wake.notify_one();
        worker.join();
    }

    bool post (std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            jobs.push_back (std::move (job));
        }
        wake.notify_one();
        return true;
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> hold (lock);
        for (;;)
        {
            wake.wait (hold, [this] { return stopping || ! jobs.empty(); });
            // Tested before the queue: jobs still waiting at destruction are dropped, while a
            // running one is finished before join returns.
            if (stopping)
                return;
            auto job = std::move (jobs.front());
            jobs.pop_front();
            // Released so that a job can itself call post without deadlock.
            hold.unlock();
            job();
            hold.lock();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    // Declared last because the thread starts at once and uses the members above.
    std::thread worker;
};
}
