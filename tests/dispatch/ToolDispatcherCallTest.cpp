/*
 * Checks what ToolDispatcher does around a handler: the revision check before it runs, then the
 * revision, undo step, activity entry and host notice after it. Many tests swap in small handlers
 * such as gainEdit through setHandlerForTesting, so that the dispatcher's own bookkeeping is what
 * gets measured. DispatcherRig holds the state they look at, among it the chain, the undo stack,
 * the activity log and the count of project changes. A fresh rig starts at revision 1, and the
 * exact revisions expected below count up from there unless a test sets its own.
 */
#include "tests/dispatch/DispatchTestSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/MessageThread.h"
#include "tests/support/ScriptedPlugin.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // A write as every writing handler makes one: the step first, checked, then
    // the change. Without "output_gain_db" it changes nothing and reads only.
    juce::var gainEdit (ToolDispatcher& d, const juce::var& arguments)
    {
        double db = 0.0;
        // Without the argument no step is begun and the chain is not touched, which lets a
        // chain_edit with only rack_bypass pass through here as a read.
        if (! ToolDispatcher::doubleArg (arguments, "output_gain_db", db))
            return ToolDispatcher::ok (jsonObject ({ { "rack_bypassed", false } }));
        // A refused step returns before the gain is set, so a failing write leaves the chain as it
        // was.
        if (! d.beginStep ("output gain", {}))
            return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
        d.context().chain.setOutputGainDb ((float) db);
        // The handler puts no revision into its result; the dispatcher adds it to the answer.
        return ToolDispatcher::ok (jsonObject ({ { "output_gain_db", db } }));
    }

    // A write whose slow part lets the message loop run, while `meanwhile` is
    // posted to change the rack underneath it.
    ToolDispatcher::Handler writeAcrossALoop (std::function<void()> meanwhile)
    {
        // meanwhile is captured by value, so the handler can be kept after this function has
        // returned. Whatever meanwhile itself refers to must still be alive when the loop runs it.
        return [meanwhile] (ToolDispatcher& d, const juce::var&) {
            // Taken before the loop runs, because a slot index does not say whether the same
            // plugin still sits there afterwards.
            const auto uid = d.context().chain.uidAt (0);
            if (! d.beginStep ("load_plugin", { uid }))
                return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
            juce::MessageManager::callAsync (meanwhile);
            // callAsync only queues meanwhile. It runs in here, between beginStep and stepHolds,
            // which is the gap these tests are about.
            pumpMessages (30);
            // A failing stepHolds also takes back a step that is still on the undo stack, so the
            // handler has nothing left to do but answer the error.
            if (! d.stepHolds ({ uid }))
                return ToolDispatcher::fail (ToolDispatcher::chainChangedText);
            return ToolDispatcher::ok (jsonObject ({ { "slot", 0 } }));
        };
    }

    // A successful answer has no "error" key and gives a void value here, whose text is empty.
    juce::var errorOf (const juce::var& answer) { return answer["error"]; }
}

