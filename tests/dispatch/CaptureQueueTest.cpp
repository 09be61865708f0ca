/*
 * Queues measure and audition_presets calls and checks when each is answered and with what text. A
 * call starts at once if the renderer is free. Otherwise it waits until finish(), end() or
 * becomeIdle() hands control back to the dispatcher, which answers the calls that need no render
 * and starts the next one that does. Arguments are checked when a call's turn comes, not on
 * arrival.
 */
#include "tests/dispatch/CaptureTestSupport.h"

#include "rack/Clock.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

// The render queue with a renderer the test drives by hand and a clock it moves:
// order, one render at a time, the ways a queued call ends without a render, and
// a dispatcher that goes away with calls waiting.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    constexpr auto capture = R"({"of": "capture", "seconds": 1, "classify": false})";
}

TEST (CaptureQueue, QueuedCapturesRenderOneAtATimeInOrder)
{
    CaptureRig rig;
    playInto (rig.ring);
    // An unusual number, so the answers show that they carry the dispatcher's own revision.
    rig.dispatcher->setRevisionForTesting (7);

    rig.queue ("a", "measure", capture);
    rig.queue ("b", "measure", R"({"of": "capture", "seconds": 1, "classify": false, "freeze": true})");
    rig.queue ("c", "measure", capture);
    // "a" started inside queue(), and a running call is not counted as pending.
    EXPECT_EQ (rig.renderer.starts, 1);
    EXPECT_EQ (seam (*rig.dispatcher).pendingCount(), 2u);
    EXPECT_TRUE (rig.answers.empty());

    for (const auto* name : { "a", "b", "c" })
    {
        ASSERT_TRUE (rig.renderer.running()) << name;
        EXPECT_EQ (rig.answers.count (name), 0u) << "answered before its render ended";
        rig.renderer.finish();
        const auto result = resultOf (rig.answerOf (name));
        EXPECT_EQ (result["revision"], juce::var (7));
        EXPECT_EQ (result["stale"], juce::var (false));
    }
    EXPECT_EQ (rig.renderer.starts, 3);
    EXPECT_FALSE (seam (*rig.dispatcher).isRenderBusy());
    // The freeze takes effect although "b" had to wait for its turn.
    EXPECT_TRUE (rig.answerOf ("b")["result"]["capture_id"].toString().startsWith ("cap-1-"));
}

// A revision that moves during the render makes the result stale. The dispatcher supplies a reason
// only where the renderer gave none; in the second half both apply and the renderer's more exact
// text is kept.
TEST (CaptureQueue, AWriteDuringTheRenderMarksTheAnswerStale)
{
    CaptureRig rig;
    playInto (rig.ring);
    rig.queue ("a", "measure", capture);
    rig.dispatcher->bumpRevision();
    rig.renderer.finish();
    const auto result = resultOf (rig.answerOf ("a"));
    EXPECT_EQ (result["revision"], juce::var (1));
    EXPECT_EQ (result["stale"], juce::var (true));
    EXPECT_EQ (result["stale_reason"].toString(), "the rack revision moved while the capture rendered");

    // The renderer's own reason stands.
    rig.queue ("b", "measure", capture);
    rig.dispatcher->bumpRevision();
    auto own = rig.renderer.resultFor (0);
    own.getDynamicObject()->setProperty ("stale", true);
    own.getDynamicObject()->setProperty ("stale_reason", "a parameter changed while the capture rendered");
    rig.renderer.finish (own);
    EXPECT_EQ (resultOf (rig.answerOf ("b"))["stale_reason"].toString(), "a parameter changed while the capture rendered");
}

// Classification travels with the job as annotate and has its own entry in timing_ms. The limit
// for message_thread allows for the capture copy but not for classify, so work moved back to that
// thread could exceed it.
TEST (CaptureQueue, ClassifiesOnTheWorkerAndKeepsItOffTheMessageThreadTiming)
{
    CaptureRig rig;
    playInto (rig.ring, 20);
    rig.queue ("a", "measure", R"({"of": "capture", "seconds": 2})");
    ASSERT_TRUE (rig.renderer.running());
    EXPECT_TRUE ((bool) rig.renderer.job->annotate);
    rig.renderer.finish();
    const auto result = resultOf (rig.answerOf ("a"));
    ASSERT_TRUE (result["source_guess"].isArray());
    const auto& timing = result["timing_ms"];
    EXPECT_EQ (keysOf (timing), (juce::StringArray { "render", "message_thread", "capture_copy", "classify", "total" }));
    EXPECT_LT ((double) timing["message_thread"], 1.5 + (double) timing["capture_copy"] + 0.11);
    EXPECT_GE ((double) timing["total"], (double) timing["capture_copy"]);
}

