/*
 * Plays whole turns of HostedChatEngine against a scripted service that hands out rack commands
 * and a Rack that answers or withholds them. A command travels from the service's answer through
 * the engine's checks to the tool handler, and its result goes back in a /result request, which in
 * turn fetches the next command. Tests compare those results, the calls that reached the rack and
 * the event that ended the turn. Time limits and replaced scripts are set before run(), as the
 * turn starts there.
 */
#include "chat/HostedChatEngine.h"
#include "chat/HttpTransport.h"
#include "tests/chat/HostedTestSupport.h"
#include "tests/support/JsonSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace dorvel::testing
{
namespace
{
    using Failure = ChatEvent::Failure;
    using Kind = ChatEvent::Kind;
    using Response = HostedChatEngine::Response;

    // A service that sends the given commands one after another, then finishes.
    // Records the results it was given.
    struct CommandService
    {
        // The start of the run and each /result share one counter. With two commands, /v1/runs
        // gets the first, the first /result gets the second, and the second /result gets "done".
        // Polls do not advance it. List and counter are held by shared pointers because the script
        // outlives this constructor.
        explicit CommandService (juce::StringArray commandsJson)
        {
            auto commands = std::make_shared<juce::StringArray> (std::move (commandsJson));
            auto next = std::make_shared<std::atomic<int>> (0);
            service = ScriptedService::make ([commands, next] (const juce::String& path, const juce::var&) -> Response {
                if (path.endsWith ("/cancel"))
                    return answer (200, "{}");
                if (path == "/v1/runs" || path.endsWith ("/result"))
                {
                    const int i = (*next)++;
                    if (i < commands->size())
                        return runAnswer ("tool", "\"command\": " + (*commands)[i]);
                    return runAnswer ("done", R"("status": "completed", "text": "ok")");
                }
                return runAnswer ("running");
            });
        }

        // The "result" of every /result request, in order, as one-line JSON.
        juce::StringArray results() const
        {
            // Each entry is the command's id, a space and the result, such as: a {"ok": true,
            // "result": "chain_state ran"}.
            juce::StringArray out;
            for (const auto& r : service->all())
                if (r.path.endsWith ("/result"))
                    out.add (r.body["commandId"].toString() + " " + oneLineJson (r.body["result"]));
            return out;
        }

        std::shared_ptr<ScriptedService> service;
    };

    // The arguments go in as raw JSON, so a test can also send "[]" or "null". Nothing is escaped:
    // id and name must not contain quotes.
    juce::String command (const juce::String& id, const juce::String& name, const juce::String& args)
    {
        return R"({"id": ")" + id + R"(", "name": ")" + name + R"(", "args": )" + args + "}";
    }

    // A rack that answers every tool with {"ok": true, "result": "<tool> ran"}, or
    // never when told to hold.
    struct Rack
    {
        // The handler refers to this Rack, which therefore has to outlive the turn. A call is
        // recorded before it is answered or held, so `calls` counts what got past the engine's
        // checks, even if no reply follows.
        AsyncTools tools()
        {
            return [this] (const juce::String& tool, const juce::var& args, ToolReply reply, StillWanted wanted) {
                calls.add (tool + " " + oneLineJson (args));
                stillWanted = std::move (wanted);
                if (hold)
                    held = std::move (reply);
                else
                    reply (toolResult (answerText.isNotEmpty() ? answerText : tool + " ran"));
            };
        }

        juce::StringArray calls;
        bool hold = false;
        ToolReply held;
        StillWanted stillWanted;
        juce::String answerText;
    };

    // Waits on the test thread without running its dispatch loop, so that the
    // message thread stays busy meanwhile.
    bool waitWithoutPumping (const std::function<bool()>& done, int timeoutMs = 20000)
    {
        // The condition is tried before the clock, so it is checked at least once whatever the
        // time-out.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (! done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return true;
    }

    struct Turn
    {
        // The tools are set before any turn can start. `commandMs` goes on to the engine as its
        // command time limit; tests of the deadlines lower it.
        Turn (juce::StringArray commands, Rack& rack, int commandMs = 20000) : service (std::move (commands))
        {
            engine = scriptedEngine (service.service, commandMs);
            engine->setAsyncTools (rack.tools());
        }

        void run() { engine->start ("go", "", events.sink()); }

        CommandService service;
        std::unique_ptr<HostedChatEngine> engine;
        TurnEvents events;
    };
}

// Every command is checked before it reaches the rack: refusals go to the service as
// the command's result and the turn goes on.
TEST (HostedCommandsThreaded, RefusalsAndPassesOfTheApprovalAndCatalogueRules)
{
    struct Case
    {
        juce::String name, args, refusal; // refusal empty: the tool runs
    };
    // Only a real boolean true in `force` calls for approval; 1 and "yes" pass. The rows with a
    // forced load carry a valid revision, so that the missing approval is the only reason to
    // refuse. A revision must be a whole number from 0 up: 1.5, "3" and -1 count as missing.
    const std::vector<Case> cases {
        { "save_rack_preset", R"({"name": "x"})", "approval_required" },
        { "load_plugin", R"({"plugin_id": "p", "force": true, "expect_revision": 1})", "approval_required" },
        { "describe_plugin", R"({"plugin_id": "p", "force": true})", "approval_required" },
        { "list_presets", R"({"plugin_id": "p", "force": true})", "approval_required" },
        { "load_plugin", R"({"plugin_id": "p", "force": 1, "expect_revision": 1})", "" },
        { "load_plugin", R"({"plugin_id": "p", "force": "yes", "expect_revision": 1})", "" },
        { "describe_plugin", R"({"plugin_id": "p", "force": false})", "" },
        { "load_plugin", R"({"plugin_id": "p"})", "revision_required" },
        { "load_held_slot", R"({"slot": 0})", "unsupported_tool" },
        { "ui.chat_send", R"({"text": "hi"})", "unsupported_tool" },
        { "hub.instances", R"({})", "unsupported_tool" },
        { "", R"({})", "unsupported_tool" },
        { "set_params", R"({"slot": 0, "params": {}, "expect_revision": 1.5})", "revision_required" },
        { "set_params", R"({"slot": 0, "params": {}, "expect_revision": "3"})", "revision_required" },
        { "set_params", R"({"slot": 0, "params": {}, "expect_revision": -1})", "revision_required" },
        { "set_params", R"({"slot": 0, "params": {}, "expect_revision": 0})", "" },
        { "load_rack_preset", R"({"name": "a"})", "" }, // mutates, but takes no revision
        { "chain_state", R"({})", "" },
    };
    juce::StringArray commands, expected;
    for (int i = 0; i < (int) cases.size(); ++i)
    {
        const auto id = "c" + juce::String (i);
        commands.add (command (id, cases[(size_t) i].name, cases[(size_t) i].args));
        // Case 0 expects c0 {"ok": false, "error": "approval_required"}, and case 4 expects c4
        // {"ok": true, "result": "load_plugin ran"}.
        expected.add (id + " "
                      + (cases[(size_t) i].refusal.isEmpty() ? R"({"ok": true, "result": ")" + cases[(size_t) i].name + R"( ran"})"
                                                             : R"({"ok": false, "error": ")" + cases[(size_t) i].refusal + "\"}"));
    }
    Rack rack;
    Turn turn (commands, rack);
    turn.run();
    ASSERT_TRUE (turn.events.waitForEnd());
    EXPECT_EQ (turn.events.last()->kind, Kind::finished);
    EXPECT_EQ (turn.service.results(), expected);
    // Of the 18 cases 12 are refused, and a refused command must not touch the rack.
    EXPECT_EQ (rack.calls.size(), 6);
}

