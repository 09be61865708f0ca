#pragma once

#include "chat/HostedChatEngine.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <thread>

namespace dorvel
{
// Whether the hosted service offers an update or has a notice for the users, kept
// for the page. The processor checks every 15 minutes and polls on its timer.
// Message thread only, except the one background request.
class ClientStatus
{
public:
    // Opens an "https" address in the system's browser; false when it could not.
    using Opener = std::function<bool (const juce::String& url)>;

    // Without an opener, the system's browser (xdg-open, the address as one argument).
    explicit ClientStatus (Opener opener = {});
    // Cancels a request in flight (it ends within one watchdog step) and joins it.
    ~ClientStatus();

    // Does nothing and answers false while a request is in flight, or when the chat
    // configuration is not a usable hosted one; else starts POST /v1/client-status.
    bool checkClientStatus();

    // The single background request through the transport.
    void start (const juce::String& path, const juce::var& body);

    // Re-reads the dismissal file when it changed and takes over a finished request.
    void poll();

    // The notice {"id", "level", "text"} made from the service's "notice", or void.
    static juce::var noticeFrom (const juce::var& notice);

    // Remembers the file that holds the id of the notice the user hid, and reads it.
    void setNoticeDismissalFile (const juce::File&);
    const juce::File& noticeDismissalFile() const noexcept { return dismissalFile; }
    const juce::String& dismissedNotice() const noexcept { return dismissedId; }

    // Reads the dismissal file when its modification time changed.
    void readDismissal();

    // Hides a notice, for every rack that shares the dismissal file.
    juce::var dismissNotice (const juce::String& id);

    // Opens the held update's download page.
    juce::var openUpdate() const;

    // {"update": ..., "notice": ...}, each only while one is held (the notice only
    // while it is not the hidden one).
    juce::var toVar() const;

    // The transport of later checks; by default made from the chat configuration.
    std::function<HostedChatEngine::Transport (const ChatConfig&)> makeTransport;

    bool inFlight() const noexcept { return requestInFlight; }
    int checksStarted() const noexcept { return started; }

private:
    HostedChatEngine::Transport transport;
    std::thread requestThread;
    std::atomic<bool> cancelFlag { false };
    std::atomic<bool> doneFlag { false };
    bool requestInFlight = false;
    juce::String path;
    HostedChatEngine::Response response;
    juce::var update;
    juce::var notice;
    juce::File dismissalFile;
    juce::int64 dismissalTime = 0;
    juce::String dismissedId;
    Opener opener;
    int started = 0;

    JUCE_DECLARE_NON_COPYABLE (ClientStatus)
};
}
