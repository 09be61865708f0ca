// The conversation at its limits (200 messages of 32000 characters, 20 archived
// conversations like it): the chat object read while nothing changed against a
// rebuild, and the save into the project state that follows every draft event
// (aim: under 5 ms on the message thread).
#include "chat/ChatSession.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"

#include <benchmark/benchmark.h>

namespace dorvel
{
namespace
{
// Stands in for the service: start only keeps the callback, and the benchmark plays the answers by
// calling deliver itself. An empty std::function throws when called, so start must have run before
// the first deliver.
class BenchEngine : public ChatEngine
{
public:
    void start (const juce::String&, const juce::String&, OnEvent e) override { deliver = std::move (e); }
    void stop() override {}
    bool hosted() const override { return false; }
    bool updateCredentials (const ChatConfig&) override { return false; }
    OnEvent deliver;
};

struct FullChat
{
    FullChat()
    {
        auto owned = std::make_unique<BenchEngine>();
        // Taken before the move, since the session owns the engine from then on; the pointer is
        // good only while the engine lives.
        engine = owned.get();
        chat = std::make_unique<ChatSession> (std::move (owned), nullptr, nullptr);
        const auto text = juce::String::repeatedString ("w", ChatSession::maxTextChars);
        // The bound is inclusive: with a limit of 20, c runs from 0 to 20 and makes 21
        // conversations, the last of which stays current while the 20 before it fill the archive.
        for (int c = 0; c <= ChatSession::maxConversations; ++c)
        {
            if (c > 0)
                chat->newConversation();
            chat->send ("a request of conversation " + juce::String (c));
            ChatEvent answer;
            answer.text = "an answer";
            engine->deliver (answer);
            engine->deliver (ChatEvent::finished ("s", {}, {}, {}));
            for (int i = 0; i < ChatSession::maxMessages; ++i)
                chat->notice (text);
        }
        // A turn that runs: the draft events of the benchmarks belong to it.
        chat->send ("one more");
    }

    // Numbers the text so that successive drafts within a run differ.
    void draft (juce::int64 n)
    {
        ChatEvent e;
        e.kind = ChatEvent::Kind::draft;
        e.text = "draft " + juce::String (n);
        engine->deliver (e);
    }

    BenchEngine* engine = nullptr;
    std::unique_ptr<ChatSession> chat;
};

// Built on the first call, so after main has set up the framework, and outside the timed loops.
// Later benchmarks reuse the same chat, with whatever drafts earlier ones left in it.
FullChat& fullChat()
{
    static FullChat full;
    return full;
}

void toVarUnchanged (benchmark::State& state)
{
    auto& full = fullChat();
    // An untimed first call, so that a rebuild left over from earlier changes stays out of the
    // measurement.
    full.chat->toVar();
    for (auto _ : state)
        benchmark::DoNotOptimize (full.chat->toVar());
}
BENCHMARK (toVarUnchanged);

// The time includes delivering the draft as well as the rebuild it causes.
void toVarRebuilt (benchmark::State& state)
{
    auto& full = fullChat();
    juce::int64 n = 0;
    for (auto _ : state)
    {
        full.draft (++n);
        benchmark::DoNotOptimize (full.chat->toVar());
    }
}
BENCHMARK (toVarRebuilt)->Unit (benchmark::kMillisecond);

void saveStatePerDraft (benchmark::State& state)
{
    auto& full = fullChat();
    juce::AudioPluginFormatManager formats;
    RackChain chain (formats);
    UndoStack undo (chain);
    // The chain has no slots, so the conversation dominates what is timed.
    SessionState session (chain, undo, {});
    juce::int64 n = 0;
    for (auto _ : state)
    {
        full.draft (++n);
        session.setConversation (full.chat->saveState());
    }
}
BENCHMARK (saveStatePerDraft)->Unit (benchmark::kMillisecond);
}
}

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI framework;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