TEST (HostedCommandsThreaded, AnsweredCommandsComeFromTheCacheAndAReusedIdFails)
{
    Rack rack;
    // Id, name and arguments are all repeated, so the second command is answered with the stored
    // result: the service gets two results while the rack ran once.
    Turn same ({ command ("a", "chain_state", "{}"), command ("a", "chain_state", "{}") }, rack);
    same.run();
    ASSERT_TRUE (same.events.waitForEnd());
    EXPECT_EQ (same.events.last()->kind, Kind::finished);
    EXPECT_EQ (rack.calls.size(), 1);
    EXPECT_EQ (same.service.results().size(), 2);

    // The same id with another slot is a different command. Answering it from the cache would give
    // the wrong slot's result, so the run fails.
    Turn changed ({ command ("a", "get_params", R"({"slot": 0})"), command ("a", "get_params", R"({"slot": 1})") }, rack);
    changed.run();
    ASSERT_TRUE (changed.events.waitForEnd());
    EXPECT_EQ (changed.events.last()->text, "hosted command ID was reused");
    drainCancels();
}

TEST (HostedCommandsThreaded, The257thCommandOfARunFails)
{
    // Each command has its own id, so none is answered from the cache. c0 to c255 reach the rack,
    // and c256 ends the run.
    juce::StringArray commands;
    for (int i = 0; i < 257; ++i)
        commands.add (command ("c" + juce::String (i), "chain_state", "{}"));
    Rack rack;
    Turn turn (commands, rack);
    turn.run();
    ASSERT_TRUE (turn.events.waitForEnd (60000));
    EXPECT_EQ (turn.events.last()->text, "hosted command limit exceeded");
    EXPECT_EQ (turn.events.last()->failure, Failure::requestFailed);
    EXPECT_EQ (rack.calls.size(), 256);
}

