/*
 * Drives whole turns of a HostedChatEngine against services played by functions, without a
 * network. A test builds the service and an engine on it, sets any limits before start(), then
 * pumps messages until the events it waits for have come. It compares those events, the recorded
 * requests and the cancel requests with what the scripted answers must lead to. The opening
 * request goes to "/v1/runs" and names the run; polls and cancels use paths below that run.
 * Cancels leave through a sender shared by the whole process, so a final count of them comes after
 * draining it.
 */
#include "chat/HostedChatEngine.h"
#include "chat/HttpTransport.h"
#include "tests/chat/HostedTestSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

namespace dorvel::testing
{
namespace
{
    using Failure = ChatEvent::Failure;
    using Kind = ChatEvent::Kind;
    using Response = HostedChatEngine::Response;

    // Opens "run-1" and answers every later request with `next` (by path).
    ScriptedService::Script opening (std::function<Response (const juce::String& path, const juce::var& body)> next)
    {
        // Only the exact opening path is answered here. Polls and cancels both reach `next`, which
        // has to tell them apart by path where that matters.
        return [next] (const juce::String& path, const juce::var& body) {
            return path == "/v1/runs" ? runAnswer ("running") : next (path, body);
        };
    }

}

TEST (HostedRunThreaded, OpensPollsTakesProgressAndFinishes)
{
    // The opening request checked below carries "locale": "de", so the language must not depend on
    // the machine that runs the test.
    const ScopedEnv lang ("LC_ALL", std::string ("de_DE.UTF-8"));
    int polls = 0;
    auto service = ScriptedService::make ([&polls] (const juce::String& path, const juce::var&) -> Response {
        // Notes are cumulative: the first poll repeats these three and adds "fourth", and only
        // "fourth" is reported then. The empty note gives no event, and the repeated phase
        // "reading" is not reported twice.
        if (path == "/v1/runs")
            return runAnswer ("running", R"("phase": "reading", "notes": ["first", "", "third"])");
        // A poll sent to a wrong path gets a 500, so the turn could not finish as expected.
        if (path != "/v1/runs/run-1/poll")
            return answer (500, {});
        if (++polls == 1)
            return runAnswer ("running", R"("phase": "reading", "draft": "so far", "notes": ["first", "", "third", "fourth"])");
        juce::String changes;
        // Of the 205 entries, number 3 has a numeric kind and is dropped. That leaves 204 valid
        // ones, of which the engine keeps 200. Entry 4 moves up into index 3, which the slot check
        // below relies on.
        for (int i = 0; i < 205; ++i)
            changes << (i == 0 ? "" : ", ") << (i == 3 ? R"({"kind": 5})" : R"({"kind": "param", "slot": )" + juce::String (i) + "}");
        // In "measured" only numbers survive, at both levels: "loud" and the "x" in tone_db
        // vanish, while -2 comes back as the double -2.0.
        return runAnswer ("done", R"("text": "All set.", "status": "completed", "sessionId": "s-9", "verification": "verified",)"
                                  R"( "measured": {"level_db": "loud", "tone_db": {"air": 1.5, "sub": "x"}, "output_gain_db": -2},)"
                                  R"( "changes": [)" + changes + "]");
    });
    auto engine = scriptedEngine (service);
    engine->trackNameProvider = [] { return juce::String ("Vocal"); };
    TurnEvents turn;
    engine->start ("make it warmer", "", turn.sink());
    ASSERT_TRUE (turn.waitForEnd());

    // The final text arrives as an event of its own before the finished event, whose text is
    // empty; hence the bare "finished: ".
    EXPECT_EQ (turn.lines(), juce::StringArray ({ "phase: reading", "text: first", "text: third", "draft: so far",
                                                  "text: fourth", "text: All set.", "finished: " }));
    const auto& done = *turn.last();
    EXPECT_EQ (done.sessionId, "s-9");
    EXPECT_EQ (done.verification, "verified");
    EXPECT_EQ (oneLineJson (done.measured), R"({"tone_db": {"air": 1.5}, "output_gain_db": -2.0})");
    ASSERT_EQ (done.changes.size(), 200);
    EXPECT_EQ ((int) done.changes[3]["slot"], 4); // the entry without a string kind is skipped

    const auto requests = service->all();
    // One opening request and two polls: the second poll's "done" ends the polling.
    ASSERT_EQ (requests.size(), 3u);
    const auto& open = requests[0].body;
    EXPECT_EQ (open.getDynamicObject()->getProperties().getName (0).toString(), "requestId");
    // The request ID differs from run to run, so the text is compared from behind the first comma.
    // This works only because requestId is the first property, as checked above.
    EXPECT_EQ (oneLineJson (open).fromFirstOccurrenceOf (",", false, false),
               R"( "instanceId": "instance-7", "userText": "make it warmer", "sessionId": "", "locale": "de", "trackName": "Vocal"})");
    const auto requestId = open["requestId"].toString();
    EXPECT_EQ (requestId.length(), 32);
    EXPECT_TRUE (requestId.containsOnly ("0123456789abcdef"));
    EXPECT_EQ (oneLineJson (requests[1].body), R"({"instanceId": "instance-7"})");
    // A cancel could still be queued when the turn ends. Counting before the queue is empty could
    // miss it and pass wrongly.
    drainCancels();
    EXPECT_EQ (service->count ("/cancel"), 0);
}

// Every refused answer of the opening request and of a poll: its detail, its kind,
// whether it was retried and whether a cancel request follows.
TEST (HostedRunThreaded, RefusedAnswersEndTheTurnWithTheirKind)
{
    struct Case
    {
        // Chooses which request meets `reply`: the opening one, or the polls of a run that opened
        // normally.
        bool onOpen;
        Response reply;
        juce::String detail;
        Failure failure;
        // `cancels` is true just for the poll cases, where a run was opened that the service may
        // still be working on. A refused opening leaves no run to cancel.
        bool retried, cancels;
    };
    const juce::String longId = juce::String::repeatedString ("a", 129);
    // The status alone does not decide the outcome. A 429 means runInProgress with that reason and
    // rateLimited without one; a 410 is sessionLost only with its own reason; a 404 is runGone on
    // a poll but a plain requestFailed on opening. Status 0 is retried when the service was not
    // reached, but not when the response was too large, and a 200 with a transport error is
    // retried too.
    const std::vector<Case> cases {
        { true, answer (401, {}), "hosted account session was refused", Failure::credentialRefused, false, false },
        { true, answer (403, R"({"reason": "x"})"), "hosted account session was refused", Failure::credentialRefused, false, false },
        { true, answer (410, R"({"reason": "sessionLost"})"), "hosted session is gone", Failure::sessionLost, false, false },
        { true, answer (410, R"({"reason": "other"})"), "hosted request failed", Failure::requestFailed, false, false },
        { true, answer (426, {}), "hosted service needs a newer plugin", Failure::clientOutdated, false, false },
        { true, answer (429, R"({"reason": "runInProgress"})"), "hosted run in progress elsewhere", Failure::runInProgress, false, false },
        { true, answer (429, {}), "hosted rate limit", Failure::rateLimited, false, false },
        { true, answer (503, R"({"reason": "serviceUnavailable"})"), "hosted AI service unavailable", Failure::serviceUnavailable, true, false },
        { true, answer (404, {}), "hosted request failed", Failure::requestFailed, false, false },
        { true, answer (302, {}), "hosted request failed", Failure::requestFailed, false, false },
        { true, { 0, {}, "hosted service could not be reached" }, "hosted request failed", Failure::requestFailed, true, false },
        { true, { 200, {}, "invalid hosted response" }, "hosted request failed", Failure::requestFailed, true, false },
        { true, { 0, {}, "response too large" }, "hosted request failed", Failure::requestFailed, false, false },
        { true, runAnswer ("running", {}, longId), "invalid hosted run ID", Failure::requestFailed, false, false },
        { true, runAnswer ("running", {}, "a/b"), "invalid hosted run ID", Failure::requestFailed, false, false },
        { false, answer (404, {}), "hosted run is gone (the service restarted)", Failure::runGone, false, true },
        { false, runAnswer ("running", {}, "run-2"), "hosted run changed identity", Failure::requestFailed, false, true },
        { false, runAnswer ("thinking"), "unknown hosted run state", Failure::requestFailed, false, true },
        { false, answer (500, {}), "hosted request failed", Failure::requestFailed, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.detail + " " + juce::String (c.reply.status) + (c.onOpen ? " on open" : " on poll"));
        auto service = ScriptedService::make ([c] (const juce::String& path, const juce::var&) -> Response {
            // Cancels get their own answer, so that the refused reply meets only the request under
            // test.
            if (path.endsWith ("/cancel"))
                return answer (200, "{}");
            // The condition groups as (onOpen or not the opening path). A poll case therefore
            // opens "run-1" normally and gets its reply on every poll, while an opening case gets
            // it from the first request on.
            return c.onOpen || path != "/v1/runs" ? c.reply : runAnswer ("running");
        });
        auto engine = scriptedEngine (service);
        TurnEvents turn;
        engine->start ("hi", "", turn.sink());
        ASSERT_TRUE (turn.waitForEnd());
        ASSERT_EQ (turn.last()->kind, Kind::failed);
        EXPECT_EQ (turn.last()->text, c.detail);
        EXPECT_EQ (turn.last()->failure, c.failure);
        // count() compares the end of the path, so "/v1/runs" counts opening requests but not
        // "/v1/runs/run-1/poll".
        const int attempts = service->count (c.onOpen ? "/v1/runs" : "/poll");
        EXPECT_EQ (attempts > 1, c.retried) << attempts;
        EXPECT_EQ (turn.lines().contains ("phase: reconnecting"), c.retried);
        // The engine is destroyed before cancels are counted, so a cancel still queued has to be
        // delivered without it.
        engine.reset();
        // The cancel of a turn that just ended may reach the sender a moment later.
        if (c.cancels)
        {
            EXPECT_TRUE (pumpUntil ([&] { return service->count ("/cancel") == 1; }, 20000));
        }
        drainCancels();
        // The wait above ends at the first cancel. Counting again after the drain also catches a
        // second one, or one in a case that expects none.
        EXPECT_EQ (service->count ("/cancel"), c.cancels ? 1 : 0);
    }
}

TEST (HostedRunThreaded, ErrorAndCancelledStatesCloseWithTheirSentence)
{
    struct Case
    {
        // The members that follow "runId" in the poll's answer, without the enclosing braces.
        juce::String answer;
        juce::StringArray lines;
        int changes;
    };
    const juce::String partial = R"("changed": "partial", "changes": [{"kind": "param"}])";
    // "changed" decides how an unfinished run closes. With "partial" the turn finishes and hands
    // over the changes; with "unknown" it finishes but hands over none, even if the answer lists
    // some. With "none" it finishes with a sentence, unless an error gives serviceUnavailable as
    // its reason, which fails the turn. An error without "changed" fails as well. A cancelled run
    // ignores the reason. A "done" run with status "failed" still finishes if it brings a text.
    const std::vector<Case> cases {
        { R"("state": "error", "reason": "serviceUnavailable", )" + partial,
          { "text: The AI service is unavailable right now. Try again later. These changes were made.", "finished: " }, 1 },
        { R"("state": "error", "reason": "serviceUnavailable", "changed": "unknown")",
          { "text: The AI service is unavailable right now. Try again later. The rack is shown as it is now.", "finished: " }, 0 },
        { R"("state": "error", "reason": "serviceUnavailable", "changed": "none")", { "failed: hosted run ended: serviceUnavailable" }, 0 },
        { R"("state": "error", "reason": "serviceUnavailable")", { "failed: hosted run ended: serviceUnavailable" }, 0 },
        { R"("state": "error", )" + partial, { "text: It could not finish; these changes were made.", "finished: " }, 1 },
        { R"("state": "error", "changed": "unknown", "changes": [{"kind": "param"}])",
          { "text: It stopped while changing the rack; the rack is shown as it is now.", "finished: " }, 0 },
        { R"("state": "error", "changed": "none")", { "text: It could not finish. Nothing was changed.", "finished: " }, 0 },
        { R"("state": "error")", { "failed: hosted turn stopped" }, 0 },
        { R"("state": "cancelled", "reason": "serviceUnavailable", )" + partial, { "text: Stopped after these changes.", "finished: " }, 1 },
        { R"("state": "cancelled", "changed": "unknown")",
          { "text: It stopped while changing the rack; the rack is shown as it is now.", "finished: " }, 0 },
        { R"("state": "cancelled", "changed": "none")", { "text: Stopped. Nothing was changed.", "finished: " }, 0 },
        { R"("state": "done", "status": "failed")", { "failed: hosted turn ended without completing the intent" }, 0 },
        { R"("state": "done", "status": "failed", "text": "Partly.")", { "text: Partly.", "finished: " }, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.answer);
        auto service = ScriptedService::make (opening ([c] (const juce::String&, const juce::var&) {
            return answer (200, R"({"runId": "run-1", )" + c.answer + "}");
        }));
        auto engine = scriptedEngine (service);
        TurnEvents turn;
        engine->start ("hi", "s-1", turn.sink());
        ASSERT_TRUE (turn.waitForEnd());
        EXPECT_EQ (turn.lines(), c.lines);
        EXPECT_EQ (turn.last()->changes.size(), c.changes);
        // The turn was started with "s-1", but the answer names no session. The event reports only
        // what the service sent, not the ID passed to start().
        EXPECT_TRUE (turn.last()->sessionId.isEmpty());
        engine.reset();
        drainCancels();
        EXPECT_EQ (service->count ("/cancel"), 0); // the service ended the run itself
    }
}

// Where the protocol carries text, a value that is not a JSON string is skipped:
// never the framework's text of it ("Object 0x...", "5", "1").
TEST (HostedRunThreaded, ValuesThatAreNotTextAreSkipped)
{
    struct Case
    {
        juce::String answer;
        juce::StringArray lines;
    };
    // Of the six notes only "first" and "last" are strings, so they alone become events; the
    // numeric phase and the object draft give none.
    const juce::String progress = R"("phase": 5, "draft": {"a": 1}, "notes": ["first", {"x": 1}, 7, true, ["y"], "last"])";
    // A skipped value counts as absent. The first case still finishes because its status is a real
    // string, only without a final text. The second has no usable status or text and fails. In the
    // third, "changed" is an object, so the error ends like one without "changed" and its change
    // is not handed over.
    const std::vector<Case> cases {
        { R"("state": "done", "text": {"t": "x"}, "status": "completed", "sessionId": {"s": 1}, "verification": ["verified"], )"
              + progress,
          { "text: first", "text: last", "finished: " } },
        { R"("state": "done", "text": 42, "status": {"completed": true})",
          { "failed: hosted turn ended without completing the intent" } },
        { R"("state": "error", "changed": {"partial": 1}, "changes": [{"kind": "param"}])", { "failed: hosted turn stopped" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.answer);
        auto service = ScriptedService::make (opening ([c] (const juce::String& path, const juce::var&) {
            return path.endsWith ("/cancel") ? answer (200, "{}") : answer (200, R"({"runId": "run-1", )" + c.answer + "}");
        }));
        auto engine = scriptedEngine (service);
        TurnEvents turn;
        engine->start ("hi", "s-1", turn.sink());
        ASSERT_TRUE (turn.waitForEnd());
        EXPECT_EQ (turn.lines(), c.lines);
        EXPECT_TRUE (turn.last()->sessionId.isEmpty());
        EXPECT_TRUE (turn.last()->verification.isEmpty());
        engine.reset();
        drainCancels();
    }
}

TEST (HostedRunThreaded, AnAnswerTooLongFailsAndCancels)
{
    // The script hands its response straight to the engine, so the limit met here is the engine's
    // own and not the HTTP transport's.
    const auto text = juce::String::repeatedString ("x", 32001);
    auto service = ScriptedService::make (opening ([text] (const juce::String& path, const juce::var&) {
        return path.endsWith ("/cancel") ? answer (200, "{}") : runAnswer ("done", R"("status": "completed", "text": ")" + text + "\"");
    }));
    auto engine = scriptedEngine (service);
    TurnEvents turn;
    engine->start ("hi", "", turn.sink());
    ASSERT_TRUE (turn.waitForEnd());
    // The answer says "done" and "completed", yet its length alone fails the turn, and none of the
    // text is delivered.
    EXPECT_EQ (turn.lines(), juce::StringArray ({ "failed: hosted answer too long" }));
    // The cancel of a turn that just ended may reach the sender a moment later.
    EXPECT_TRUE (pumpUntil ([&] { return service->count ("/v1/runs/run-1/cancel") == 1; }, 20000));
    drainCancels();
    EXPECT_EQ (service->count ("/v1/runs/run-1/cancel"), 1);
}

TEST (HostedRunThreaded, RetriesWithinTheWindowThenGivesUp)
{
    auto service = ScriptedService::make ([] (const juce::String&, const juce::var&) {
        return answer (503, R"({"reason": "serviceUnavailable"})");
    });
    auto engine = scriptedEngine (service);
    // The window is long beside the pauses, so that a busy machine's late wake-ups
    // cannot use it up before the retries that must fit.
    engine->limits.retryWindowMs = 1500;
    engine->limits.backoffBaseMs = 40;
    TurnEvents turn;
    // Taken before start(), so the measured time cannot come out shorter than the window.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    engine->start ("hi", "", turn.sink());
    ASSERT_TRUE (turn.waitForEnd());
    const auto took = juce::Time::getMillisecondCounterHiRes() - started;
    EXPECT_GE (took, 1500.0); // the whole window was used
    // Pauses of 30-50, 60-100, 120-200, 240-400, 480-800, 480-800 ... ms, the last one
    // cut at the window's end: the first three end by 350 ms, so at least 4 retries
    // (the last at the end); pauses that long fit 1500 ms at most 6 times, plus the cut one.
    const int attempts = service->count ("/v1/runs");
    // The lower bound is the first request plus 4 retries. For the upper one, the shortest pauses
    // add up to 30 + 60 + 120 + 240 + 480 + 480 = 1410 ms and a seventh would pass 1500, so there
    // are 6 full pauses, one cut short and the first request: 8.
    EXPECT_GE (attempts, 5);
    EXPECT_LE (attempts, 8);
    // "reconnecting" is reported once however many retries follow, and the failure carries the
    // detail of the refused answer.
    EXPECT_EQ (turn.lines(), juce::StringArray ({ "phase: reconnecting", "failed: hosted AI service unavailable" }));
}

TEST (HostedRunThreaded, TheTurnEndsAtItsTimeLimit)
{
    auto service = ScriptedService::make (opening ([] (const juce::String& path, const juce::var&) {
        return path.endsWith ("/cancel") ? answer (200, "{}") : runAnswer ("running");
    }));
    auto engine = scriptedEngine (service);
    // A limit long beside the pause between polls: a busy machine still polls
    // more than once before it.
    engine->limits.turnLimitMs = 1500;
    // Replaces the 2 ms that scriptedEngine() sets; it has to be done before start().
    engine->limits.pollPauseMs = 10;
    TurnEvents turn;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    engine->start ("hi", "", turn.sink());
    ASSERT_TRUE (turn.waitForEnd());
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - started, 1500.0);
    EXPECT_EQ (turn.lines(), juce::StringArray ({ "failed: hosted turn timed out" }));
    // At least two polls show that the turn was really being polled when the limit ended it, not
    // stuck on its first request.
    EXPECT_GE (service->count ("/poll"), 2);
    // The cancel of a turn that just ended may reach the sender a moment later.
    EXPECT_TRUE (pumpUntil ([&] { return service->count ("/cancel") == 1; }, 20000));
    drainCancels();
    EXPECT_EQ (service->count ("/cancel"), 1);
}

