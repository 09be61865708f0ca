#pragma once

#include "chat/ChatEngine.h"

#include <functional>
#include <memory>

namespace dorvel
{
class ActivityLog;

// The chat of one rack: its conversation, the turn that runs, and the saved form
// that the project state keeps. Message thread only.
//
// Messages are {"role": "user" | "ai" | "tool", "text": ...}; an "ai" message of a
// failed turn carries "error" instead. A restored history is kept as it was saved
// (whatever it holds beyond the messages goes back out unchanged), so a project
// saved by a fuller chat loses nothing here.
class ChatSession
{
public:
    // `engine` may be empty (the rack has no chat). `onChange` is called after each
    // change the page can see, except during a restore.
    ChatSession (std::unique_ptr<ChatEngine> engine, ActivityLog* activityLog, std::function<void()> onChange);

    // Stops a running turn.
    ~ChatSession();

    bool busy() const noexcept { return running; }
    ChatEngine* engine() const noexcept { return chatEngine.get(); }

    // Ends a running turn ("stopped"); answers {"ok": true}.
    juce::var stop();

    // Ends a running turn with "stopped: the rack changed"; without one nothing changes.
    void stopBecauseTheChainChanged();

    // {"version": 1, "messages", "interrupted", "truncated", "conversations"}.
    juce::var saveState() const;

    // Replaces the whole chat with a saved state (void: an empty chat). A running
    // turn is stopped first; the change callback is not called.
    void restoreState (const juce::var& saved);

    // Adds a "tool" line and calls the change callback.
    void notice (const juce::String& text);

    // While a turn runs: copies the rack's new activity entries of source "ai" into
    // the conversation as "tool" lines; with `notify`, calls the change callback
    // when that changed anything.
    void pollActivity (bool notify);

    // The page's chat operations.
    juce::var toVar() const;
    juce::var send (const juce::String& text);
    juce::var newConversation();
    juce::var openConversation (const juce::String& conversationId);
    juce::var diagnostics() const;

private:
    void addMessage (const juce::String& role, const juce::String& key, const juce::String& text);
    void endTurn (const juce::String& line);
    void changed();
    juce::Array<juce::var>* messages() const;
    juce::int64 newestActivity() const;

    std::unique_ptr<ChatEngine> chatEngine;
    ActivityLog* activity;
    std::function<void()> onChange;
    juce::var state; // the saved form, kept whole
    bool running = false;
    bool restoring = false;
    juce::int64 activityCursor = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE (ChatSession)
};
}