TEST (ToolDispatcherCall, ExpectRevisionIsCheckedBeforeAnythingHappens)
{
    DispatcherRig rig;
    auto& d = rig.tools();
    int runs = 0;
    // Counting the runs separates a call refused before its handler from one that the handler
    // itself failed.
    d.setHandlerForTesting ("chain_edit", [&runs] (ToolDispatcher& t, const juce::var& a) { ++runs; return gainEdit (t, a); });

    const juce::String integer = "expect_revision must be an integer";
    // Revision 7 can be written into the text because each case below sets it before its call.
    const auto stale = [] (const char* expected) {
        return "stale_revision: the rack changed since you last looked (now revision 7, you expected " + juce::String (expected)
               + "); call chain_state and take slot numbers from it";
    };
    struct Case
    {
        const char* given; // the JSON text of "expect_revision"
        juce::String error; // empty: the write passes
    };
    // Whole values pass in any spelling, with blanks, a sign or an exponent, also as a string;
    // fractions, negatives and other types do not. The large numbers sit around 2^64 =
    // 18446744073709551616. The one ending in 623 is 2^64 + 7, which would wrap to 7 and wrongly
    // match the current revision. Given as a JSON number it is rounded to the double 2^64, so the
    // error shows ...616; given as a string it keeps its digits. 1e999 is beyond a double's range
    // and is answered as no integer.
    const Case cases[] {
        { "7", {} }, { "7.0", {} }, { "\" 7 \"", {} }, { "\"+7\"", {} }, { "\"7.0\"", {} }, { "7e0", {} },
        { "7.5", integer }, { "-1", integer }, { "\"word\"", integer }, { "true", integer }, { "{}", integer },
        { "[7]", integer }, { "null", integer }, { "\"\"", integer }, { "\".\"", integer }, { "\"-\"", integer },
        { "\"e\"", integer }, { "\"1-2\"", integer }, { "\"0x7\"", integer }, { "1e999", integer }, { "\"1e999\"", integer },
        { "8", stale ("8") },
        // Past 64 bits: never wrapped or cast onto a small number.
        { "18446744073709551623", stale ("18446744073709551616") },
        { "\"18446744073709551623\"", stale ("18446744073709551623") },
        { "\"18446744073709551615\"", stale ("18446744073709551615") },
    };
    for (const auto& c : cases)
    {
        // A passing case raises the revision to 8, so without this reset the next case would be
        // compared with the wrong number.
        d.setRevisionForTesting (7);
        runs = 0;
        // The rig is shared by the cases and its count runs on, so a refused call is measured
        // against the count just before it.
        const auto changes = rig.projectChanges;
        // The value goes in as raw JSON text, which keeps 7, 7.0 and "7" apart until the parser
        // has seen them.
        const auto answer = rig.call ("chain_edit", "{\"output_gain_db\": -2, \"expect_revision\": " + juce::String (c.given) + "}");
        SCOPED_TRACE (c.given);
        if (c.error.isEmpty())
        {
            EXPECT_TRUE (answer["ok"]) << oneLineJson (answer);
            EXPECT_EQ (answer["result"]["revision"], juce::var (8));
            EXPECT_EQ (runs, 1);
        }
        else
        {
            // Comparing the whole answer also refuses a stray key, such as a revision, beside the
            // error.
            EXPECT_EQ (oneLineJson (answer), oneLineJson (ToolDispatcher::fail (c.error)));
            EXPECT_EQ (runs, 0);
            EXPECT_EQ (d.revision(), 7u);
            EXPECT_EQ (rig.projectChanges, changes);
        }
    }
}

TEST (ToolDispatcherCall, ExpectRevisionIsNotReadOutsideCheckedWrites)
{
    DispatcherRig rig;
    auto& d = rig.tools();
    juce::StringArray ran;
    // Adds one entry for each run, holding the argument count; the checks below use only the
    // number of entries.
    const auto record = [&ran] (ToolDispatcher&, const juce::var& a) {
        ran.add (juce::String (a.getDynamicObject()->getProperties().size()));
        return ToolDispatcher::ok (jsonObject ({ { "name", "" } }));
    };
    for (auto* tool : { "get_params", "chain_state", "load_rack_preset" })
        d.setHandlerForTesting (tool, record);
    d.setHandlerForTesting ("chain_edit", gainEdit);

    d.setRevisionForTesting (3);
    // "nonsense" would get the integer error from a checked write, so a passing call shows that
    // the argument was left unread.
    for (auto* tool : { "get_params", "chain_state", "load_rack_preset" })
        EXPECT_TRUE (rig.call (tool, R"({"expect_revision": "nonsense"})")["ok"]) << tool;
    EXPECT_EQ (ran.size(), 3);
    // Up from 3 by one: the two reads add nothing.
    EXPECT_EQ (d.revision(), 4u); // load_rack_preset is a write all the same
    // Whether chain_edit is a write depends on its arguments. With rack_bypass alone it is a read,
    // so 99 is not held against revision 4.
    const auto bypassOnly = rig.call ("chain_edit", R"({"rack_bypass": true, "expect_revision": 99})");
    EXPECT_TRUE (bypassOnly["ok"]);
    EXPECT_EQ (bypassOnly["result"]["revision"], juce::var (4)); // a read: no new revision
}

