#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace dorvel
{
class SharedBeat;

// A periodic tick on the message thread that every rack of a process shares. Each
// rack with a timer of its own would fire at its own moment of the period, and an
// idle host holding many racks would wake for each one; joined, the racks' ticks
// run one after another on one wake of the framework's timer thread and message
// thread.
//
// Threads: `start` and the tick on the message thread; `stop` (and so the
// destructor) from any thread: once it returns, no tick of this member begins.
class SharedTick
{
public:
    using Tick = std::function<void()>;

    explicit SharedTick (Tick tick);
    ~SharedTick();

    SharedTick (const SharedTick&) = delete;
    SharedTick& operator= (const SharedTick&) = delete;

    // Joins the process's beat of `periodMs` (the first member sets the period for
    // all; every rack asks for the same); the first tick comes at its next beat.
    void start (int periodMs);
    void stop();
    bool running() const;

    // Members of this process's beat; for tests.
    static int members();

private:
    friend class SharedBeat;
    const Tick tick;
    const std::shared_ptr<SharedBeat> beat; // shared by the members alive
};
}
