#pragma once

#include "chat/ChatEngine.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

namespace dorvel
{
class ActivityLog;

// The conversation of one rack: its current messages, the archive of earlier
// conversations, the turn that runs, and the chat object the page reads. Saved with
// the project through saveState and restoreState (ChatHistory.cpp). Message thread
// only; the engine's events reach it there, and events of a stopped or replaced
// turn are dropped even when they were already queued.
class ChatSession
{
public:
    struct Message
    {
        juce::String id;    // "m" + the session's message number
        juce::String role;  // "user", "ai" or "tool"
        juce::String text;  // at most 32000 characters (then "…")
        juce::int64 ts = 0; // milliseconds since 1970
        juce::var changes;  // array of change records; void when none
        juce::var measured; // object of measured figures; void when none
        juce::String verification;
        bool notice = false; // a "tool" line of the rack's own (a notice, a turn's end), not a change record
    };

    struct Conversation
    {
        juce::String id;    // "c" + the session's conversation number
        juce::String title; // at most 60 characters (80 when restored from a project)
        juce::int64 ts = 0; // ts of its newest message
        std::deque<Message> messages;
    };

    static constexpr int maxTextChars = 32000;
    static constexpr int maxMessages = 200;
    static constexpr int maxSendChars = 8000;
    static constexpr int maxConversations = 20;
    static constexpr int maxTitleChars = 60;

    // `engine` may be null (the rack has no chat); `activityLog` may be null.
    // `onChange` is called after each change the page can see, except during a restore.
    ChatSession (std::unique_ptr<ChatEngine> engine, ActivityLog* activityLog, std::function<void()> onChange);

    // Ends the turn and destroys the engine (which cancels its run) before the rest.
    ~ChatSession();

    // The process-wide revision counter: adds one and returns the new value, so no
    // two sessions ever show the same revision.
    static juce::int64 nextRev();

    bool busy() const noexcept { return isBusy; }
    ChatEngine* engine() const noexcept { return chatEngine.get(); }
    juce::int64 rev() const noexcept { return revision; }
    const std::deque<Message>& messages() const noexcept { return current; }
    const std::deque<Conversation>& conversations() const noexcept { return archive; }
    const juce::String& serviceSession() const noexcept { return sessionId; }

    // The page's chat calls; answers {"ok": true} or {"ok": false, "error": sentence}.
    juce::var send (const juce::String& text);
    juce::var stop();
    juce::var newConversation();
    juce::var openConversation (const juce::String& conversationId);

    // Ends a running turn with "stopped: the rack changed".
    void stopBecauseTheChainChanged();

    // Ends a running turn with a "tool" line giving the reason; always {"ok": true}.
    juce::var endTurn (const juce::String& reason);

    // While a turn runs: the assistant's new rack actions become "tool" lines.
    void pollActivity (bool notify);

    // A "tool" line from outside (for example the latency notice).
    void notice (const juce::String& text);

    // The user's sentence for a failure of this turn.
    juce::String sentenceFor (ChatEvent::Failure) const;

    // One event of the running turn.
    void onEvent (const ChatEvent&);

    // {"log_path", "config_path", "last_error"}.
    juce::var diagnostics() const;
    static juce::var diagnostics (const juce::String& lastError);

    // The chat object of the page; rebuilt only when the revision moved, and never
    // changed once handed out.
    juce::var toVar() const;

    // The saved chat state within its text budgets; a saved conversation this build
    // could not read is handed back as it came until the conversation changes.
    juce::var saveState() const;

    // Replaces the whole conversation with a saved one; leaves the session idle.
    void restoreState (const juce::var& saved);

    // The first prompt of a new service session: the recent transcript, then the request.
    juce::String withRestoredContext (const juce::String& request) const;

    // The title of a conversation: its first user message on one line, at most 60 characters.
    static juce::String titleOf (const std::deque<Message>& messages);

private:
    void add (const juce::String& role, const juce::String& text, bool notice = false);
    void archiveCurrent();
    void notify();
    juce::int64 newestActivitySeq() const;
    Message restoredMessage (const juce::String& role, const juce::String& text, const juce::var& ts, const juce::var& notice);

    std::deque<Conversation> archive;
    juce::int64 nextConversationNumber = 1;
    std::function<void()> onChange;
    bool suppressNotify = false;
    juce::int64 turn = 0;
    std::unique_ptr<ChatEngine> chatEngine;
    ActivityLog* activity = nullptr;
    std::deque<Message> current;
    juce::String sessionId;
    juce::String lastError;
    juce::String engineDetail;
    juce::String lastFailedSessionId;
    int failuresOnSession = 0;
    juce::int64 activityCursor = 0;
    juce::int64 nextMessageNumber = 1;
    bool isBusy = false;
    juce::String phase;
    juce::String draft;
    bool spoke = false;
    bool changedThisTurn = false;
    bool needsSetup = false;
    juce::int64 revision = 0;
    mutable juce::int64 cachedRev = 0;
    mutable juce::var cachedView;

    // A saved conversation that could not be read, kept for the project until this
    // rack's conversation changes, so that opening a project in an older build does
    // not lose what a newer one saved.
    juce::var unreadSaved;

    // Lets queued engine callbacks see that the session is gone.
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE (ChatSession)
};
}