TEST (ToolDispatcherCall, ArgumentsThatAreNoObjectReachTheHandlerAsAnEmptyObject)
{
    DispatcherRig rig;
    juce::var seen;
    rig.tools().setHandlerForTesting ("get_params", [&seen] (ToolDispatcher&, const juce::var& a) {
        seen = a;
        return ToolDispatcher::ok (juce::var (new juce::DynamicObject()));
    });
    for (const auto& given : { juce::var ("text"), json ("[1, 2]"), juce::var(), juce::var (3) })
    {
        // Cleared for each input, so that an object left by the one before cannot pass for this
        // one's.
        seen = juce::var();
        EXPECT_TRUE (rig.tools().call ("get_params", given)["ok"]) << oneLineJson (given);
        // Must stop the test on null, since the next check dereferences the object.
        ASSERT_NE (seen.getDynamicObject(), nullptr) << oneLineJson (given);
        EXPECT_EQ (seen.getDynamicObject()->getProperties().size(), 0) << oneLineJson (given);
    }
}

TEST (ToolDispatcherCall, ReadsWritesAndFailuresAnswerTheRightRevision)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    rig.add (gain);
    auto& d = rig.tools();
    d.setHandlerForTesting ("chain_edit", gainEdit);
    d.setHandlerForTesting ("get_params", [] (ToolDispatcher&, const juce::var&) {
        return ToolDispatcher::ok (jsonObject ({ { "revision", 99 }, { "slot", 0 } }));
    });
    d.setHandlerForTesting ("list_presets", [] (ToolDispatcher&, const juce::var&) { return ToolDispatcher::ok (juce::Array<juce::var> { 1 }); });
    d.setHandlerForTesting ("load_preset", [] (ToolDispatcher&, const juce::var&) { return ToolDispatcher::fail ("no such preset"); });

    // A read answers the revision as it is, over whatever the handler put there.
    EXPECT_EQ (oneLineJson (rig.call ("get_params")), R"({"ok": true, "result": {"revision": 1, "slot": 0}})");
    // A result that is no object is left alone.
    EXPECT_EQ (oneLineJson (rig.call ("list_presets")), R"({"ok": true, "result": [1]})");

    // A write raises it and tells the host.
    EXPECT_EQ (oneLineJson (rig.call ("chain_edit", R"({"output_gain_db": -3})")),
               R"({"ok": true, "result": {"output_gain_db": -3.0, "revision": 2}})");
    EXPECT_FLOAT_EQ (rig.chain->outputGainDb(), -3.0f);
    EXPECT_EQ (rig.projectChanges, 1);
    ASSERT_EQ (rig.log.entries().size(), 1u);
    // The entry's label carries the new value, while the undo step was begun as plain "output
    // gain".
    EXPECT_EQ (rig.log.entries()[0].label, "output gain -3.0 dB");
    // Entry and undo stack name the same step, which ties the activity to the change that undo
    // would take back.
    EXPECT_EQ (rig.log.entries()[0].step, rig.undoStack->undoStep());
    // The level guard is asked to let go and the slot meters restart.
    EXPECT_TRUE (rig.chain->levelGuard().releaseRequested.load());

    // A failed write: no revision, no activity, no notice; the hand-edit stamp is renewed.
    rig.chain->manualEdits().suppressed = false;
    EXPECT_EQ (oneLineJson (rig.call ("load_preset", R"({"slot": 0, "preset": "x"})")), R"({"ok": false, "error": "no such preset"})");
    // Still the 2 that the chain_edit above left.
    EXPECT_EQ (d.revision(), 2u);
    EXPECT_EQ (rig.projectChanges, 1);
    EXPECT_EQ (rig.log.entries().size(), 1u);
    // The flag was set to false just before the call, so true here can only come from the failed
    // write.
    EXPECT_TRUE (rig.chain->manualEdits().suppressed.load());

    EXPECT_EQ (oneLineJson (rig.call ("list_cards")), R"({"ok": false, "error": "unknown tool: list_cards"})");
    // Names are matched with their case, so this is not chain_state.
    EXPECT_EQ (errorOf (rig.call ("Chain_State")).toString(), "unknown tool: Chain_State");
}

