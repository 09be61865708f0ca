// What the page's poll costs, on a 16-slot chain of biquads and a chat of 200
// messages (of a few hundred characters each):
//
//  - stateUnchangedChat against stateWholeChat: UiBridge::state and its JSON text
//    when the page already shows the chat's revision, against a poll that carries
//    the whole chat. The aim is at most a tenth.
//  - stateDirect against stateThroughServer: the `state` native function called
//    directly against the same call through the editor's page server over loopback
//    (a POST, the job hand-off, the answer). The aim is less than 0.5 ms added.
//
//   page_bridge_bench [--benchmark_min_time=1]

#include "analysis/AnalysisEngine.h"
#include "bench/BenchPlugins.h"
#include "bench/JobThread.h"
#include "chat/ChatSession.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/LoopbackSocket.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/JsonWriter.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"
#include "tests/support/RackRig.h"
#include "window/PageServer.h"
#include "window/UiBridge.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace
{
using namespace dorvel;
using namespace dorvel::bench;
using namespace dorvel::testing;

class QuietEngine : public ChatEngine
{
public:
    void start (const juce::String&, const juce::String&, OnEvent e) override { deliver = std::move (e); }
    void stop() override {}
    bool hosted() const override { return false; }
    bool updateCredentials (const ChatConfig&) override { return false; }
    OnEvent deliver;
};


// The framework runs before the rack's parts are made and until they are gone.
struct Framework
{
    juce::ScopedJuceInitialiser_GUI gui;
};

struct Rig : Framework, RackParts
{
    Rig()
    {
        formats.addFormat (new BenchFormat());
        makeChain();
        chain->prepare (48000.0, 512, 2);
        for (int i = 0; i < RackChain::maxSlots; ++i)
        {
            juce::String error;
            chain->insertSlot (chain->createSlot (BenchFormat::biquadWithParameters(), error));
        }
        Wiring wiring;
        wiring.scannerFolder = juce::File::getSpecialLocation (juce::File::tempDirectory);
        wiring.activity = true;
        wiring.onProjectChanged = [] {};
        wire (std::move (wiring));

        auto owned = std::make_unique<QuietEngine>();
        auto* engine = owned.get();
        chat = std::make_unique<ChatSession> (std::move (owned), nullptr, nullptr);
        const auto text = juce::String::repeatedString ("a measured answer ", 20);
        chat->send ("make the vocal brighter");
        ChatEvent answer;
        answer.text = text;
        engine->deliver (answer);
        engine->deliver (ChatEvent::finished ("s", {}, {}, {}));
        for (int i = 0; i < ChatSession::maxMessages; ++i)
            chat->notice (text);

        UiBridge::Hooks hooks;
        hooks.instanceName = [] { return juce::String ("Rack"); };
        hooks.chatState = [this] { return chat->toVar(); };
        hooks.activity = [this] { return log.toVar(); };
        bridge = std::make_unique<UiBridge> (*dispatcher, *chain, std::move (hooks));
        revision = chat->toVar()["rev"];
    }

    std::unique_ptr<ChatSession> chat;
    std::unique_ptr<UiBridge> bridge;
    juce::var revision;
};

Rig& rig()
{
    static Rig r;
    return r;
}

void stateUnchangedChat (benchmark::State& state)
{
    auto& r = rig();
    for (auto _ : state)
        benchmark::DoNotOptimize (JsonWriter::toLine (r.bridge->state (r.revision)));
}
BENCHMARK (stateUnchangedChat);

void stateWholeChat (benchmark::State& state)
{
    auto& r = rig();
    state.counters["bytes"] = (double) JsonWriter::toLine (r.bridge->state (-1)).getNumBytesAsUTF8();
    for (auto _ : state)
        benchmark::DoNotOptimize (JsonWriter::toLine (r.bridge->state (-1)));
}
BENCHMARK (stateWholeChat);

web::Options stateOnly()
{
    return web::Options {}.withNativeIntegrationEnabled().withNativeFunction (
        "state", [] (const juce::Array<juce::var>& a, web::Completion done) { done (rig().bridge->state (a[0])); });
}

void stateDirect (benchmark::State& state)
{
    auto options = stateOnly();
    const juce::Array<juce::var> arguments { rig().revision };
    for (auto _ : state)
    {
        juce::String text;
        options.natives[0].second (arguments, [&] (const juce::var& result) {
            auto* reply = new juce::DynamicObject();
            const juce::var out (reply);
            reply->setProperty ("promiseId", 1);
            reply->setProperty ("result", result);
            text = JsonWriter::toLine (out);
        });
        benchmark::DoNotOptimize (text);
    }
}
BENCHMARK (stateDirect);

void stateThroughServer (benchmark::State& state)
{
    rig();
    // The job thread plays the message thread while the requests run, as the page's
    // calls run on the message thread in the product; this thread takes the part back
    // before the server goes.
    JobThread jobs;
    jobs.post ([] { juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread(); });
    struct TakeBack
    {
        ~TakeBack() { juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread(); }
    };
    PageServer::Settings settings;
    settings.firstPort = settings.lastPort = 0;
    settings.post = [&jobs] (std::function<void()> job) { return jobs.post (std::move (job)); };
    PageServer server (stateOnly(), settings);
    const TakeBack takeBack;
    if (! server.start())
    {
        state.SkipWithError ("the server did not start");
        return;
    }
    const auto body = "{\"name\":\"state\",\"params\":[" + rig().revision.toString() + "],\"resultId\":1}";
    const auto request = "POST /__juce__/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + juce::String (server.port())
                         + "\r\nX-Sonivane-Key: " + server.key() + "\r\nContent-Length: "
                         + juce::String (body.getNumBytesAsUTF8()) + "\r\n\r\n" + body;
    char buffer[65536];
    for (auto _ : state)
    {
        auto socket = LoopbackSocket::connect (server.port(), 2000);
        socket->sendAll (request.toRawUTF8(), request.getNumBytesAsUTF8(), 2000, {});
        size_t received = 0;
        while (socket->waitReadable (2000) > 0)
        {
            const auto got = socket->readSome (buffer, sizeof (buffer));
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0)
                break;
            received += (size_t) got;
        }
        benchmark::DoNotOptimize (received);
    }
}
BENCHMARK (stateThroughServer);
}

BENCHMARK_MAIN();
