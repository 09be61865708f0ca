/*
 * Drives capture renders and work items through the shadow renderer's worker while the test thread
 * pumps the message loop that brings their answers back. Most tests build a rig with a live chain,
 * start a job on a clip and wait for its outcome; the renderer plays the clip through its own copy
 * of the chain. Where a test needs a job caught in the middle, a gate holds the worker inside a
 * plug-in until the test opens it. A job's answer and the end of its worker are separate events,
 * so tests wait for the renderer to be idle before they start another job after a cancel, a time
 * limit or a throw.
 */
#include "discovery/CrashPedal.h"
#include "rack/Clock.h"
#include "tests/analysis/ShadowTestSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>

// The shadow renderer on its worker: renders through the private copy, the
// refusals, the ways a job ends (nobody waiting, the time limit, shutdown) and
// what the result reports.
namespace dorvel::testing
{
// Follows one job from start to answer, then a second on the same copy, and finally the release of
// that copy. The process hook sorts each block by the thread it ran on.
TEST (ShadowRenderThreaded, RendersACaptureOnTheWorkerWithoutTouchingTheLiveChain)
{
    // Atomic because the worker increments them while the test thread is busy pumping messages.
    std::atomic<int> onWorker { 0 }, elsewhere { 0 };
    auto quiet = scripts::gain (0.5f).named ("Half");
    quiet.onProcess = [&] (ScriptedPlugin&, const juce::AudioBuffer<float>&)
    {
        // JUCE returns null here for a thread it did not create, such as the message thread, so a
        // block rendered there counts as elsewhere.
        auto* t = juce::Thread::getCurrentThread();
        (t != nullptr && t->getThreadName() == "Sonivane capture render" ? onWorker : elsewhere).fetch_add (1);
    };
    auto half = registerScript (quiet);
    auto latent = registerScript (scripts::latent (64, 0.0));
    ShadowRig rig;
    rig.add (half);
    rig.add (latent);
    auto& shadow = rig.renderer();
    // The script's counts cover the live instance and its twin together. Subtracting the worker's
    // blocks from the later total must give this number again.
    const auto liveProcess = half->counts().processCalls;

    Outcome out;
    juce::String error;
    int annotated = 0;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), out.done(), error, {},
                               [&] (const Clip& c, juce::DynamicObject& o)
                               {
                                   ++annotated;
                                   o.setProperty ("annotated_samples", c.audio.getNumSamples());
                               }))
        << error;
    // The message loop has not been pumped since the start, so the job still has to count as
    // running.
    EXPECT_FALSE (shadow.isIdle());
    ASSERT_TRUE (out.arrived());
    EXPECT_EQ (out.error, "");
    // The extra pumping gives a wrongly repeated completion time to arrive before the calls are
    // counted.
    pumpMessages (30);
    EXPECT_EQ (out.calls, 1);
    EXPECT_EQ (annotated, 1);
    EXPECT_TRUE (shadow.isIdle());
    EXPECT_TRUE (shadow.hasShadow());
    EXPECT_GT (onWorker.load(), 0);
    EXPECT_EQ (elsewhere.load(), 0);
    EXPECT_EQ (half->counts().processCalls - onWorker.load(), liveProcess); // the live instance never ran

    const auto& r = out.result;
    EXPECT_EQ ((int) at (r, "annotated_samples"), 24000);
    EXPECT_FALSE ((bool) at (r, "stale"));
    EXPECT_FALSE (r.hasProperty ("stale_reason"));
    // The fingerprint is reported as 64 bits in hex. Padding to 16 digits keeps leading zeros, so
    // equal fingerprints also compare equal as text.
    EXPECT_EQ (at (r, "param_fingerprint").toString(),
               juce::String::toHexString ((juce::int64) rig.chain->paramFingerprint()).paddedLeft ('0', 16));
    EXPECT_EQ (at (r, "param_fingerprint").toString().length(), 16);
    // The clip's 24000 samples at 48000 Hz last 24000 / 48000 = 0.5 s.
    EXPECT_DOUBLE_EQ ((double) at (r, "rendered_s"), 0.5);
    EXPECT_GT ((double) at (r, "rendered_faster_than_realtime_x"), 0.0);
    for (auto* key : { "prepare", "state_snapshot", "restore", "flush", "render", "analysis", "message_thread" })
        EXPECT_TRUE (at (r, "timing_ms").hasProperty (key)) << key;
    // Raised only after its first second, should a busy machine make it fall behind.
    if (at (r, "timing_ms").hasProperty ("worker_raised_at"))
    {
        EXPECT_GE ((double) at (at (r, "timing_ms"), "worker_raised_at"), 1000.0);
    }
    EXPECT_EQ (texts (at (r, "restore_errors")), juce::StringArray());
    EXPECT_EQ (texts (at (r, "degraded")), juce::StringArray());
    EXPECT_EQ (at (r, "skipped").size(), 0);

    // What each slot did, and the whole rack: half the level.
    ASSERT_EQ (at (r, "slots").size(), 2);
    EXPECT_EQ ((int) at (at (r, "slots")[1], "latency_samples"), 64);
    // Output minus input level is the gain of the whole rack: the first slot's factor of 0.5 gives
    // about -6.02 dB, and the 0.2 dB tolerance leaves room for small differences in the measured
    // levels.
    const auto change = (double) at (at (r, "output"), "rms_db") - (double) at (at (r, "input"), "rms_db");
    EXPECT_NEAR (change, 20.0 * std::log10 (0.5), 0.2);

    // A second job on the unchanged rack sets no state on the copy.
    const auto setsBefore = half->counts().stateSets + latent->counts().stateSets;
    // The rack has not changed since the first job, so the copy made then must be reused: no
    // further state is set and no further instance is created.
    Outcome again;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), again.done(), error)) << error;
    ASSERT_TRUE (again.arrived());
    EXPECT_EQ (again.error, "");
    EXPECT_EQ (half->counts().stateSets + latent->counts().stateSets, setsBefore);
    EXPECT_EQ (half->counts().created, 2); // the live instance and its one twin

    // Asleep and idle, the copy goes; its plug-ins with it.
    shadow.followAnalysis (false);
    EXPECT_FALSE (shadow.hasShadow());
    // Just the twin is gone; the live instance stays in the rig's chain.
    EXPECT_EQ (half->counts().destroyed, 1);
}