TEST (ToolDispatcherCall, AWriteCapturesTheChainOnceAndItsStepJoinsTheActivity)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    rig.add (gain);
    auto& d = rig.tools();
    d.setHandlerForTesting ("chain_edit", gainEdit);

    // This first write leaves the chain remembered, so the loop measures writes that already have
    // a chain to reuse as their "before".
    ASSERT_TRUE (rig.call ("chain_edit", R"({"output_gain_db": -1})")["ok"]);
    ASSERT_TRUE (seam (d).rememberedValid());
    for (int i = 0; i < 3; ++i)
    {
        // Read anew in each pass, because the plugin's counter runs on; only the difference
        // belongs to this call.
        const auto gets = gain.control().counts().stateGets;
        // Names the source of the activity logged while this object lives. It ends with the pass,
        // and the first write came before it, which is why the oldest entry still says "ai".
        const ActivitySource page ("ui");
        ASSERT_TRUE (rig.call ("chain_edit", "{\"output_gain_db\": " + juce::String (-2 - i) + "}")["ok"]);
        // The refresh's capture, and no other: the step reused the remembered chain.
        EXPECT_EQ (gain.control().counts().stateGets - gets, 1) << i;
    }
    // One step for the first write and one for each of the three in the loop.
    ASSERT_EQ (rig.undoStack->undoList().size(), 4u);
    EXPECT_EQ (rig.log.entries().back().source, "ui");
    EXPECT_EQ (rig.log.entries().back().step, rig.undoStack->undoStep());
    EXPECT_EQ (rig.log.entries().front().source, "ai");

    // Undo of the newest step gives back the gain before it.
    EXPECT_EQ (rig.undoStack->undo(), "output gain");
    // The writes set -1, -2, -3 and -4, so undoing the last one must land on -3.
    EXPECT_FLOAT_EQ (rig.chain->outputGainDb(), -3.0f);
    // The call step belongs to a running call and is 0 between calls.
    EXPECT_EQ (d.callStep(), 0u);
}

TEST (ToolDispatcherCall, AChainThatMovedDuringTheCallTakesTheStepBack)
{
    auto gain = registerScript (scripts::gain());
    struct Case
    {
        const char* what;
        std::function<void (DispatcherRig&)> meanwhile;
    };
    const Case cases[] {
        { "the slot was unloaded", [] (DispatcherRig& r) { r.chain->unloadPlugin (0); } },
        { "the history was cleared", [] (DispatcherRig& r) { r.undoStack->clear(); } },
    };
    for (const auto& c : cases)
    {
        // Each case gets its own rig below, since the first one changes the chain and the second
        // one the history.
        SCOPED_TRACE (c.what);
        DispatcherRig rig;
        rig.add (gain);
        rig.add (gain);
        auto& d = rig.tools();
        d.noteExternalChange(); // the chain is remembered
        // Taken after noteExternalChange, so the comparison below covers the refused write alone.
        const auto before = rig.undoStack->undoList().size();
        d.setHandlerForTesting ("load_plugin", writeAcrossALoop ([&rig, &c] { c.meanwhile (rig); }));

        const auto answer = rig.call ("load_plugin", R"({"slot": 0, "plugin_id": "x"})");
        EXPECT_EQ (errorOf (answer).toString(), ToolDispatcher::chainChangedText);
        // The step that the handler began must be gone in both cases: taken back after the unload,
        // or swept away with the cleared history.
        EXPECT_EQ (rig.undoStack->undoList().size(), before);
        // 1 from the fresh rig and 1 from noteExternalChange; the refused write adds nothing.
        EXPECT_EQ (d.revision(), 2u);
        EXPECT_TRUE (rig.log.entries().empty());
        EXPECT_EQ (rig.projectChanges, 0);
        EXPECT_TRUE (rig.chain->manualEdits().suppressed.load());
    }
}

