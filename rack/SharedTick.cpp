#include "rack/SharedTick.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace dorvel
{
// The one timer behind every SharedTick of the process.
class SharedBeat : private juce::Timer,
                   public std::enable_shared_from_this<SharedBeat>
{
public:
    ~SharedBeat() override { stopTimer(); }

    // The beat of the members alive, made for the first.
    static std::shared_ptr<SharedBeat> get()
    {
        static std::mutex made;
        static std::weak_ptr<SharedBeat> current;
        const std::lock_guard<std::mutex> hold (made);
        auto beat = current.lock();
        if (beat == nullptr)
        {
            beat = std::make_shared<SharedBeat>();
            current = beat;
        }
        return beat;
    }

    void join (SharedTick* member, int periodMs)
    {
        const std::lock_guard<std::mutex> hold (mutex);
        if (std::find (list.begin(), list.end(), member) == list.end())
            list.push_back (member);
        if (! isTimerRunning())
            startTimer (periodMs);
    }

    void leave (SharedTick* member)
    {
        const std::lock_guard<std::mutex> hold (mutex);
        list.erase (std::remove (list.begin(), list.end(), member), list.end());
        if (list.empty())
            stopTimer();
    }

    bool holds (const SharedTick* member) const
    {
        const std::lock_guard<std::mutex> hold (mutex);
        return std::find (list.begin(), list.end(), member) != list.end();
    }

    int size() const
    {
        const std::lock_guard<std::mutex> hold (mutex);
        return (int) list.size();
    }

private:
    void timerCallback() override
    {
        // A tick may destroy the last member (a host that deletes the rack from a
        // loop run inside it): the beat stays until this call is over.
        const auto keep = shared_from_this();
        std::vector<SharedTick*> now;
        {
            const std::lock_guard<std::mutex> hold (mutex);
            now = list;
        }
        // A member that left during an earlier member's tick is not called again.
        for (auto* member : now)
            if (holds (member))
                member->tick();
    }

    mutable std::mutex mutex;
    std::vector<SharedTick*> list;
};

SharedTick::SharedTick (Tick t) : tick (std::move (t)), beat (SharedBeat::get())
{
}

SharedTick::~SharedTick()
{
    stop();
}

void SharedTick::start (int periodMs)
{
    beat->join (this, periodMs);
}

void SharedTick::stop()
{
    beat->leave (this);
}

bool SharedTick::running() const
{
    return beat->holds (this);
}

int SharedTick::members()
{
    return SharedBeat::get()->size();
}
}
