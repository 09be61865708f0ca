/*
 * Runs probes through callAsync and checks what the caller gets, which threads the plug-in's code
 * ran on, and what is left afterwards. A test registers scripted plug-ins, starts the call and
 * pumps messages, since the answer and the end of the instances both arrive by way of the message
 * loop. Replies collects the answers, and the script handles count instances and processed blocks.
 * An answer may come before the last instance is gone, so the tests that check where instances
 * died wait for allGone first.
 */
#include "tests/dispatch/ProbeTestSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/MessageThread.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

// describe_plugin with a probe through callAsync: the run waits in the render
// queue, each step's renders run on the renderer's worker and the rest on the
// message thread, which keeps serving other calls meanwhile.
// A run's time budget is read from the rack's clock. The tests stop that clock
// (ScopedManualClock), so a busy machine's slow renders cannot use the budget up
// and leave parameters unmeasured; only the job-limit test moves it.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Four minutes, as a ceiling for waiting in real time. The stopped rack clock cannot end a
    // wait, so a run that hangs must fail on this limit instead.
    constexpr int runLimitMs = 240000;

    // Keeps the answers in the order they arrive. It is a list so that a call answered twice shows
    // up as one entry too many.
    struct Replies
    {
        std::vector<juce::var> answers;
        ToolReply reply()
        {
            // The callback holds this object's address, so the object has to stay in place until
            // the last call is answered.
            return [this] (const juce::var& answer) { answers.push_back (answer); };
        }
    };

    juce::var probeArguments (const juce::String& id)
    {
        // JSON::toString adds the quotes and escapes the id, which may be a file path, so the
        // arguments stay valid JSON.
        return json ("{\"plugin_id\": " + juce::JSON::toString (id) + ", \"probe\": true}");
    }

    // The threads a script's instances processed audio on.
    struct ThreadNames
    {
        // Guards names, because note() is called from whichever thread is processing audio.
        std::mutex mutex;
        std::set<juce::String> names;

        void note()
        {
            // getCurrentThread gives null on a thread that juce::Thread did not start, the main
            // thread included. The placeholder name keeps such a render visible in the set instead
            // of losing it.
            auto* thread = juce::Thread::getCurrentThread();
            const std::lock_guard<std::mutex> lock (mutex);
            names.insert (thread != nullptr ? thread->getThreadName() : juce::String ("(not a juce thread)"));
        }
    };

    // The instance counts belong to one script, but the orphan count covers the whole process. It
    // is also true before the first instance is made (0 equals 0), so it proves something only
    // once a run has started.
    bool allGone (const ScriptHandle& script)
    {
        return script->counts().created == script->counts().destroyed && ShadowRender::Orphan::liveCount() == 0;
    }
}