TEST (ToolDispatcherCall, AStepHoldsWhileItAndItsSlotsRemain)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    const auto uid = rig.add (gain);
    auto& d = rig.tools();
    // A uid of 0 in the list does not fail the check, here or in the reversed list below.
    ASSERT_TRUE (d.beginStep ("edit", { uid, 0 }));
    const auto step = d.callStep();
    EXPECT_NE (step, 0u);
    // With no uids to look for, only the step itself has to be there.
    EXPECT_TRUE (d.unchangedSince (step, {}));
    EXPECT_TRUE (d.unchangedSince (step, { 0, uid }));
    // No slot has this uid, so the answer is false although the step is right.
    EXPECT_FALSE (d.unchangedSince (step, { uid + 9 }));
    EXPECT_FALSE (d.unchangedSince (step + 1, {}));
    // 0 is the value for no step, so it never counts as unchanged.
    EXPECT_FALSE (d.unchangedSince (0, {}));

    // A gone slot takes the step back.
    EXPECT_FALSE (d.stepHolds ({ uid + 9 }));
    // stepHolds does more than answer: on failure the step leaves the undo stack, so undo cannot
    // land on a change that was refused.
    EXPECT_FALSE (rig.undoStack->contains (step));
    EXPECT_TRUE (rig.undoStack->undoList().empty());
}

TEST (ToolDispatcherCall, ThrowingHandlersAnswerTheirTextAndKeepTheirStep)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    rig.add (gain);
    auto& d = rig.tools();
    // Pushes its step by hand and records it as the call step, so the throw comes when there is
    // already something on the undo stack.
    d.setHandlerForTesting ("load_preset", [] (ToolDispatcher& t, const juce::var&) -> juce::var {
        t.pushStep ("load_preset");
        t.setCallStep (t.context().undo.lastPushId());
        throw std::runtime_error ("boom");
    });
    // An int is no std::exception and has no what(), so the answer can only say that the exception
    // is unknown.
    d.setHandlerForTesting ("redo", [] (ToolDispatcher&, const juce::var&) -> juce::var { throw 7; });
    // A handler that runs a nested call keeps its own step across it.
    juce::var inner;
    // 41 is an arbitrary mark. The nested load_preset sets a call step of its own before it
    // throws, so the mark survives only if the dispatcher restores it.
    d.setHandlerForTesting ("get_params", [&inner] (ToolDispatcher& t, const juce::var&) {
        t.setCallStep (41);
        inner = t.call ("load_preset", {});
        return ToolDispatcher::ok (jsonObject ({ { "step", (juce::int64) t.callStep() } }));
    });

    EXPECT_EQ (errorOf (rig.call ("load_preset")).toString(), "tool load_preset threw: boom");
    EXPECT_EQ (rig.undoStack->undoList().size(), 1u); // the step stays, as a handler left it
    EXPECT_EQ (errorOf (rig.call ("redo")).toString(), "tool redo threw an unknown exception");
    // Neither throwing call counts as a change, even though the first one left a step behind.
    EXPECT_EQ (d.revision(), 1u);
    EXPECT_TRUE (rig.log.entries().empty());
    EXPECT_EQ (rig.projectChanges, 0);

    // The outer step is back although the nested call ended in an exception.
    EXPECT_EQ (rig.call ("get_params")["result"]["step"], juce::var (41));
    EXPECT_EQ (errorOf (inner).toString(), "tool load_preset threw: boom");
    // The outermost call clears the step as well, so the mark does not reach the next call.
    EXPECT_EQ (d.callStep(), 0u);
}

TEST (ToolDispatcherCall, SetParamsThatAppliedNothingOnlyTellsTheHost)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    rig.add (gain);
    auto& d = rig.tools();
    // The call succeeds but its "applied" list is empty, which is what separates it from a write
    // that changed something.
    d.setHandlerForTesting ("set_params", [] (ToolDispatcher&, const juce::var&) {
        return ToolDispatcher::ok (json (R"({"slot": 0, "applied": [], "failed": {"Nope": "no such parameter"}})"));
    });
    // expect_revision matches the current 1, so the call gets past the check and reaches the
    // handler.
    const auto answer = rig.call ("set_params", R"({"slot": 0, "params": {"Nope": 1}, "expect_revision": 1})");
    EXPECT_TRUE (answer["ok"]);
    EXPECT_EQ (answer["result"]["revision"], juce::var (1));
    EXPECT_EQ (d.revision(), 1u);
    EXPECT_TRUE (rig.log.entries().empty());
    // The host is told all the same, so an unchanged revision does not mean that no notice went
    // out.
    EXPECT_EQ (rig.projectChanges, 1);
}

