#pragma once

#include "chat/ChatEngine.h"
#include "chat/ChatSession.h"
#include "dispatch/ActivityLog.h"

#include <memory>
#include <vector>

namespace dorvel::testing
{
// An engine whose turns run until the test delivers their events. It keeps the
// delivery callback after stop(), so a test can deliver a late event of a stopped turn.
class FakeEngine : public ChatEngine
{
public:
    struct Start
    {
        juce::String text, sessionId;
    };

    void start (const juce::String& text, const juce::String& sessionId, OnEvent onEvent) override
    {
        starts.push_back ({ text, sessionId });
        deliver = std::move (onEvent);
    }
    void stop() override { ++*stops; }
    bool hosted() const override { return false; }
    bool updateCredentials (const ChatConfig&) override { return false; }

    void send (const ChatEvent& e) const { deliver (e); }

    std::vector<Start> starts;
    OnEvent deliver;
    std::shared_ptr<int> stops = std::make_shared<int> (0); // outlives the engine
};

inline ChatEvent eventOf (ChatEvent::Kind kind, const juce::String& text = {})
{
    ChatEvent e;
    e.kind = kind;
    e.text = text;
    return e;
}

inline ChatEvent failureOf (ChatEvent::Failure failure, const juce::String& detail = "detail",
                            const juce::String& sessionId = {})
{
    auto e = eventOf (ChatEvent::Kind::failed, detail);
    e.failure = failure;
    e.sessionId = sessionId;
    return e;
}

// "role: text" per current message.
inline juce::StringArray linesOf (const ChatSession& chat)
{
    juce::StringArray out;
    for (const auto& m : chat.messages())
        out.add (m.role + ": " + m.text);
    return out;
}

// Adds an activity entry by the given source, whichever way the log is told who acted.
template <typename Log>
auto addActivity (Log& log, const juce::String& label, const juce::String& source, int)
    -> decltype (log.add ("tool", label, -1, 0, source, 0), void())
{
    log.add ("tool", label, -1, 0, source, 0);
}

template <typename Log>
void addActivity (Log& log, const juce::String& label, const juce::String& source, long)
{
    const ActivitySource marker (source);
    log.add ("tool", label);
}

inline void addActivity (ActivityLog& log, const juce::String& label, const juce::String& source)
{
    addActivity (log, label, source, 0);
}
}