// Tries each way to begin a job in three situations: with an unusable clip, while a render is held
// at the gate, and after a cancel whose worker is still inside the plug-in.
TEST (ShadowRenderThreaded, RefusesWhileAJobRunsOrStopsAndWhenTheCaptureIsEmpty)
{
    HangingRig hung;
    auto& gate = hung.gate;
    auto& rig = hung.rig;
    auto& shadow = rig.renderer();

    juce::String error;
    Clip empty;
    // This clip has a rate but no samples, the next one has samples but a rate of zero. Both count
    // as empty, whether the job is asynchronous or synchronous.
    empty.sampleRate = 48000.0;
    auto noRate = musicClip();
    noRate.sampleRate = 0.0;
    for (const auto& clip : { empty, noRate })
    {
        EXPECT_FALSE (shadow.start (*rig.chain, clip, {}, error));
        EXPECT_EQ (error, "the capture is empty");
        EXPECT_TRUE (shadow.measure (*rig.chain, clip, error).isVoid());
        EXPECT_EQ (error, "the capture is empty");
    }

    Outcome first;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), first.done(), error)) << error;
    // Waiting until the worker is inside the plug-in makes sure the job is really rendering when
    // the refusals are checked.
    ASSERT_TRUE (gate.someoneInside());

    const auto refusedAll = [&]
    {
        Outcome other;
        EXPECT_FALSE (shadow.start (*rig.chain, musicClip(), other.done(), error));
        EXPECT_EQ (error, "a capture measurement is already running");
        EXPECT_FALSE (shadow.startWork ([] (const std::atomic<bool>&) {}, other.done(), error));
        EXPECT_EQ (error, "a capture measurement is already running");
        EXPECT_TRUE (shadow.measure (*rig.chain, musicClip(), error).isVoid());
        EXPECT_EQ (error, "a capture measurement is already running");
        // A refused job reports through the return value and the error text; its completion must
        // not be called as well.
        EXPECT_EQ (other.calls, 0);
    };
    refusedAll();

    // Ended, but its worker has not stopped: still refused.
    int idle = 0;
    shadow.onIdle = [&] { ++idle; };
    // The cancel answers the caller at once, before any message is pumped. The worker is still
    // held at the gate, so the job is kept as retired and goes on blocking new ones.
    shadow.cancel ("stopped by the test");
    EXPECT_EQ (first.calls, 1);
    EXPECT_EQ (first.error, "stopped by the test");
    EXPECT_TRUE (shadow.hasRetiredJob());
    refusedAll();

    // Opening the gate lets the held block return, after which the worker can stop and the
    // renderer becomes idle.
    gate.open = true;
    ASSERT_TRUE (pumpUntil ([&] { return shadow.isIdle(); }));
    EXPECT_GE (idle, 1);
    // The worker's late end must not answer a second time a job that the cancel has already
    // answered.
    EXPECT_EQ (first.calls, 1);
    // Without this the next render could be held at the gate again.
    gate.armed = false;
    Outcome next;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), next.done(), error)) << error;
    ASSERT_TRUE (next.arrived());
    EXPECT_EQ (next.error, "");
}

