#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// Whether the hosted service offers an update or has a notice for the users, kept
// for the page. Message thread only.
//
// This build cannot reach the service: a check that the chat configuration allows
// starts and ends at once with nothing to offer, so the page shows neither an
// update nor a notice.
class ClientStatus
{
public:
    ClientStatus() = default;

    // Remembers the file that holds the id of the notice the user hid, and reads it.
    void setNoticeDismissalFile (const juce::File&);
    const juce::File& noticeDismissalFile() const noexcept { return dismissalFile; }
    const juce::String& dismissedNotice() const noexcept { return dismissedId; }

    // Takes over a finished status request.
    void poll();

    // True when a status request was started; false while one is in flight or the
    // chat configuration names no usable hosted service.
    bool checkClientStatus();

    // {"update": ..., "notice": ...}, each only while one is held.
    juce::var toVar() const;

    int checksStarted() const noexcept { return started; }
    int polls() const noexcept { return polled; }

private:
    void readDismissal();

    juce::File dismissalFile;
    juce::String dismissedId;
    int started = 0;
    int polled = 0;
};
}