TEST (DescribeQueueThreaded, TheFixtureGainIsProbedOnTheWorkerWhileTheChainIsEdited)
{
    ProbeRig probe (true);
    const ScopedManualClock clock;
    // The fixture is a real VST3 bundle, so the format has to be registered before the rack can
    // load it.
    probe.rig.formats.addFormat (new juce::VST3PluginFormat());
    probe.rig.chain->prepare (48000.0, 512, 2);
    const auto d = fixtureDescription (fixtures::gainBundle);
    probe.rig.scanner->knownList().addType (d);
    auto gain = registerScript (scripts::gain());
    probe.rig.know (gain);
    probe.rig.add (gain);

    ASSERT_TRUE (probe.rig.tools().answersLater ("describe_plugin", probeArguments (d.fileOrIdentifier)));
    Replies replies;
    probe.rig.tools().callAsync ("describe_plugin", probeArguments (d.fileOrIdentifier), replies.reply(), {});
    EXPECT_TRUE (replies.answers.empty());

    // The message thread edits the chain between the probe's steps.
    int edits = 0;
    const auto until = juce::Time::getMillisecondCounter() + runLimitMs;
    while (replies.answers.empty() && juce::Time::getMillisecondCounter() < until)
    {
        pumpMessages (5);
        // The answer may have come during the pump. Stopping here keeps another edit from slipping
        // in between the answer and the revision check below.
        if (! replies.answers.empty())
            break;
        // Even rounds ask for -3.0 dB and odd ones for 0.0 dB, so each edit asks for another value
        // than the one before it.
        const auto db = juce::String (edits % 2 == 0 ? -3.0 : 0.0);
        const auto edited = probe.rig.call ("chain_edit", "{\"output_gain_db\": " + db + "}");
        ASSERT_TRUE ((bool) edited["ok"]) << oneLineJson (edited);
        probe.rig.call ("set_params", "{\"slot\": 0, \"params\": {\"Mix\": \"" + juce::String (edits % 100) + "%\"}}");
        ++edits;
    }
    ASSERT_EQ (replies.answers.size(), 1u);
    const auto& answer = replies.answers[0];
    ASSERT_TRUE ((bool) answer["ok"]) << oneLineJson (answer);
    // At least two edits went through while the probe was under way, so the run did not hold the
    // message thread from start to end.
    EXPECT_GT (edits, 1);
    // The answer carries the revision of the moment it is given, not the one from when the call
    // was queued.
    EXPECT_EQ ((juce::int64) answer["result"]["revision"], (juce::int64) probe.rig.tools().revision());

    // The bypass switch is not measured; the filter's settings do nothing while it is off.
    EXPECT_EQ (measuredNames (answer), juce::StringArray ({ "Gain", "Cutoff", "Mix", "Decay", "Filter", "Band" }));
    EXPECT_TRUE (probeResult (answer, "Gain")["does"].hasProperty ("level_db")) << oneLineJson (answer);
    for (auto* name : { "Cutoff", "Mix", "Band" })
        EXPECT_EQ (probeResult (answer, name)["does"].toString(), "nothing measurable on its own") << name;
    EXPECT_TRUE (probeResult (answer, "Filter")["does"].hasProperty ("tone_db")) << oneLineJson (answer);
    EXPECT_TRUE (ToolDispatcher::probeCacheFile (d).existsAsFile());

    // Cached now: answered at once, without the queue.
    EXPECT_FALSE (probe.rig.tools().answersLater ("describe_plugin", probeArguments (d.fileOrIdentifier)));
    // No messages are pumped after this call, so the second answer can only have been given inside
    // callAsync.
    probe.rig.tools().callAsync ("describe_plugin", probeArguments (d.fileOrIdentifier), replies.reply(), {});
    ASSERT_EQ (replies.answers.size(), 2u);
    EXPECT_TRUE (SafeJson::isObject (replies.answers[1]["result"]["measured"]));
}

TEST (DescribeQueueThreaded, StepsRenderOnTheWorkerAndEveryInstanceEndsOnTheMessageThread)
{
    ProbeRig probe (true);
    const ScopedManualClock clock;
    ThreadNames threads;
    auto script = equaliserScript();
    // Copied before the callback is replaced: the wrapper below still needs the equaliser's own
    // processing, or there would be no band to measure.
    const auto shape = script.afterProcess;
    script.afterProcess = [&threads, shape] (ScriptedPlugin& p, juce::AudioBuffer<float>& b) {
        threads.note();
        shape (p, b);
    };
    auto eq = registerScript (script);
    auto other = registerScript (scripts::gain().named ("Second"));
    const auto eqId = probe.know (eq);
    const auto otherId = probe.know (other);

    // A second probe queued behind the first waits for the whole run.
    Replies replies;
    // Minus one means that the first callback never ran, which a plain zero would hide.
    int otherCreatedAtFirstAnswer = -1;
    probe.rig.tools().callAsync ("describe_plugin", probeArguments (eqId),
                                 [&] (const juce::var& a) {
                                     otherCreatedAtFirstAnswer = other->counts().created;
                                     replies.answers.push_back (a);
                                 },
                                 {});
    probe.rig.tools().callAsync ("describe_plugin", probeArguments (otherId), replies.reply(), {});
    // Two calls were made and one is pending: the first has already left the queue to run.
    EXPECT_EQ (seam (probe.rig.tools()).pendingCount(), 1u);
    ASSERT_TRUE (pumpUntil ([&] { return replies.answers.size() == 2; }, runLimitMs));

    // Not even the instance for the second plug-in's card was made before the first answer was
    // out.
    EXPECT_EQ (otherCreatedAtFirstAnswer, 0);
    EXPECT_EQ (probeResult (replies.answers[0], "Band 1 Gain")["measured_with"].toString(), "Band 1 Active at On")
        << oneLineJson (replies.answers[0]);
    EXPECT_TRUE (SafeJson::isObject (replies.answers[1]["result"]["measured"]));
    // The set holds exactly one name, so no block of the equaliser was processed on the message
    // thread or on a second worker.
    EXPECT_EQ (threads.names, (std::set<juce::String> { "Sonivane capture render" }));
    ASSERT_TRUE (pumpUntil ([&] { return allGone (eq) && allGone (other); }));
    EXPECT_EQ (eq->destroyedOffMessageThread(), 0);
    EXPECT_EQ (other->destroyedOffMessageThread(), 0);
    EXPECT_EQ (probe.cacheFiles(), 2);
}