// The caller passes a predicate that says whether the answer is still wanted. The worker is held
// at the gate throughout, so the job cannot end by finishing its render.
TEST (ShadowRenderThreaded, AJobNobodyWaitsForEndsAtTheNextTick)
{
    HangingRig hung;
    auto& gate = hung.gate;
    auto& rig = hung.rig;
    auto& shadow = rig.renderer();

    bool wanted = true;
    Outcome out;
    juce::String error;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), out.done(), error, [&] { return wanted; }));
    ASSERT_TRUE (gate.someoneInside());
    // Long enough for several ticks. While the predicate returns true, none of them may end the
    // job.
    pumpMessages (40);
    EXPECT_EQ (out.calls, 0);

    wanted = false;
    // One 10 ms tick in the aim; room for a busy machine, far below the 90 s job limit.
    ASSERT_TRUE (pumpUntil ([&] { return out.calls > 0; }, 30000));
    EXPECT_EQ (out.error, "the capture measurement was cancelled: nobody is waiting for it any more");
    EXPECT_TRUE (out.result.isVoid());

    // The answer came while the worker was still inside the plug-in, so it has to be let out
    // before the renderer can become idle.
    gate.open = true;
    ASSERT_TRUE (pumpUntil ([&] { return shadow.isIdle(); }));
    EXPECT_EQ (out.calls, 1);
}

// Checks the limit for a render and for a work item. Time moves only when the test advances the
// manual clock, so 90 s pass without waiting.
TEST (ShadowRenderThreaded, JobsEndAfterNinetySecondsOnTheMillisecondCounter)
{
    // A 32-bit counter wraps at 4294967296, which is 17296 ms after this start. Advancing by 90000
    // therefore lands on 72704, and a plain comparison of times instead of a difference would go
    // wrong.
    ScopedManualClock clock (4'294'950'000u); // the limit holds across the counter's wrap
    HangingRig hung;
    auto& gate = hung.gate;
    auto& rig = hung.rig;
    auto& shadow = rig.renderer();

    Outcome render;
    juce::String error;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), render.done(), error));
    ASSERT_TRUE (gate.someoneInside());
    // Exactly 90000 ms have now elapsed and the job must still run; one more millisecond puts it
    // over the limit.
    clock.advance (90000);
    pumpMessages (40);
    EXPECT_EQ (render.calls, 0);
    clock.advance (1);
    ASSERT_TRUE (render.arrived());
    EXPECT_EQ (render.error, "the capture render took longer than 90 s and was stopped; measure fewer seconds");
    gate.open = true;
    // The render has been answered but its worker may still be leaving the plug-in, and a work
    // item started before it stops would be refused.
    ASSERT_TRUE (pumpUntil ([&] { return shadow.isIdle(); }));

    // A work item polls its cancel flag, which the limit sets.
    std::atomic<bool> sawCancel { false };
    Outcome work;
    ASSERT_TRUE (shadow.startWork (
        [&] (const std::atomic<bool>& cancel)
        {
            while (! cancel.load())
                juce::Thread::sleep (1);
            sawCancel = true;
        },
        work.done(), error));
    pumpMessages (20);
    // The item's limit counts from its own start, not from the render's, so the clock has to move
    // past 90000 ms once more.
    clock.advance (90001);
    ASSERT_TRUE (work.arrived());
    EXPECT_EQ (work.error, "the measurement took longer than 90 s and was stopped");
    // The answer may come before the body has left its loop, so the flag is read only once the
    // worker has stopped.
    ASSERT_TRUE (pumpUntil ([&] { return shadow.isIdle(); }));
    EXPECT_TRUE (sawCancel.load());
}