TEST (ToolDispatcherCall, AHandedOutAnswerNeverChangesWhenTheRevisionRises)
{
    DispatcherRig rig;
    auto& d = rig.tools();
    // Seeds the cache by hand, so that the handler below answers the very object the dispatcher
    // keeps and updates.
    seam (d).cacheChainState (json (R"({"slots": [{"slot": 0}], "revision": 1})"));
    d.setHandlerForTesting ("chain_state", [] (ToolDispatcher& t, const juce::var&) { return ToolDispatcher::ok (seam (t).cachedChainState()); });
    d.setHandlerForTesting ("chain_edit", gainEdit);

    const auto first = rig.call ("chain_state");
    // The text is kept because a juce::var holds its object by reference: an edit in place would
    // change first too, and comparing it with itself would not show that.
    const auto firstText = oneLineJson (first);
    ASSERT_TRUE (rig.call ("chain_edit", R"({"output_gain_db": 1})")["ok"]);
    const auto second = rig.call ("chain_state");

    EXPECT_EQ (oneLineJson (first), firstText);
    // The cache now says 2 while the first answer still says 1, so raising the revision has to put
    // a new top-level object in the cache instead of writing into the one already handed out.
    EXPECT_EQ (second["result"]["revision"], juce::var (2));
    EXPECT_EQ (seam (d).cachedChainState()["revision"], juce::var (2));
    // The slot rows are shared, not copied.
    EXPECT_EQ (first["result"]["slots"].getArray(), second["result"]["slots"].getArray());
}

TEST (ToolDispatcherCall, AChainInTheAnswerOfAChangeCarriesTheNewRevision)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    rig.add (gain);
    // Gives undo a step to take back, and that undo in turn gives redo its step. No handler is
    // replaced in this test.
    ASSERT_TRUE (rig.call ("chain_edit", R"({"output_gain_db": -3})")["ok"]);

    // A caller that keeps the chain it was answered must see it match the next poll.
    for (auto* tool : { "undo", "redo" })
    {
        const auto answer = rig.call (tool);
        ASSERT_TRUE (answer["ok"]) << tool << ": " << oneLineJson (answer);
        // Polled right after the answer, with nothing in between that could raise the revision
        // again.
        const auto polled = rig.call ("chain_state")["result"]["revision"];
        EXPECT_EQ (answer["result"]["revision"], polled) << tool;
        // The revision stands in two places, on the result and on the chain inside it, and both
        // have to be the one from after the change.
        EXPECT_EQ (answer["result"]["chain"]["revision"], polled) << tool;
    }
}

TEST (ToolDispatcherCall, CallAsyncRepliesExactlyOnce)
{
    DispatcherRig rig;
    auto& d = rig.tools();
    int runs = 0;
    d.setHandlerForTesting ("chain_edit", [&runs] (ToolDispatcher& t, const juce::var& a) { ++runs; return gainEdit (t, a); });

    // Without a reply function the write must still run in full. The count is read straight away,
    // so it also has to run before callAsync returns.
    d.callAsync ("chain_edit", json (R"({"output_gain_db": -1})"), nullptr, nullptr);
    EXPECT_EQ (runs, 1);
    EXPECT_EQ (d.revision(), 2u);

    // The host's notice throws after the change: one reply, with the threw text.
    rig.throwOnProjectChange = true;
    juce::StringArray replies;
    d.setCallStep (0);
    d.callAsync ("chain_edit", json (R"({"output_gain_db": -2})"), [&replies] (const juce::var& a) { replies.add (oneLineJson (a)); },
                 [] { return true; });
    // Comparing the whole list catches a second reply as well as a missing one.
    EXPECT_EQ (replies, juce::StringArray ({ R"({"ok": false, "error": "tool chain_edit threw: the host refused the notice"})" }));
    // The call step and the hand-edit stamp are put in order on the throwing path too.
    EXPECT_EQ (d.callStep(), 0u);
    EXPECT_TRUE (rig.chain->manualEdits().suppressed.load());
}