TEST (DescribeQueueThreaded, ACallerWhoLeavesMidRunIsAnsweredAndNothingIsCached)
{
    ProbeRig probe (true);
    const ScopedManualClock clock;
    auto drifting = registerScript (driftingScript());
    const auto id = probe.know (drifting);

    // Atomic, so that the predicate may be asked from any thread while the test changes the value.
    std::atomic<bool> wanted { true };
    Replies replies;
    probe.rig.tools().callAsync ("describe_plugin", probeArguments (id), replies.reply(), [&] { return wanted.load(); });
    // More than 2000 processed blocks show that rendering is well under way, so the caller leaves
    // a running probe and not a queued one.
    ASSERT_TRUE (pumpUntil ([&] { return drifting->counts().processCalls > 2000; }, runLimitMs));
    wanted = false;
    ASSERT_TRUE (pumpUntil ([&] { return ! replies.answers.empty(); }, runLimitMs));
    EXPECT_EQ (oneLineJson (replies.answers[0]), oneLineJson (ToolDispatcher::fail (ToolDispatcher::notWantedText)));
    ASSERT_TRUE (pumpUntil ([&] { return allGone (drifting); }));
    EXPECT_EQ (drifting->destroyedOffMessageThread(), 0);
    EXPECT_EQ (probe.cacheFiles(), 0);
    // Checked again after the instances have gone: winding up the run must not answer a second
    // time.
    EXPECT_EQ (replies.answers.size(), 1u);
}

TEST (DescribeQueueThreaded, ARackClosedMidRunAnswersTheClosingText)
{
    ProbeRig probe (true);
    const ScopedManualClock clock;
    auto drifting = registerScript (driftingScript());
    const auto id = probe.know (drifting);

    Replies replies;
    probe.rig.tools().callAsync ("describe_plugin", probeArguments (id), replies.reply(), {});
    ASSERT_TRUE (pumpUntil ([&] { return drifting->counts().processCalls > 2000; }, runLimitMs));
    // The dispatcher goes first, while the renderer its steps run on still exists. The pump below
    // then has to deliver the answer and the last destruction without either of them.
    probe.rig.dispatcher.reset();
    probe.rig.shadow.reset();
    ASSERT_TRUE (pumpUntil ([&] { return ! replies.answers.empty() && allGone (drifting); }, runLimitMs));
    EXPECT_EQ (oneLineJson (replies.answers[0]), oneLineJson (ToolDispatcher::fail (ToolDispatcher::closingText)));
    EXPECT_EQ (replies.answers.size(), 1u);
    EXPECT_EQ (drifting->destroyedOffMessageThread(), 0);
    EXPECT_EQ (probe.cacheFiles(), 0);
}

TEST (DescribeQueueThreaded, AStepOverTheJobLimitLeavesTheCardUnmeasured)
{
    ProbeRig probe (true);
    ScopedManualClock clock;
    // Every block seems to take a second: the first step outlives the renderer's limit.
    auto script = inertScript ("Slow Steps", { ParamScript::linear ("Alpha") });
    // At 1000 ms a block, the 90 s named in the expected text are used up after about 90 blocks.
    script.afterProcess = [&clock] (ScriptedPlugin&, juce::AudioBuffer<float>&) { clock.advance (1000); };
    auto slow = registerScript (script);

    Replies replies;
    probe.rig.tools().callAsync ("describe_plugin", probeArguments (probe.know (slow)), replies.reply(), {});
    ASSERT_TRUE (pumpUntil ([&] { return ! replies.answers.empty() && allGone (slow); }, runLimitMs));
    const auto& answer = replies.answers[0];
    // The call itself succeeds: the card is complete, and measured holds a sentence where a
    // finished run would hold an object.
    ASSERT_TRUE ((bool) answer["ok"]) << oneLineJson (answer);
    EXPECT_EQ (answer["result"]["measured"].toString(),
               "could not measure: the measurement took longer than 90 s and was stopped");
    EXPECT_EQ (answer["result"]["param_count"], juce::var (1));
    EXPECT_EQ (slow->destroyedOffMessageThread(), 0);
    EXPECT_EQ (probe.cacheFiles(), 0);
}
}