// A work item is a plain function run in place of a render. It yields no result value, just an
// empty error on success or a text made from what it threw.
TEST (ShadowRenderThreaded, WorkItemsRunOnTheWorkerAndReportWhatTheyThrew)
{
    ShadowRig rig;
    auto& shadow = rig.renderer();
    juce::String error;

    std::atomic<bool> ranOnWorker { false };
    Outcome fine;
    ASSERT_TRUE (shadow.startWork (
        [&] (const std::atomic<bool>&)
        {
            auto* t = juce::Thread::getCurrentThread();
            ranOnWorker = t != nullptr && t->getThreadName() == "Sonivane capture render";
        },
        fine.done(), error));
    ASSERT_TRUE (fine.arrived());
    EXPECT_TRUE (fine.result.isVoid());
    EXPECT_EQ (fine.error, "");
    EXPECT_TRUE (ranOnWorker.load());
    EXPECT_FALSE (shadow.hasShadow()); // work needs no copy of the chain

    struct Case
    {
        std::function<void()> body;
        const char* error;
    };
    const Case cases[] = {
        { [] { throw std::runtime_error ("bad probe"); }, "a plugin threw while it was measured: bad probe" },
        { [] { throw 7; }, "a plugin threw while it was measured" },
    };
    for (const auto& c : cases)
    {
        Outcome thrown;
        // The previous item's answer can arrive before its worker has stopped, and starting too
        // early would be refused as already running.
        ASSERT_TRUE (pumpUntil ([&] { return shadow.isIdle(); }));
        ASSERT_TRUE (shadow.startWork ([&] (const std::atomic<bool>&) { c.body(); }, thrown.done(), error));
        ASSERT_TRUE (thrown.arrived());
        EXPECT_EQ (thrown.error, c.error);
    }
}

