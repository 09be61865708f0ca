// The hosted engine's turn, fed any answers for the service: every turn ends with
// exactly one finished or failed event within its limits, nothing arrives after
// it, and nothing fails unsafely. The input is the service's answers in order,
// separated by "\n===\n"; each starts with a three-digit status ("000": no answer
// came), else 200. Answers that are not a JSON object reach the engine as the
// transport hands them over: as "invalid hosted response".
#include "chat/HostedChatEngine.h"
#include "chat/HttpTransport.h"
#include "fuzz/FuzzSupport.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace
{
using namespace dorvel;

struct World
{
    World() { juce::Logger::setCurrentLogger (&quiet); }

    juce::ScopedJuceInitialiser_GUI framework; // this thread is the message thread
    fuzzing::QuietLogger quiet;
};

World& world()
{
    static World w;
    return w;
}

HostedChatEngine::Response responseOf (const std::string& piece)
{
    HostedChatEngine::Response r;
    r.status = 200;
    auto body = piece;
    if (piece.size() >= 3 && std::isdigit ((unsigned char) piece[0]) && std::isdigit ((unsigned char) piece[1])
        && std::isdigit ((unsigned char) piece[2]))
    {
        r.status = std::stoi (piece.substr (0, 3));
        body = piece.substr (3);
    }
    if (r.status == 0)
    {
        r.error = "hosted service could not be reached";
        return r;
    }
    juce::var parsed;
    if (SafeJson::parse (textFromUntrustedBytes (body.data(), body.size()), parsed).failed() || ! SafeJson::isObject (parsed))
        r.error = "invalid hosted response";
    else
        r.json = parsed;
    return r;
}

// The answers, handed out in order to any thread (the turn's and the cancel sender's).
struct Service
{
    std::mutex lock;
    std::vector<HostedChatEngine::Response> answers;
    size_t next = 0;

    HostedChatEngine::Response take()
    {
        const std::lock_guard<std::mutex> hold (lock);
        if (next < answers.size())
            return answers[next++];
        return { 0, {}, "hosted service could not be reached" };
    }
};
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    world();
    const std::string input (reinterpret_cast<const char*> (data), size);
    auto service = std::make_shared<Service>();
    for (size_t from = 0;;)
    {
        const auto at = input.find ("\n===\n", from);
        service->answers.push_back (responseOf (input.substr (from, at == std::string::npos ? std::string::npos : at - from)));
        if (at == std::string::npos || service->answers.size() >= 64)
            break;
        from = at + 5;
    }

    ChatConfig config;
    config.engine = "hosted";
    config.endpoint = "https://service.invalid";
    config.accessToken = "token";
    const HostedChatEngine::Transport transport = [service] (const juce::String&, const juce::var&, std::atomic<bool>& cancelled) {
        if (cancelled)
            return HostedChatEngine::Response { 0, {}, "cancelled" };
        return service->take();
    };
    const HostedChatEngine::SyncTools syncTools = [] (const juce::String& tool, const juce::var& args) {
        return tool == "chain_state" ? toolResult (args) : toolError ("unknown tool");
    };

    std::vector<ChatEvent> events;
    {
        HostedChatEngine engine (config, "instance-7", syncTools, transport, 500);
        engine.limits.retryWindowMs = 20;
        engine.limits.backoffBaseMs = 1;
        engine.limits.pollPauseMs = 0;
        engine.limits.keepAlivePollMs = 20;
        engine.limits.commandGraceMs = 500;
        engine.limits.turnLimitMs = 3000;
        engine.setAsyncTools ([] (const juce::String& tool, const juce::var& args, ToolReply reply, StillWanted) {
            if (tool == "set_params" || tool == "load_plugin")
            {
                auto* result = new juce::DynamicObject();
                result->setProperty ("revision", 2);
                result->setProperty ("args", args);
                reply (toolResult (juce::var (result)));
            }
            else if (tool != "silent")
                reply (toolError ("unknown tool"));
        });

        const auto ended = [&events] {
            for (const auto& e : events)
                if (e.kind == ChatEvent::Kind::finished || e.kind == ChatEvent::Kind::failed)
                    return true;
            return false;
        };
        engine.start ("turn the rack down", "", [&events] (const ChatEvent& e) { events.push_back (e); });
        const auto start = std::chrono::steady_clock::now();
        while (! ended())
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds (8))
                std::abort(); // the turn never ended
        }
    }
    // Events already queued when the engine went are dropped by their sink; a
    // cancel request the run handed on is delivered before the next input.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    for (int waited = 0; CancelSender::process().pending() > 0; waited += 5)
    {
        if (waited > 8000)
            std::abort(); // the cancel sender never finished
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil (2); // the sender lets go of the job it ran

    int terminal = 0;
    for (const auto& e : events)
        terminal += (e.kind == ChatEvent::Kind::finished || e.kind == ChatEvent::Kind::failed) ? 1 : 0;
    if (terminal != 1)
        std::abort();
    const auto& last = events.back();
    if (last.kind != ChatEvent::Kind::finished && last.kind != ChatEvent::Kind::failed)
        std::abort();
    return 0;
}
