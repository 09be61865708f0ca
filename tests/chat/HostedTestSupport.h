/*
 * Plays the hosted service and collects a turn's events, so that tests can run a HostedChatEngine
 * without a network. A ScriptedService records each request that its transport receives and lets
 * the test's function answer it; scriptedEngine() puts an engine on that transport. TurnEvents
 * supplies the sink for start() and keeps what arrives while the test pumps messages. The service
 * is reached from other threads and guards its records with a mutex; TurnEvents has no lock, so
 * events must arrive on the thread that reads them.
 */
#pragma once

#include "chat/HostedChatEngine.h"
#include "chat/HttpTransport.h"
#include "tests/support/MessageThread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace dorvel::testing
{
inline juce::var json (const juce::String& text)
{
    const auto v = juce::JSON::parse (text);
    EXPECT_FALSE (v.isVoid()) << text;
    return v;
}

inline HostedChatEngine::Response answer (int status, const juce::String& body)
{
    // An empty body stays a void var and is not parsed, since json() would report it as a test
    // failure.
    return { status, body.isEmpty() ? juce::var() : json (body), {} };
}

inline HostedChatEngine::Response runAnswer (const juce::String& state, const juce::String& extra = {},
                                             const juce::String& runId = "run-1")
{
    // `extra` is spliced in as raw JSON members without a leading comma: state "done" with extra
    // "text": "x" gives {"runId": "run-1", "state": "done", "text": "x"}.
    return answer (200, "{\"runId\": \"" + runId + "\", \"state\": \"" + state + "\"" + (extra.isEmpty() ? "" : ", " + extra) + "}");
}

// A service played by a function of the request; records every request. Shared, so
// that a cancel request sent after the test is over finds it still there.
class ScriptedService
{
public:
    using Script = std::function<HostedChatEngine::Response (const juce::String& path, const juce::var& body)>;

    struct Request
    {
        juce::String path;
        juce::var body;
    };

    static std::shared_ptr<ScriptedService> make (Script script)
    {
        auto s = std::make_shared<ScriptedService>();
        s->script = std::move (script);
        return s;
    }

    static HostedChatEngine::Transport transportOf (const std::shared_ptr<ScriptedService>& service)
    {
        return [service] (const juce::String& path, const juce::var& body, std::atomic<bool>& cancelled) {
            {
                // The lock covers only the recording, so a script may block or call count().
                // Recording comes before the flag check, so a cancelled request is counted too.
                const std::lock_guard<std::mutex> hold (service->mutex);
                service->requests.push_back ({ path, body });
            }
            if (cancelled)
                return HostedChatEngine::Response { 0, {}, "cancelled" };
            return service->script (path, body);
        };
    }

    std::vector<Request> all() const
    {
        const std::lock_guard<std::mutex> hold (mutex);
        return requests;
    }

    int count (const juce::String& pathEnd) const
    {
        // Counts on a copy, matching only the path's end: "/poll" covers every run.
        int n = 0;
        for (const auto& r : all())
            n += r.path.endsWith (pathEnd) ? 1 : 0;
        return n;
    }

    Script script;

private:
    mutable std::mutex mutex;
    std::vector<Request> requests;
};

// One turn's events as they reached onEvent.
struct TurnEvents
{
    std::vector<ChatEvent> events;

    ChatEngine::OnEvent sink()
    {
        // Holds a pointer to this object, which must therefore outlive the delivery of events.
        return [this] (const ChatEvent& e) { events.push_back (e); };
    }

    bool ended() const
    {
        for (const auto& e : events)
            if (e.kind == ChatEvent::Kind::finished || e.kind == ChatEvent::Kind::failed)
                return true;
        return false;
    }

    bool waitForEnd (int timeoutMs = 20000)
    {
        return pumpUntil ([this] { return ended(); }, timeoutMs);
    }

    // Null before the first event; another event may invalidate the pointer.
    const ChatEvent* last() const { return events.empty() ? nullptr : &events.back(); }

    // "kind: text" of every event, for comparing whole turns.
    juce::StringArray lines() const
    {
        // Indexed by the value of ChatEvent::Kind, so the order here must follow that enum.
        static const char* names[] = { "text", "finished", "failed", "phase", "draft" };
        juce::StringArray out;
        for (const auto& e : events)
            out.add (juce::String (names[(int) e.kind]) + ": " + e.text);
        return out;
    }
};

// Waits until the process's cancel sender delivered everything queued so far.
inline void drainCancels()
{
    pumpUntil ([] { return CancelSender::process().pending() == 0; }, 20000);
}

// An engine on a scripted service with limits small enough for tests.
inline std::unique_ptr<HostedChatEngine> scriptedEngine (const std::shared_ptr<ScriptedService>& service,
                                                         int commandMs = 20000)
{
    ChatConfig config;
    config.engine = "hosted";
    config.endpoint = "https://service.invalid";
    config.accessToken = "token";
    auto engine = std::make_unique<HostedChatEngine> (config, "instance-7", nullptr,
                                                      ScriptedService::transportOf (service), commandMs);
    // Tests may override these until they call start().
    engine->limits.retryWindowMs = 300;
    engine->limits.backoffBaseMs = 8;
    engine->limits.pollPauseMs = 2;
    return engine;
}
}