// Covers both ends of a shutdown: a worker that stops within the wait, and one stuck inside a
// plug-in that outlives the rack.
TEST (ShadowRenderThreaded, ShutdownJoinsARenderThatStopsAndOrphansOneThatDoesNot)
{
    // A render that notices the cancel between blocks stops in time and is joined;
    // the wait is long here, since a busy machine may leave the worker unscheduled
    // for longer than the rack's 250 ms.
    {
        auto slow = registerScript (sleeping (5));
        ShadowRig rig;
        rig.add (slow);
        rig.renderer().shutdownWaitLimitMs = 30000;
        Outcome out;
        juce::String error;
        ASSERT_TRUE (rig.renderer().start (*rig.chain, musicClip(), out.done(), error));
        // Several blocks have to be processed first, so that the shutdown meets a render in
        // progress and not one about to begin.
        ASSERT_TRUE (pumpUntil ([&] { return slow->counts().processCalls > 3; }));
        CapturingLogger log;
        rig.renderer().shutdown();
        // No message has been pumped since the shutdown, so the job must have been answered inside
        // that call.
        EXPECT_EQ (out.calls, 1);
        EXPECT_EQ (out.error, "the capture measurement was cancelled: the rack is closing");
        EXPECT_FALSE (rig.renderer().hasRetiredJob());
        EXPECT_FALSE (rig.renderer().hasShadow());
        EXPECT_EQ (ShadowRender::Orphan::liveCount(), 0);
        EXPECT_EQ (log.countContaining ("did not stop"), 0);
        EXPECT_EQ (slow->counts().destroyed, 1); // the copy's twin

        // Shutdown is final: a later start is refused with the same text, and the call count above
        // stays as it was.
        EXPECT_FALSE (rig.renderer().start (*rig.chain, musicClip(), out.done(), error));
        EXPECT_EQ (error, "the capture measurement was cancelled: the rack is closing");
    }

    // One that hangs is left to an orphan, which destroys the copy once it ends.
    Gate gate;
    gate.armed = true;
    auto hang = registerScript (hanging (gate));
    // Declared outside the inner block so that it still captures what is logged while the renderer
    // and the rig are destroyed.
    CapturingLogger log;
    {
        ShadowRig rig;
        rig.add (hang);
        Outcome out;
        juce::String error;
        ASSERT_TRUE (rig.renderer().start (*rig.chain, musicClip(), out.done(), error));
        ASSERT_TRUE (gate.someoneInside());
        rig.shadow.reset(); // the rack closes: the destructor shuts down
        EXPECT_EQ (out.calls, 1);
        EXPECT_EQ (out.error, "the capture measurement was cancelled: the rack is closing");
    }
    EXPECT_EQ (log.countContaining ("Sonivane: a capture render did not stop within 250 ms of the rack closing; "
                                    "its copy of the chain goes once it has"),
               1);
    // The worker is still using its copy of the chain, so that copy may not be destroyed with the
    // rack; the orphan keeps it alive until the render returns.
    EXPECT_EQ (ShadowRender::Orphan::liveCount(), 1);
    EXPECT_EQ (hang->counts().destroyed, 1); // the live instance went with the rack; the twin still renders
    gate.open = true;
    ASSERT_TRUE (pumpUntil ([&] { return ShadowRender::Orphan::liveCount() == 0; }));
    // One live instance and one twin make two, which shows that the orphan released its copy and
    // leaked nothing.
    EXPECT_EQ (hang->counts().destroyed, 2);
}

// Makes the worker's start fail through a hook and checks that the job still completes, now
// rendered in slices on the message thread.
TEST (ShadowRenderThreaded, AWorkerThatCannotStartSwitchesToMessageThreadSlicesForGood)
{
    auto plain = registerScript (scripts::gain());
    ShadowRig rig;
    rig.add (plain);
    auto& shadow = rig.renderer();
    int starts = 0;
    shadow.setThreadHooks ({ [&] (ShadowRender::Worker&, juce::Thread::Priority)
                             {
                                 ++starts;
                                 return false;
                             },
                             {} });
    // The switch happens at the first failed start, not when the hooks are set.
    EXPECT_FALSE (shadow.rendersOnMessageThread());

    for (int round = 0; round < 2; ++round)
    {
        Outcome out;
        juce::String error;
        ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), out.done(), error));
        EXPECT_TRUE (shadow.rendersOnMessageThread());
        ASSERT_TRUE (out.arrived());
        EXPECT_EQ (out.error, "");
        const auto timing = at (out.result, "timing_ms");
        // Slices run on the message thread, so its time has to include the render time. The 0.2 ms
        // allows for small differences between the two measurements.
        EXPECT_GE ((double) at (timing, "message_thread") + 0.2, (double) at (timing, "render"));
    }
    // Two jobs but one attempt: after the failure the second job goes straight to slices without
    // trying the worker again.
    EXPECT_EQ (starts, 1);
}

