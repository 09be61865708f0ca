#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace dorvel
{
// The assistant engine of one rack's chat, owned by its ChatSession. Message
// thread only.
class ChatEngine
{
public:
    // Called once on the message thread when a turn ends by itself, with
    // {"text": ...} or {"error": ...}.
    using TurnEnded = std::function<void (const juce::var& outcome)>;

    virtual ~ChatEngine() = default;

    // Starts a turn with the user's text: "" when it runs, else why it cannot.
    virtual juce::String startTurn (const juce::String& text, TurnEnded ended) = 0;

    // Ends a running turn; its `ended` is not called afterwards.
    virtual void cancel() = 0;

    // What the diagnostics call the engine.
    virtual juce::String kind() const = 0;
};
}