TEST (HostedRunThreaded, StopEndsATurnAtOnceAndSendsItsCancelInTheBackground)
{
    // Atomic because the script sets it on another thread while the test's thread reads it.
    std::atomic<bool> cancelSeen { false };
    auto service = ScriptedService::make (opening ([&cancelSeen] (const juce::String& path, const juce::var&) {
        if (path.endsWith ("/cancel"))
            cancelSeen = true;
        return runAnswer ("running", R"("phase": "thinking")");
    }));
    auto engine = scriptedEngine (service);
    TurnEvents turn;
    engine->start ("hi", "", turn.sink());
    // The opening answer has no phase, so the first event comes from a poll. By then the run's ID
    // is known and stop() has a run to cancel.
    ASSERT_TRUE (pumpUntil ([&] { return ! turn.events.empty(); }));
    engine->stop();
    pumpMessages (30);
    // Taken after pumping, so the comparison covers the time until the cancel is delivered and the
    // 30 ms after it.
    const auto seen = turn.events.size();
    ASSERT_TRUE (pumpUntil ([&] { return cancelSeen.load(); }));
    pumpMessages (30);
    EXPECT_EQ (turn.events.size(), seen); // nothing of the stopped turn arrives any more
    // Locals are destroyed in reverse order, which would end `turn` first. The reset ends the
    // engine while the object its sink points to still exists.
    engine.reset();
}