// A block holds about 10.7 ms of audio (0.64 s / 60) but takes 20 ms, so the render runs at
// roughly half real time. The total of 1.2 s leaves some blocks after the first second, before
// which no raise may happen.
TEST (ShadowRenderThreaded, ARenderThatFallsBehindRealTimeIsRaisedToNormalPriority)
{
    // About 1.2 s at 20 ms a block: some 60 blocks, 0.64 s of audio.
    auto slow = registerScript (sleeping (20, 60));
    ShadowRig rig;
    rig.add (slow);
    auto& shadow = rig.renderer();
    std::atomic<int> raised { 0 };
    std::atomic<bool> raisedOnWorker { false };
    // The second hook stands in for raising the priority. It notes the calling thread because the
    // raise is expected to come from the worker itself.
    shadow.setThreadHooks ({ {}, [&]
                             {
                                 auto* t = juce::Thread::getCurrentThread();
                                 raisedOnWorker = t != nullptr && t->getThreadName() == "Sonivane capture render";
                                 raised.fetch_add (1);
                                 return true;
                             } });

    Outcome out;
    juce::String error;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), out.done(), error));
    ASSERT_TRUE (out.arrived());
    ASSERT_EQ (out.error, "");
    // The render stays behind until its end, yet it must be raised once and not again at each
    // block.
    EXPECT_EQ (raised.load(), 1);
    EXPECT_TRUE (raisedOnWorker.load());
    const auto at_ = (double) at (at (out.result, "timing_ms"), "worker_raised_at");
    EXPECT_GE (at_, 1000.0);
    EXPECT_LT (at_, 10000.0);
}

TEST (ShadowRenderThreaded, ARenderStartsInTheBatchClassAndTheSystemRaisesItWhenItFallsBehind)
{
    // As above, with the system's own raising: the scheduling class of the thread
    // that runs each block.
    auto slow = sleeping (20, 60);
    // Shared ownership keeps the list valid for as long as the registered script holds the hook.
    // The worker appends to it during the render, and the test reads it after the answer.
    auto policies = std::make_shared<std::vector<int>>();
    // Kept before the hook is replaced, so that the new one can record the class and then sleep as
    // before; without the sleep the render would not fall behind.
    auto sleep = slow.onProcess;
    slow.onProcess = [sleep, policies] (ScriptedPlugin& p, const juce::AudioBuffer<float>& b)
    {
        // On Linux an argument of 0 asks about the calling thread, so the query has to be made
        // here, on the worker.
        if (auto* t = juce::Thread::getCurrentThread(); t != nullptr && t->getThreadName() == "Sonivane capture render")
            policies->push_back (sched_getscheduler (0));
        sleep (p, b);
    };
    auto handle = registerScript (std::move (slow));
    ShadowRig rig;
    rig.add (handle);
    auto& shadow = rig.renderer();

    Outcome out;
    juce::String error;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), out.done(), error));
    ASSERT_TRUE (out.arrived());
    ASSERT_EQ (out.error, "");
    EXPECT_GE ((double) at (at (out.result, "timing_ms"), "worker_raised_at"), 1000.0);
    ASSERT_FALSE (policies->empty());
    // The first block must run in the batch class and the last in the normal one, so the change
    // took place while the render was under way.
    EXPECT_EQ (policies->front(), SCHED_BATCH);
    EXPECT_EQ (policies->back(), SCHED_OTHER);
}

// Each case alters the live chain while the worker is held inside the copy. The job still
// succeeds, but its result is marked stale and names what changed.
TEST (ShadowRenderThreaded, ALiveChangeDuringTheRenderMakesTheResultStale)
{
    Gate gate;
    auto hang = registerScript (hanging (gate).withParam (ParamScript::linear ("Amount", 0.5f)));
    auto extra = registerScript (scripts::gain().named ("Extra"));

    struct Case
    {
        const char* reason;
        std::function<void (ShadowRig&)> change;
    };
    const Case cases[] = {
        { "a parameter changed while the capture rendered",
          [] (ShadowRig& rig) { rig.chain->instanceAt (0)->getHostedParameter (0)->setValue (0.9f); } },
        { "the chain changed while the capture rendered", [&] (ShadowRig& rig) { rig.add (extra); } },
    };
    for (const auto& c : cases)
    {
        ShadowRig rig;
        rig.add (hang);
        // The gate is shared by both cases and was left open by the one before, so it has to be
        // closed and armed again before each start.
        gate.open = false;
        gate.armed = true;
        Outcome out;
        juce::String error;
        ASSERT_TRUE (rig.renderer().start (*rig.chain, musicClip(), out.done(), error));
        ASSERT_TRUE (gate.someoneInside());
        c.change (rig);
        // The change is complete before the render can go on, so it cannot fall after the job's
        // end.
        gate.open = true;
        ASSERT_TRUE (out.arrived());
        ASSERT_EQ (out.error, "");
        EXPECT_TRUE ((bool) at (out.result, "stale"));
        EXPECT_EQ (at (out.result, "stale_reason").toString(), c.reason);
        gate.armed = false;
    }
}