TEST (HostedCommandsThreaded, MalformedCommandsFailTheRunWithoutReachingTheRack)
{
    // The arguments must be an object, and the id must be neither empty nor longer than 128
    // characters nor contain a slash. Unlike a refusal, such a command ends the whole run and no
    // result is sent for it.
    for (const auto& bad : { command ("a", "chain_state", "[]"), command ("a", "chain_state", "null"),
                             command ("a/b", "chain_state", "{}"), command ("", "chain_state", "{}"),
                             command (juce::String::repeatedString ("x", 129), "chain_state", "{}") })
    {
        SCOPED_TRACE (bad);
        Rack rack;
        Turn turn ({ bad }, rack);
        turn.run();
        ASSERT_TRUE (turn.events.waitForEnd());
        EXPECT_EQ (turn.events.last()->text, "invalid hosted command");
        EXPECT_TRUE (rack.calls.isEmpty());
    }
}

TEST (HostedCommandsThreaded, ATooLargeAnswerGoesAsItsOwnFailureAndTheRunGoesOn)
{
    Rack rack;
    // The text alone is as long as the limit, so the JSON around it pushes the request over. The
    // engine sends a short failure in its place, and the service can go on to finish the run.
    rack.answerText = juce::String::repeatedString ("x", HostedChatEngine::maxBodyBytes);
    Turn turn ({ command ("a", "chain_state", "{}") }, rack);
    turn.run();
    ASSERT_TRUE (turn.events.waitForEnd());
    EXPECT_EQ (turn.events.last()->kind, Kind::finished);
    EXPECT_EQ (turn.service.results(), juce::StringArray ({ R"(a {"ok": false, "error": "result_too_large"})" }));
}

TEST (HostedCommandsThreaded, WithoutAToolHandlerTheRackIsUnavailable)
{
    CommandService service (juce::StringArray { command ("a", "chain_state", "{}") });
    auto engine = scriptedEngine (service.service);
    TurnEvents events;
    engine->start ("go", "", events.sink());
    ASSERT_TRUE (events.waitForEnd());
    EXPECT_EQ (service.results(), juce::StringArray ({ R"(a {"ok": false, "error": "rack_unavailable"})" }));

    Rack rack;
    CommandService throwing (juce::StringArray { command ("a", "chain_state", "{}") });
    // The assignment destroys the first engine, whose turn has already ended.
    engine = scriptedEngine (throwing.service);
    // An exception from the handler is turned into the command's result, so it neither escapes the
    // engine nor ends the turn.
    engine->setAsyncTools ([] (const juce::String&, const juce::var&, ToolReply, StillWanted) { throw std::runtime_error ("x"); });
    TurnEvents again;
    engine->start ("go", "", again.sink());
    ASSERT_TRUE (again.waitForEnd());
    EXPECT_EQ (throwing.results(), juce::StringArray ({ R"(a {"ok": false, "error": "local_tool_failed"})" }));
}