// Whether the caller still waits is asked when its turn comes: "b" was wanted when it was queued
// and is dropped once "a" ends. It costs no start, so "c" is the second.
TEST (CaptureQueue, CallsNobodyWaitsForAreDroppedUnrendered)
{
    CaptureRig rig;
    playInto (rig.ring);
    bool wanted = true;
    rig.queue ("a", "measure", capture);
    rig.queue ("b", "measure", capture, [&wanted] { return wanted; });
    rig.queue ("c", "measure", capture);
    wanted = false;
    rig.renderer.finish();
    EXPECT_EQ (errorOf (rig.answerOf ("b")), ToolDispatcher::notWantedText);
    // "c" was served straight after "b" was dropped.
    EXPECT_TRUE (rig.renderer.running());
    EXPECT_EQ (rig.renderer.starts, 2);
    rig.renderer.finish();
    EXPECT_TRUE ((bool) rig.answerOf ("c")["ok"]);

    // The renderer's own cancellation of a caller gone while it rendered.
    rig.queue ("d", "measure", capture);
    rig.renderer.end ({}, ToolDispatcher::notWantedText);
    EXPECT_EQ (errorOf (rig.answerOf ("d")), ToolDispatcher::notWantedText);
    EXPECT_FALSE (seam (*rig.dispatcher).isRenderBusy());
}

// The limit applies while the renderer is held by a job the dispatcher did not start. Only the
// test moves the clock, and the arrival of "late" makes the dispatcher look at the waits.
TEST (CaptureQueue, ARendererStuckWithAnotherJobGivesUpAfterNinetySeconds)
{
    // Counter near its wrap: a wait measured across the wrap is still a short wait.
    ScopedManualClock clock (0xffffffffu - 30000u);
    CaptureRig rig;
    playInto (rig.ring);
    rig.renderer.busyOutside = true;

    bool firstWanted = true;
    rig.queue ("old", "measure", capture);
    rig.queue ("gone", "measure", capture, [&firstWanted] { return firstWanted; });
    // The counter began 30,001 ms before its return to 0 and now reads 29,999. Unsigned
    // subtraction still gives a wait of 60,000 ms, where comparing the two readings directly would
    // go wrong.
    clock.advance (60000); // past the wrap
    rig.queue ("young", "measure", capture);
    EXPECT_EQ (seam (*rig.dispatcher).pendingCount(), 3u);
    EXPECT_TRUE (rig.answers.empty());

    firstWanted = false;
    clock.advance (30001); // "old" and "gone" waited 90,001 ms, "young" 30,001 ms
    rig.queue ("late", "measure", capture);
    EXPECT_EQ (errorOf (rig.answerOf ("old")), ToolDispatcher::notStoppedText);
    // It waited as long as "old" but gets the other text, so a caller's absence is checked before
    // the time limit.
    EXPECT_EQ (errorOf (rig.answerOf ("gone")), ToolDispatcher::notWantedText);
    EXPECT_EQ (seam (*rig.dispatcher).pendingCount(), 2u);
    EXPECT_EQ (rig.renderer.starts, 0);

    // However long they waited, calls still there when it frees up are served.
    clock.advance (200000);
    // "young" has now waited 230,001 ms, but a free renderer makes the limit irrelevant.
    rig.renderer.becomeIdle();
    EXPECT_EQ (rig.renderer.starts, 1);
    rig.renderer.finish();
    rig.renderer.finish();
    EXPECT_TRUE ((bool) rig.answerOf ("young")["ok"]);
    EXPECT_TRUE ((bool) rig.answerOf ("late")["ok"]);
}