// A throw in process or reset ends the job with an error. A throw in prepare or set state happens
// while the twin is loading and costs just that slot, so the job goes on and lists it as degraded.
TEST (ShadowRenderThreaded, PluginFailuresEndTheJobOrDegradeItsSlotWithTheirText)
{
    struct Case
    {
        Stage stage;
        Throw kind;
        const char* error;    // the job's error, or
        const char* degraded; // what a job that went on reports
    };
    const Case cases[] = {
        { Stage::process, Throw::stdException, "a plugin threw while the capture rendered: scripted failure in process", "" },
        { Stage::process, Throw::nonStd, "a plugin threw while the capture rendered", "" },
        { Stage::reset, Throw::stdException, "a plugin threw while the capture was prepared: scripted failure in reset", "" },
        { Stage::prepare, Throw::stdException, "",
          "slot 0 (Thrower): plugin threw while loading: scripted failure in prepare" },
        { Stage::setState, Throw::stdException, "",
          "slot 0 (Thrower): plugin threw while loading: scripted failure in set state" },
    };
    for (const auto& c : cases)
    {
        auto plain = registerScript (scripts::gain().named ("Thrower"));
        ShadowRig rig;
        rig.add (plain);
        // Set after the live instance has been added, so that the failure meets the copy's twin
        // and not the live plug-in.
        plain->throwAt (c.stage, c.kind);
        Outcome out;
        juce::String error;
        // A failure can be reported by a refused start or later through the completion. Both end
        // up in the same variable, so the table need not say which way each stage takes.
        if (rig.renderer().start (*rig.chain, musicClip(), out.done(), error))
        {
            ASSERT_TRUE (out.arrived());
            error = out.error;
        }
        EXPECT_EQ (error, c.error) << stageName (c.stage);
        EXPECT_EQ (texts (at (out.result, "degraded")).joinIntoString ("|"), c.degraded) << stageName (c.stage);
        // A failed job may still have a worker that is stopping, which would make the next start
        // fail.
        ASSERT_TRUE (pumpUntil ([&] { return rig.renderer().isIdle(); }));

        // Once the plug-in behaves, the next job renders it.
        plain->clearThrows();
        Outcome next;
        ASSERT_TRUE (rig.renderer().start (*rig.chain, musicClip(), next.done(), error)) << error;
        ASSERT_TRUE (next.arrived());
        EXPECT_EQ (next.error, "");
        EXPECT_EQ (texts (at (next.result, "degraded")), juce::StringArray()) << stageName (c.stage);
    }
}

