#pragma once

#include "chat/ChatConfig.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace dorvel
{
// One thing the engine reports about the running turn, delivered on the message
// thread.
struct ChatEvent
{
    enum class Kind
    {
        text,     // text: a note or the final answer
        finished, // the turn completed: sessionId, changes, measured, verification
        failed,   // text: a short lower-case detail; failure: its kind
        phase,    // text: the progress word
        draft     // text: the answer as drafted so far
    };

    // What went wrong; each kind has its own sentence for the user.
    enum class Failure
    {
        unknown,
        credentialRefused,
        rateLimited,
        runInProgress,
        requestFailed,
        sessionLost,
        clientOutdated,
        runGone,
        serviceUnavailable,
        rackUnfinished
    };

    Kind kind = Kind::text;
    juce::String text;
    juce::String sessionId;
    Failure failure = Failure::unknown;
    juce::var changes;   // array of change records, void when none
    juce::var measured;  // object of measured figures, void when none
    juce::String verification; // "verified", "partial", "unverified" or empty

    static ChatEvent finished (const juce::String& sessionId, const juce::var& changes, const juce::var& measured,
                               const juce::String& verification)
    {
        ChatEvent event;
        event.kind = Kind::finished;
        event.sessionId = sessionId;
        event.changes = changes;
        event.measured = measured;
        event.verification = verification;
        return event;
    }
};

// The assistant engine of one rack's chat, owned by its ChatSession. Message
// thread only.
class ChatEngine
{
public:
    using OnEvent = std::function<void (const ChatEvent&)>;

    virtual ~ChatEngine() = default;

    // Begins a turn with the prompt, continuing the service session `sessionId`
    // (empty: a new one). Every event of the turn reaches `onEvent` on the
    // message thread.
    virtual void start (const juce::String& text, const juce::String& sessionId, OnEvent onEvent) = 0;

    // Ends the running turn at once.
    virtual void stop() = 0;

    virtual bool hosted() const = 0;

    // Takes new credentials for later turns; false when they cannot be used.
    virtual bool updateCredentials (const ChatConfig&) = 0;
};
}