TEST (CaptureQueue, AReplyThatQueuesTheNextCallStartsNoSecondRender)
{
    CaptureRig rig;
    playInto (rig.ring);
    juce::StringArray order;
    int depth = 0;
    // depth catches a reply that runs inside another: if call 2 were answered within callAsync,
    // its reply would still see 1 after its own decrement. n is captured by value because it is
    // gone by the time the reply comes.
    std::function<void (int)> chainCall = [&] (int n) {
        rig.dispatcher->callAsync ("measure", json (capture), [&, n] (const juce::var& a) {
            ++depth;
            order.add (juce::String (n) + (a["ok"] ? " ok" : " failed"));
            if (n < 3)
                chainCall (n + 1);
            --depth;
            // The next call starts after this reply, from the one serving loop.
            EXPECT_EQ (depth, 0);
        }, nullptr);
    };
    chainCall (1);
    // A reply that queues a refused call and a capture behind it.
    rig.dispatcher->callAsync ("measure", json (R"({"of": "capture", "seconds": 0})"), [&] (const juce::var& a) {
        order.add ("refused: " + errorOf (a));
        rig.queue ("after", "measure", capture);
    }, nullptr);

    // Served strictly in arrival order: the refused call sits between 1 and 2,
    // the call its reply queued between 2 and 3.
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_TRUE (rig.renderer.running());
        rig.renderer.finish();
    }
    EXPECT_EQ (order, (juce::StringArray { "1 ok", "refused: seconds must be a whole number of seconds between 1 and 30",
                                           "2 ok", "3 ok" }));
    EXPECT_TRUE ((bool) rig.answerOf ("after")["ok"]);
    // Calls 1, 2 and 3 and "after"; the refused call needed no render.
    EXPECT_EQ (rig.renderer.starts, 4);
    EXPECT_FALSE (rig.renderer.running());
}

TEST (CaptureQueue, AThrowWhileServingIsAnsweredOnceAndTheQueueGoesOn)
{
    CaptureRig rig;
    playInto (rig.ring);
    // With a plug-in in slot 0 the audition gets as far as starting its baseline, which is where
    // the throw happens.
    rig.add (registerScript (scripts::gain()));
    rig.renderer.throwOnStart = true;
    rig.queue ("measure", "measure", capture);
    rig.queue ("audition", "audition_presets", R"({"slot": 0, "presets": ["A"], "seconds": 1})");
    EXPECT_EQ (errorOf (rig.answerOf ("measure")), "tool measure threw: the renderer broke");
    EXPECT_EQ (errorOf (rig.answerOf ("audition")), "tool audition_presets threw: the renderer broke");
    // If a throw left the renderer marked as busy, "next" would never start.
    EXPECT_FALSE (seam (*rig.dispatcher).isRenderBusy());

    rig.renderer.throwOnStart = false;
    rig.queue ("next", "measure", capture);
    rig.renderer.finish();
    EXPECT_TRUE ((bool) rig.answerOf ("next")["ok"]);
}

// The two refusals have different sources: "a" fails at the renderer, whose text is passed on
// unchanged, and "b" fails its argument check before the renderer is asked.
TEST (CaptureQueue, ARefusedStartIsAnsweredWithTheRenderersText)
{
    CaptureRig rig;
    playInto (rig.ring);
    rig.renderer.refuseWith = "the capture is empty";
    rig.queue ("a", "measure", capture);
    rig.queue ("b", "measure", R"({"of": "capture", "freeze": "yes"})");
    EXPECT_EQ (errorOf (rig.answerOf ("a")), "the capture is empty");
    EXPECT_EQ (errorOf (rig.answerOf ("b")), "freeze must be true or false");
    EXPECT_FALSE (seam (*rig.dispatcher).isRenderBusy());
}

// The audition names a slot in a rack without plug-ins and still gets the closing text, because
// waiting calls are answered without being checked or started.
TEST (CaptureQueue, ClosingAnswersTheRunningAndEveryWaitingCallOnce)
{
    CaptureRig rig;
    playInto (rig.ring);
    rig.queue ("running", "measure", capture);
    rig.queue ("audition", "audition_presets", R"({"slot": 0, "presets": ["A"]})");
    rig.queue ("waiting", "measure", capture);
    ASSERT_TRUE (rig.renderer.running());
    // The renderer outlives the dispatcher here, so the running job must end and the idle hook
    // must be taken back, or the renderer could call into a destroyed object.
    rig.dispatcher.reset();
    for (const auto* name : { "running", "audition", "waiting" })
        EXPECT_EQ (errorOf (rig.answerOf (name)), ToolDispatcher::closingText) << name;
    EXPECT_FALSE (rig.renderer.running());
    EXPECT_FALSE ((bool) rig.renderer.idleHook);
}
}