TEST (ToolDispatcherCall, ClosingTheRackAnswersEveryQueuedCall)
{
    // In this rig calls can queue behind one another, unlike in the plain one of the next test.
    DispatcherRig rig (true);
    rig.tools().setHandlerForTesting ("audition_presets", [] (ToolDispatcher&, const juce::var&) {
        return ToolDispatcher::ok (juce::var (new juce::DynamicObject()));
    });
    juce::StringArray replies;
    // Tags each reply with its caller, so the joined text below shows the order of the answers as
    // well as their errors.
    const auto note = [&replies] (const char* who) {
        return [&replies, who] (const juce::var& a) { replies.add (juce::String (who) + ": " + a["error"].toString()); };
    };
    // The first answer arrives as the rack closes, with two more calls behind it.
    rig.dispatcher->callAsync ("audition_presets", {}, [&] (const juce::var&) {
        replies.add ("first");
        // Made from inside the first reply, so it has to wait; closing answers it before it has
        // run.
        rig.dispatcher->callAsync ("audition_presets", {}, note ("second"), [] { return true; });
        // The last argument fails the test if it is ever asked, so closing must answer this call
        // without consulting it.
        rig.dispatcher->callAsync ("measure", json (R"({"of": "capture"})"), note ("third"), [] { ADD_FAILURE(); return true; });
        // Destroys the dispatcher while its own reply is still on the stack, so nothing that runs
        // after the reply may touch its members.
        rig.dispatcher.reset();
    }, nullptr);
    // No messages are pumped before this check, so the waiting calls must be answered during the
    // reset itself, in the order they were made.
    EXPECT_EQ (replies.joinIntoString (" | "),
               juce::String ("first | second: ") + ToolDispatcher::closingText + " | third: " + ToolDispatcher::closingText);
}

TEST (ToolDispatcherCall, WithoutARendererNothingWaits)
{
    DispatcherRig rig;
    auto& d = rig.tools();
    d.setHandlerForTesting ("measure", [] (ToolDispatcher&, const juce::var&) { return ToolDispatcher::ok (jsonObject ({ { "of", "capture" } })); });
    juce::var answer;
    d.callAsync ("measure", json (R"({"of": "capture"})"), [&answer] (const juce::var& a) { answer = a; }, nullptr);
    // Read straight after callAsync, so the reply came before it returned, even though
    // answersLater counts this same call among the late ones.
    EXPECT_EQ (oneLineJson (answer), R"({"ok": true, "result": {"of": "capture"}})");
}

