#pragma once

#include "dispatch/SessionHub.h"

#include <atomic>
#include <string>

namespace dorvel
{
// One tool call handed from a connection's thread to the message thread; shared
// by both and freed with its last holder. `result` is written before `done` is
// signalled and read only after it.
struct SessionHub::Job
{
    juce::String tool;
    juce::String instance;
    juce::var args;
    juce::var result;
    juce::WaitableEvent done { true };
    std::atomic<bool> cancelled { false };
};

// One accepted connection and the thread that serves it.
class SessionHub::ClientSession : public juce::Thread
{
public:
    ClientSession (SessionHub& owner, std::unique_ptr<LoopbackSocket> connection);
    ~ClientSession() override;

    // Ends the connection for the thread: a waiting read or write returns.
    void interrupt();

    LoopbackSocket& connection() const noexcept { return *socket; }
    // Set by `admit` under the sessions lock, so that a session is never both
    // admitted and closed to make room.
    std::atomic<bool> authenticated { false };
    bool evicted = false; // guarded by the sessions lock

private:
    void run() override;
    // Answers one line; false when the connection is to close.
    bool serveLine (const std::string& line);

    SessionHub& hub;
    const std::unique_ptr<LoopbackSocket> socket;
};
}