// A service that never answers: stop() and the destructor return at once, and the
// worker leaves when its transport sees the flag.
TEST (HostedRunThreaded, TheDestructorDoesNotWaitForTheNetwork)
{
    std::atomic<bool> entered { false };
    ChatConfig config;
    config.accessToken = "t";
    // Built by hand because scriptedEngine() looks at the flag only before it calls the script,
    // while this transport has to block until the flag is set.
    auto engine = std::make_unique<HostedChatEngine> (
        config, "i", nullptr,
        [&entered] (const juce::String& path, const juce::var&, std::atomic<bool>& cancelled) {
            // Answered at once, so that a cancel cannot hold up the sender that other tests share.
            if (path.endsWith ("/cancel"))
                return Response { 200, {}, {} };
            entered = true;
            while (! cancelled) // a transport ends within a watchdog step of the flag
                std::this_thread::sleep_for (std::chrono::milliseconds (StreamDeadline::stepMs));
            return Response { 0, {}, "cancelled" };
        },
        1000);
    TurnEvents turn;
    engine->start ("hi", "", turn.sink());
    // Without this wait the engine could be gone before any request was in flight, and the timing
    // would show nothing.
    ASSERT_TRUE (pumpUntil ([&] { return entered.load(); }));
    const auto started = juce::Time::getMillisecondCounterHiRes();
    engine.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 5000.0); // generous: one step is 25 ms
    pumpMessages (20);
    // Destroying the engine drops the turn silently: not even a failed event is delivered.
    EXPECT_TRUE (turn.events.empty());
}

// onEvent may stop the engine from inside the delivery (the sink's lock is re-entrant).
TEST (HostedRunThreaded, AnEventHandlerMayStopTheEngine)
{
    auto service = ScriptedService::make (opening ([] (const juce::String&, const juce::var&) {
        return runAnswer ("running", R"("phase": "thinking")");
    }));
    auto engine = scriptedEngine (service);
    int events = 0;
    // A handler of its own instead of TurnEvents, because it has to call back into the engine.
    engine->start ("hi", "", [&] (const ChatEvent&) {
        ++events;
        engine->stop();
    });
    ASSERT_TRUE (pumpUntil ([&] { return events > 0; }));
    pumpMessages (30);
    EXPECT_EQ (events, 1);
    engine.reset();
}
}