// The message thread does not take the command in time; takes it but never answers;
// the service ends the run while the rack works.
TEST (HostedCommandsThreaded, CommandDeadlinesAndKeepAlivePolls)
{
    {
        Rack rack;
        // The message thread has 50 ms to take the command, and it is kept from doing so below.
        Turn turn ({ command ("a", "chain_state", "{}") }, rack, 50);
        turn.run();
        // The message thread is kept busy (not pumped) until the run gave the
        // command up: the cancel its worker sends after failing reaches the service
        // on a thread of its own.
        ASSERT_TRUE (waitWithoutPumping ([&] { return turn.service.service->count ("/cancel") == 1; }));
        ASSERT_TRUE (turn.events.waitForEnd());
        EXPECT_EQ (turn.events.lines(), juce::StringArray ({ "failed: local rack did not answer" }));
        EXPECT_TRUE (rack.calls.isEmpty()); // the late step found the command given up
    }
    {
        Rack rack;
        rack.hold = true;
        // The message thread takes the command well before the first deadline
        // however busy the machine; the rack then holds it past the grace.
        Turn turn ({ command ("a", "chain_state", "{}") }, rack, 5000);
        // The grace applies once the rack has the command. It is short here because the held reply
        // never comes in time, whereas the first deadline stays long.
        turn.engine->limits.commandGraceMs = 100;
        turn.run();
        ASSERT_TRUE (turn.events.waitForEnd());
        EXPECT_EQ (turn.events.last()->text, "local rack command did not finish");
        EXPECT_EQ (turn.events.last()->failure, Failure::rackUnfinished);
        rack.held (toolResult ("late")); // a late answer changes nothing
    }
    {
        Rack rack;
        rack.hold = true;
        Turn turn ({ command ("a", "chain_state", "{}") }, rack);
        turn.engine->limits.keepAlivePollMs = 20;
        // Kept as a copy, because the new script calls the old one for everything but polls;
        // looking it up through the service would make it call itself.
        auto script = turn.service.service->script;
        auto polls = std::make_shared<std::atomic<int>> (0);
        turn.service.service->script = [script, polls] (const juce::String& path, const juce::var& body) {
            // The counter moves only for polls. The first two say that the run still waits for its
            // tool, and the third says with 410 that it is gone. The final count of 3 shows that
            // polling ends there.
            if (path.endsWith ("/poll") && ++*polls == 3)
                return answer (410, "{}");
            return path.endsWith ("/poll") ? runAnswer ("tool") : script (path, body);
        };
        turn.run();
        ASSERT_TRUE (turn.events.waitForEnd());
        EXPECT_EQ (turn.events.last()->text, "hosted run ended during a rack command");
        EXPECT_EQ (polls->load(), 3);
    }
}

TEST (HostedCommandsThreaded, StopWhileACommandRunsTellsTheToolAndEndsTheTurn)
{
    Rack rack;
    rack.hold = true;
    Turn turn ({ command ("a", "chain_state", "{}") }, rack);
    turn.run();
    // Pumping lets the message thread hand the command to the rack. Only when the reply is held is
    // the command known to be running as stop() is called.
    ASSERT_TRUE (pumpUntil ([&] { return rack.held != nullptr; }));
    EXPECT_TRUE (rack.stillWanted());
    turn.engine->stop();
    // A tool that works for long can ask this to learn that its answer is no longer needed; it
    // changes within stop() itself, without any pumping.
    EXPECT_FALSE (rack.stillWanted());
    rack.held (toolResult ("late"));
    drainCancels();
    // Gives events that were wrongly queued a chance to arrive before the list is checked; without
    // it the check could pass too early.
    pumpMessages (30);
    EXPECT_TRUE (turn.events.events.empty());
    // The sender may still be on its way with the cancel once its queue is empty.
    EXPECT_TRUE (pumpUntil ([&] { return turn.service.service->count ("/cancel") == 1; }, 20000));
    // The late answer was dropped: the service hears of the cancel only.
    EXPECT_EQ (turn.service.service->count ("/result"), 0);
}
}