TEST (ToolDispatcherCall, WhichCallsAnswerLater)
{
    DispatcherRig rig;
    auto known = registerScript (scripts::gain());
    // describe_plugin answers later only for a plugin on the known list, so one has to be there
    // for the probe cases.
    rig.scanner->knownList().addType (known.description ("VST3"));
    const auto id = known.description ("VST3").fileOrIdentifier;
    struct Case
    {
        const char* tool;
        juce::String arguments;
        bool later;
    };
    // For measure, "of" is matched without regard to case or outer blanks, but a list holding the
    // word does not count. describe_plugin needs both a known id and a probe, and chain_state
    // stays immediate whatever its arguments say.
    const Case cases[] {
        { "measure", R"({"of": "capture"})", true },
        { "measure", R"({"of": " CAPTURE "})", true },
        { "measure", R"({"of": "live"})", false },
        { "measure", R"({})", false },
        { "measure", R"({"of": ["capture"]})", false },
        { "audition_presets", R"({})", true },
        { "describe_plugin", R"({"plugin_id": ")" + id + R"(", "probe": true})", true },
        { "describe_plugin", R"({"plugin_id": ")" + id + R"("})", false },
        { "describe_plugin", R"({"plugin_id": "nobody", "probe": true})", false },
        { "chain_state", R"({"of": "capture"})", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (rig.tools().answersLater (c.tool, json (c.arguments)), c.later) << c.tool << " " << c.arguments;
}

TEST (ToolDispatcherCall, ChangesNoticedOutsideTheToolsMakeStepsAndEntries)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    auto& d = rig.tools();
    const auto uid = rig.add (gain);
    const auto name = gain.description().name;

    // Nothing remembered yet: no step can be made.
    d.noteManualEdit (uid);
    // The revision rises even when no step can be made.
    EXPECT_EQ (d.revision(), 2u);
    EXPECT_TRUE (rig.chain->slots()[0].presetEdited);
    EXPECT_TRUE (rig.undoStack->undoList().empty());

    // From now on each note pushes the chain it remembered as the step's "before".
    d.noteManualEdit (0);
    d.noteAutoBypass (uid);
    d.noteAutoBypass (uid + 100);
    // Up from 2 by the three notes, including the one whose uid is not in the chain.
    EXPECT_EQ (d.revision(), 5u);
    // The unknown uid still makes a step; only the very first note made none.
    EXPECT_EQ (rig.undoStack->undoList().size(), 3u);
    EXPECT_EQ (rig.undoStack->undoLabel(), "bypass");

    // A history cleared since the chain was remembered: no step.
    rig.undoStack->clear();
    d.noteManualEdit (uid);
    // The remembered chain predates the clear, so using it as a "before" would bring back history
    // that was thrown away.
    EXPECT_TRUE (rig.undoStack->undoList().empty());
    // The note before this one remembered the chain anew, so steps can be made again.
    d.noteManualEdit (uid);
    EXPECT_EQ (rig.undoStack->undoList().size(), 1u);

    struct Row
    {
        const char* tool;
        juce::String label;
        int slot;
        juce::uint64 uid;
        const char* source;
    };
    const Row rows[] {
        { "manual_edit", "changed by hand: " + name, 0, uid, "user" },
        { "manual_edit", "changed by hand", -1, 0, "user" },
        { "bypass", "bypassed " + name + ": it kept putting out invalid audio", 0, uid, "rack" },
        { "bypass", "bypassed a plugin: it kept putting out invalid audio", -1, uid + 100, "rack" },
    };
    const auto& e = rig.log.entries();
    // One entry for each of the six notes, also for the two that made no step. The rows cover the
    // first four.
    ASSERT_EQ (e.size(), 6u);
    for (size_t i = 0; i < std::size (rows); ++i)
    {
        EXPECT_EQ (e[i].tool, rows[i].tool) << i;
        EXPECT_EQ (e[i].label, rows[i].label) << i;
        // A uid that is 0 or not in the chain gives slot -1, and the label then does without the
        // plugin's name.
        EXPECT_EQ (e[i].slot, rows[i].slot) << i;
        EXPECT_EQ (e[i].uid, rows[i].uid) << i;
        EXPECT_EQ (e[i].source, rows[i].source) << i;
        // These entries carry no step, even where the note did push one onto the undo stack.
        EXPECT_EQ (e[i].step, 0u) << i;
    }
    // The notes log as "user" and "rack" only for their own entries; the source in force before
    // them is back afterwards.
    EXPECT_EQ (ActivitySource::current(), "ai");

    rig.chain->unloadPlugin (0);
    d.noteExternalChange();
    // Two notes after the 5 above make 7, and noteExternalChange makes 8.
    EXPECT_EQ (d.revision(), 8u);
    // noteExternalChange remembers the chain as it is now, after the unload, so the next step
    // would start from an empty rack.
    EXPECT_TRUE (seam (d).rememberedChain().slots.empty());
}

TEST (ToolDispatcherCall, RefreshPluginListReloadsAChangedCache)
{
    DispatcherRig rig;
    // Loaded before the file is rewritten, so the scanner holds an older state that the refresh
    // has to replace.
    rig.scanner->load();
    (rig.scratch / PluginScanner::blacklistFile).replaceWithText ("some-plugin\n");
    rig.tools().refreshPluginList();
    // The trailing line break in the file must not turn into a second, empty entry.
    EXPECT_EQ (rig.scanner->blacklist(), juce::StringArray ({ "some-plugin" }));
}

// The tool layer is message thread only: a call from another thread stops the
// program at the call, naming the entry, instead of racing the message thread.
TEST (ToolDispatcherCall, ACallOffTheMessageThreadStopsAtTheCall)
{
#if DORVEL_THREAD_CHECKS
    // The threadsafe style starts the test program again for the child instead of only forking it,
    // which matters for a statement that starts a thread.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    DispatcherRig rig;
    // The statement runs in the child process, so the stop does not end this test run; the text is
    // matched against what the child wrote to stderr.
    EXPECT_DEATH (
        {
            std::thread other ([&rig] { rig.call ("chain_state"); });
            other.join();
        },
        "ToolDispatcher::call was called off the message thread");
#else
    // Without the checks the call would not stop and the death test could not pass, so the test
    // reports itself as skipped.
    GTEST_SKIP() << "a build without thread checks";
#endif
}
}