// One plug-in is held back as a crash suspect and another puts out a NaN. The rack is rendered
// twice to tell a condition that lasts from an event that happened once.
TEST (ShadowRenderThreaded, NonFiniteOutputAndHeldSuspectsAreReportedOnceInBothLists)
{
    ScratchFolder data;
    CrashPedal pedal (data.file());
    auto suspectScript = registerScript (scripts::gain().named ("Suspect"));
    auto noisy = registerScript (scripts::gain().named ("Noisy"));
    ShadowRig rig;
    rig.add (suspectScript);
    rig.add (noisy);
    auto& shadow = rig.renderer();
    shadow.setCrashPedal (&pedal);
    // The restore-only flag is false, so the plug-in is held even though the live chain is running
    // it.
    pedal.writeSuspects ({ { suspectScript.identifier(), { 1, "2026-01-01T00:00:00Z", "Suspect", false, {} } } });
    noisy->putOutNaN (1);

    for (int round = 0; round < 2; ++round)
    {
        Outcome out;
        juce::String error;
        ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), out.done(), error));
        ASSERT_TRUE (out.arrived());
        ASSERT_EQ (out.error, "");
        const juce::StringArray expected {
            "slot 0 (Suspect): skipped: it crashed the host shortly after it was loaded last time, so the capture "
            "passes it through unchanged",
            "slot 1 (Noisy): put out NaN or infinity while the capture rendered; passed through unchanged from then on"
        };
        // The hold applies to each job and is reported both times. The NaN belongs to the first
        // render alone, so its text must not be carried over into the second result.
        if (round == 0)
            EXPECT_EQ (texts (at (out.result, "restore_errors")), expected);
        else
            EXPECT_EQ (texts (at (out.result, "restore_errors")), juce::StringArray (expected[0]));
        EXPECT_EQ (texts (at (out.result, "degraded")), texts (at (out.result, "restore_errors")));
        const auto skipped = at (out.result, "skipped");
        // Just the held slot counts as skipped; the noisy one was loaded and rendered until its
        // output went bad.
        ASSERT_EQ (skipped.size(), 1);
        EXPECT_EQ ((int) at (skipped[0], "slot"), 0);
        EXPECT_EQ (at (skipped[0], "name").toString(), "Suspect");
        EXPECT_EQ (at (skipped[0], "reason").toString(), "crash suspect");
    }
    EXPECT_EQ (suspectScript->counts().created, 1); // never loaded into the copy

    // Forgiven: the next job loads it into the copy.
    pedal.writeSuspects ({});
    Outcome out;
    juce::String error;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), out.done(), error));
    ASSERT_TRUE (out.arrived());
    EXPECT_EQ (texts (at (out.result, "degraded")), juce::StringArray());
    EXPECT_EQ (at (out.result, "skipped").size(), 0);
    // The live instance plus the twin that this job has now loaded.
    EXPECT_EQ (suspectScript->counts().created, 2);
    shadow.setCrashPedal (nullptr);
}

// Uses real plug-in bundles in place of scripted ones, so loading, state transfer and latency go
// through an actual plug-in format.
TEST (ShadowRenderThreaded, RendersThroughTheRealGainAndLatencyBundles)
{
    ShadowRig rig;
    for (auto* bundle : { fixtures::gainBundle, fixtures::latencyBundle })
    {
        juce::String error;
        auto slot = rig.chain->createSlot (fixtureDescription (bundle), error);
        ASSERT_NE (slot, nullptr) << error;
        // The chain takes ownership of the slot, so the pointer must not be used after this.
        ASSERT_TRUE (rig.chain->insertSlot (std::move (slot)));
    }
    Outcome out;
    juce::String error;
    // 96000 samples at 48000 Hz are 2 s of audio, four times the length of the clip in the first
    // test.
    ASSERT_TRUE (rig.renderer().start (*rig.chain, musicClip (48000.0, 96000), out.done(), error)) << error;
    ASSERT_TRUE (out.arrived (60000));
    ASSERT_EQ (out.error, "");
    const auto slots = at (out.result, "slots");
    ASSERT_EQ (slots.size(), 2);
    // The expected latency is read from the live instance, so the check holds whatever the bundle
    // reports, as long as its twin agrees.
    EXPECT_EQ ((int) at (slots[1], "latency_samples"), rig.chain->instanceAt (1)->getLatencySamples());
    EXPECT_EQ (texts (at (out.result, "degraded")), juce::StringArray());
    // Infinity or NaN here would mean that the level could not be measured as a number, for
    // instance because nothing but silence came out.
    EXPECT_TRUE (std::isfinite ((double) at (at (out.result, "output"), "rms_db")));
    EXPECT_FALSE ((bool) at (out.result, "stale"));
}
}
