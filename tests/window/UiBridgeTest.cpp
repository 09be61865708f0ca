/*
 * Calls UiBridge directly, without a page server, and checks the objects it would hand to the
 * page. state() gathers one poll from the chain, the scanner and the hooks; call() lets through a
 * fixed set of tools and tells a hook when the chain's make-up changed; the chat, name and editor
 * calls wrap hook answers or supply defaults. Tests bind just the hooks they need through
 * EditorRig, often to local variables that must be declared before the rig so that they outlive
 * it. Calls belong on the message thread, which the last test checks.
 */
#include "dispatch/ActivityLog.h"
#include "rack/JsonWriter.h"
#include "tests/support/JsonSupport.h"
#include "tests/window/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Holds one message, so a test can tell a chat sent whole, with one message, from the short
    // "unchanged" form, which has none.
    juce::var chatObject (juce::int64 rev)
    {
        return json (R"({"available":true,"busy":false,"rev":)" + juce::String (rev) + R"(,"messages":[{"id":1}]})");
    }

    // Every hook bound, each answering what a busy rack would.
    UiBridge::Hooks fullHooks (std::atomic<float>& inPeak, std::atomic<float>& outPeak)
    {
        UiBridge::Hooks h;
        h.instanceName = [] { return juce::String ("Vox"); };
        h.trackInfo = [] { return json (R"({"name":"Lead","colour":"ff2030"})"); };
        // Reading a peak takes it: exchange returns the loudest value so far and leaves -120 dB,
        // so a peak set between two polls is neither lost nor reported twice. The hook refers to
        // the caller's atomic, which has to outlive the bridge.
        h.inputPeakDb = [&inPeak] { return inPeak.exchange (-120.0f); };
        h.outputPeakDb = [&outPeak] { return outPeak.exchange (-120.0f); };
        h.linkStatus = [] { return json (R"({"running":true,"port":41400,"problem":null})"); };
        h.restoreSummary = [] { return juce::String ("1 plugin is missing"); };
        h.activity = [] { return json (R"([{"text":"output gain -3.0 dB"}])"); };
        h.openEditorUids = [] { return std::vector<juce::uint64> { 3, 9 }; };
        h.chatState = [] { return chatObject (5); };
        h.clientStatus = [] { return json (R"({"update":{"version":"9.9"},"notice":{"id":"n1"}})"); };
        return h;
    }
}

TEST (UiBridge, StateCarriesEveryKeyInOrderWhileItsHooksHaveSomethingToSay)
{
    auto gain = registerScript (scripts::gain());
    // Declared before the rig, whose hooks hold references to both.
    std::atomic<float> inPeak { -6.0f }, outPeak { -3.0f };
    EditorRig rig (fullHooks (inPeak, outPeak));
    const auto uid = rig.rack.add (gain);
    // A scan of this rack's cache folder runs (here another rack's, which holds the claim).
    PluginScanner::ScanClaim scanning (*rig.rack.scanner);
    ASSERT_TRUE (scanning.held());

    const auto state = rig.bridge.state (-1);
    // The lists are compared in order, so a key that moves fails just as one that is missing. All
    // 17 keys appear because each hook has something to say and a scan is claimed.
    EXPECT_EQ (keysOf (state), juce::StringArray ({ "name", "max_slots", "track", "chain", "can_undo", "slot_uids", "meters",
                                                    "link", "restore", "scan", "plugin_formats", "plugins_scanned", "activity",
                                                    "update", "notice", "chat", "open_editors" }));
    // The claim alone makes the scan count as running; both numbers are 0 because this rack's
    // scanner is not doing the work.
    EXPECT_EQ (JsonWriter::toLine (state["scan"]), R"({"done": 0, "total": 0, "running": true})");
    EXPECT_EQ (state["name"].toString(), "Vox");
    EXPECT_EQ ((int) state["max_slots"], 16);
    EXPECT_EQ (state["chain"]["slots"].size(), 1);
    EXPECT_EQ ((juce::int64) state["slot_uids"][0], (juce::int64) uid);
    EXPECT_EQ ((double) state["meters"]["in_peak_db"], -6.0);
    EXPECT_EQ (state["chat"]["messages"].size(), 1);
    EXPECT_EQ (JsonWriter::toLine (state["open_editors"]), "[3, 9]");

    // The peaks were taken: the next poll sees silence. The scan has ended.
    scanning.release();
    const auto next = rig.bridge.state (5);
    EXPECT_FALSE (keysOf (next).contains ("scan"));
    EXPECT_EQ ((double) next["meters"]["in_peak_db"], -120.0);
    EXPECT_EQ ((double) next["meters"]["out_peak_db"], -120.0);
}

TEST (UiBridge, StateWithoutHooksLeavesOutWhatNobodyToldAndDefaultsTheRest)
{
    EditorRig rig;
    const auto state = rig.bridge.state (-1);
    // Six of the 17 keys are gone: track, link, restore, scan, update and notice. The others stay
    // with a default, so the page can read them without asking whether they exist.
    EXPECT_EQ (keysOf (state), juce::StringArray ({ "name", "max_slots", "chain", "can_undo", "slot_uids", "meters",
                                                    "plugin_formats", "plugins_scanned", "activity", "chat", "open_editors" }));
    EXPECT_EQ (state["name"].toString(), "");
    EXPECT_FALSE ((bool) state["can_undo"]);
    EXPECT_EQ (JsonWriter::toLine (state["meters"]), R"({"in_peak_db": -120.0, "out_peak_db": -120.0})");
    EXPECT_EQ (JsonWriter::toLine (state["chat"]), R"({"available": false, "busy": false, "messages": []})");
    EXPECT_EQ (JsonWriter::toLine (state["open_editors"]), "[]");

    // Hooks that answer nothing to say leave their keys out too.
    UiBridge::Hooks quiet;
    quiet.trackInfo = [] { return juce::var(); };
    quiet.restoreSummary = [] { return juce::String(); };
    // A key that is null and one that is absent come to the same: neither update nor notice is
    // passed on.
    quiet.clientStatus = [] { return json (R"({"update":null})"); };
    // A second bridge on the same dispatcher and chain, since hooks are handed over when a bridge
    // is built.
    UiBridge bridge (*rig.rack.dispatcher, *rig.rack.chain, std::move (quiet));
    const auto keys = keysOf (bridge.state (-1));
    for (auto* absent : { "track", "restore", "update", "notice", "scan" })
        EXPECT_FALSE (keys.contains (absent)) << absent;
}

// The first screen tells a computer never scanned from one whose scan found
// nothing, and names the formats the rack hosts.
TEST (UiBridge, StateSaysWhichFormatsTheRackHostsAndWhetherAScanEverFinished)
{
    EditorRig rig;
    const auto before = rig.bridge.state (-1);
    EXPECT_EQ (JsonWriter::toLine (before["plugin_formats"]), R"(["VST3", "AudioUnit"])");
    // Compared as a var and not cast to bool: a missing key is void, which a cast would also turn
    // into false, while here it fails.
    EXPECT_EQ (before["plugins_scanned"], juce::var (false));

    // A scan's end saves the cache, even when it found nothing.
    ASSERT_TRUE (rig.rack.scanner->save());
    EXPECT_EQ (rig.bridge.state (-1)["plugins_scanned"], juce::var (true));
}

TEST (UiBridge, TheChatTravelsWholeUnlessThePageAlreadyShowsItsRevision)
{
    juce::var chat = chatObject (5);
    UiBridge::Hooks hooks;
    // Captures the variable by reference, so giving chat a new value at the end of the test
    // changes what the hook answers.
    hooks.chatState = [&] { return chat; };
    EditorRig rig (std::move (hooks));

    struct Case
    {
        juce::var shown;
        bool whole;
    };
    // The chat's revision is 5, so only numbers that become 5 as a 64-bit integer get the short
    // form: 5.7 loses its fraction and matches. The text "5" is not a number here and does not.
    // 9223372036854775808.0 is 2 to the power of 63, one past the largest such integer, and has to
    // be caught before the conversion, whose result C++ leaves undefined.
    const Case cases[] = {
        { -1, true },
        { juce::var(), true },
        { "5", true },
        { 5, false },
        { (juce::int64) 5, false },
        { 5.7, false },                          // compared as a 64-bit integer
        { 4, true },
        { std::nan (""), true },                 // not a revision at all
        { INFINITY, true },
        { 9223372036854775808.0, true },         // past 64 bits: never "unchanged"
        { -9223372036854775808.0 * 4.0, true },
    };
    for (const auto& c : cases)
    {
        const auto shownChat = rig.bridge.state (c.shown)["chat"];
        if (c.whole)
            EXPECT_EQ (shownChat["messages"].size(), 1) << JsonWriter::toLine (c.shown);
        else
            EXPECT_EQ (JsonWriter::toLine (shownChat), R"({"rev": 5, "unchanged": true})") << JsonWriter::toLine (c.shown);
    }

    // A chat object without a revision always travels whole.
    chat = json (R"({"available":true,"messages":[]})");
    EXPECT_FALSE (rig.bridge.state (5)["chat"].hasProperty ("unchanged"));
}

TEST (UiBridge, ThePageCallsOnlyItsOwnToolsAndCaptureReads)
{
    EditorRig rig;
    EXPECT_EQ (UiBridge::allowedTools(),
               juce::StringArray ({ "chain_state", "chain_edit", "undo", "redo", "load_plugin", "scan_plugins",
                                    "save_rack_preset", "list_rack_presets", "load_rack_preset", "list_presets",
                                    "load_preset", "load_held_slot" }));

    struct Case
    {
        const char* tool;
        const char* arguments;
        bool refused;
    };
    // Tool names must match in case too, so "CHAIN_STATE" is refused. The two measure calls that
    // pass read a capture with classify set to false, and either freeze it with a real true or
    // name it with a text capture_id; the refused rows each lack some of this.
    const Case cases[] = {
        { "set_params", R"({"slot":0,"params":{"Gain":"0"}})", true },
        { "get_params", R"({"slot":0})", true },
        { "describe_plugin", R"({})", true },
        { "audition_presets", R"({})", true },
        { "CHAIN_STATE", R"({})", true },
        { "measure", R"({"of":"live"})", true },
        { "measure", R"({"of":"capture","seconds":4})", true },
        { "measure", R"({"of":"capture","classify":true})", true },
        { "measure", R"({"of":"capture","freeze":true,"capture_id":"c1"})", true },
        { "measure", R"({"of":"capture","freeze":"yes"})", true },
        { "measure", R"({"of":"capture","capture_id":7})", true },
        { "measure", R"(["of","capture"])", true },
        { "measure", R"({"of":"capture","classify":false,"freeze":true})", false },
        { "measure", R"({"of":"capture","classify":false,"capture_id":"c1"})", false },
        { "chain_state", R"({})", false },
    };
    for (const auto& c : cases)
    {
        const auto answer = rig.bridge.call (c.tool, json (c.arguments));
        const auto refusal = juce::String ("the rack window cannot call ") + c.tool;
        // Only the window's own refusal is looked for. An allowed call may still fail for another
        // reason, such as a capture id nobody knows, and counts as let through.
        EXPECT_EQ (answer["error"].toString() == refusal, c.refused) << c.tool << " " << c.arguments;
    }
}

TEST (UiBridge, PageWritesActAsTheUiAndEndAChatTurnOnlyWhenTheChainsMakeUpChanged)
{
    auto gain = registerScript (scripts::gain());
    // Counts how often the bridge reports a changed chain; the table gives the running total after
    // each step.
    int stops = 0;
    UiBridge::Hooks hooks;
    hooks.chainChangedByPage = [&] { ++stops; };
    EditorRig rig (std::move (hooks));
    rig.rack.add (gain);
    rig.rack.add (gain);

    struct Case
    {
        const char* tool;
        const char* arguments;
        bool ok;
        int stopsAfter;
    };
    // The rows run in order on one rack, and each depends on those before. Bypass and gain leave
    // the count at 0, and the move makes it 1. The move to slot 9 fails and changes nothing, so
    // the undo after it takes back the first move and gives 2, and redo gives 3. Unloading and its
    // undo bring it to 5, where a mere read leaves it.
    const Case cases[] = {
        { "chain_edit", R"({"bypass":{"slot":0,"bypassed":true}})", true, 0 },
        { "chain_edit", R"({"output_gain_db":-3})", true, 0 },
        { "chain_edit", R"({"move":{"from":0,"to":1}})", true, 1 },
        { "chain_edit", R"({"move":{"from":0,"to":9}})", false, 1 },
        { "undo", R"({})", true, 2 },
        { "redo", R"({})", true, 3 },
        { "chain_edit", R"({"unload_slot":1})", true, 4 },
        { "undo", R"({})", true, 5 },
        { "chain_state", R"({})", true, 5 },
    };
    for (const auto& c : cases)
    {
        const auto answer = rig.bridge.call (c.tool, json (c.arguments));
        EXPECT_EQ ((bool) answer["ok"], c.ok) << c.tool << " " << c.arguments << ": " << JsonWriter::toLine (answer);
        EXPECT_EQ (stops, c.stopsAfter) << c.tool << " " << c.arguments;
    }
    // Everything the page changed carries its source.
    const auto entries = rig.rack.log.toVar();
    // Without an entry the loop below would pass having checked nothing.
    ASSERT_GT (entries.size(), 0);
    // The entries were read before the undo calls further down, which go straight to the rack and
    // not through the bridge, so these are the page's changes alone.
    for (const auto& entry : *entries.getArray())
        EXPECT_EQ (entry["source"].toString(), "ui") << JsonWriter::toLine (entry);

    // Nothing to undo any more: a failed undo ends nothing.
    while ((bool) rig.rack.call ("undo")["ok"])
        ;
    EXPECT_FALSE ((bool) rig.bridge.call ("undo", {})["ok"]);
    EXPECT_EQ (stops, 5);
}

TEST (UiBridge, CallAsyncAnswersAtOnceForEverythingButACaptureRead)
{
    EditorRig rig;
    // A right answer adds 1 and a wrong one 100, so a total of 2 means both came, once each and as
    // expected. No messages are pumped in between, so they must have come during the calls
    // themselves.
    int replies = 0, asked = 0;
    rig.bridge.callAsync ("chain_state", {}, [&] (const juce::var& a) { replies += (bool) a["ok"] ? 1 : 100; },
                          [&] { return ++asked > 0; });
    rig.bridge.callAsync ("set_params", {}, [&] (const juce::var& a) { replies += (bool) a["ok"] ? 100 : 1; },
                          [&] { return ++asked > 0; });
    EXPECT_EQ (replies, 2);
    // The last argument is a question put to the caller while a call waits. Neither call had to
    // wait, so it was not asked.
    EXPECT_EQ (asked, 0);
}

TEST (UiBridge, RenamingChatAndEditorCallsHaveAnAnswerWithAndWithoutTheirHooks)
{
    {
        EditorRig bare;
        auto& b = bare.bridge;
        EXPECT_EQ (JsonWriter::toLine (b.setName ("  Drums  ")), R"({"ok": true, "result": "Drums"})");
        // The name is trimmed before it is tested, so blanks and tabs alone count as no name.
        EXPECT_EQ (JsonWriter::toLine (b.setName (" \t ")), R"({"ok": false, "error": "the rack needs a name"})");
        for (const auto& answer : { b.chatSend ("hi"), b.chatNew(), b.chatOpen ("c1") })
            EXPECT_EQ (answer["error"].toString(), UiBridge::notSetUp);
        // Stopping succeeds even without a chat, unlike sending, so the page need not treat a stop
        // with nothing running as an error. Closing an editor with no window host below works the
        // same way.
        EXPECT_EQ (JsonWriter::toLine (b.chatStop()), R"({"ok": true, "result": null})");
        const auto diagnostics = b.chatDiagnostics();
        EXPECT_TRUE ((bool) diagnostics["ok"]);
        EXPECT_EQ (keysOf (diagnostics["result"]), juce::StringArray ({ "log_path", "config_path", "last_error" }));
        EXPECT_EQ (b.openEditor (0)["error"].toString(), UiBridge::noWindowHost);
        EXPECT_EQ (JsonWriter::toLine (b.closeEditor (4)), R"({"ok": true, "result": 4})");
    }

    juce::String name = "Rack";
    juce::StringArray sent;
    juce::Array<int> closed;
    UiBridge::Hooks h;
    h.instanceName = [&] { return name; };
    // Adds to the name on purpose: the answer "Bass (renamed)" shows that the bridge reads the
    // name back through instanceName and does not repeat what it was given.
    h.setInstanceName = [&] (const juce::String& n) { name = n + " (renamed)"; };
    h.chatSend = [&] (const juce::String& text) { sent.add (text); return json (R"({"ok":true})"); };
    // An answer that is not an object has no "ok" or "error" for the page to read, so the bridge
    // replaces it with its own notSetUp error.
    h.chatNew = [] { return juce::var ("not an object"); };
    h.chatStop = [] { return json (R"({"ok":false,"error":"nothing to stop"})"); };
    // The hook returns the bare facts, and the bridge wraps them under "result"; the chatSend and
    // chatStop answers above pass through as they are.
    h.chatDiagnostics = [] { return json (R"({"log_path":"/x"})"); };
    h.openEditor = [] (int slot) { return slot == 2 ? juce::String() : "no plugin in slot " + juce::String (slot); };
    h.closeEditor = [&] (int slot) { closed.add (slot); };
    EditorRig rig (std::move (h));
    auto& b = rig.bridge;
    EXPECT_EQ (b.setName (" Bass ")["result"].toString(), "Bass (renamed)");
    EXPECT_EQ (JsonWriter::toLine (b.chatSend ("hello")), R"({"ok": true})");
    EXPECT_EQ (sent, juce::StringArray ({ "hello" }));
    EXPECT_EQ (b.chatNew()["error"].toString(), UiBridge::notSetUp);
    EXPECT_EQ (b.chatStop()["error"].toString(), "nothing to stop");
    EXPECT_EQ (b.chatDiagnostics()["result"]["log_path"].toString(), "/x");
    EXPECT_EQ (JsonWriter::toLine (b.openEditor (2)), R"({"ok": true, "result": 2})");
    EXPECT_EQ (b.openEditor (-1)["error"].toString(), "no plugin in slot -1");
    EXPECT_TRUE ((bool) b.closeEditor (3)["ok"]);
    EXPECT_EQ (closed, juce::Array<int> ({ 3 }));
}

TEST (UiBridge, DevHubCallsOnlyWithTheFlagAndOnlyForPageCalls)
{
    juce::StringArray sent;
    UiBridge::Hooks hooks;
    hooks.instanceName = [] { return juce::String ("Rack"); };
    hooks.chatState = [] { return chatObject (3); };
    hooks.chatSend = [&] (const juce::String& text) {
        sent.add (text);
        return json (R"({"ok":true})");
    };
    EditorRig rig (std::move (hooks));

    // One object serves all three calls: "text" is for ui.chat_send, "tool" and "args" are for
    // ui.call, and ui.state finds no revision in it and so sends the chat whole.
    const auto args = json (R"({"text":"hello","tool":"chain_state","args":{}})");
    {
        const ScopedEnv unset ("DORVEL_DEV_UI_HUB", std::nullopt);
        EXPECT_FALSE (rig.bridge.devHubCall ("ui.state", args).has_value());
    }
    // Being set is not enough: any value but "1", here "yes", leaves the calls off.
    const ScopedEnv other ("DORVEL_DEV_UI_HUB", "yes");
    EXPECT_FALSE (rig.bridge.devHubCall ("ui.state", args).has_value());

    const ScopedEnv on ("DORVEL_DEV_UI_HUB", "1");
    // An empty optional means the name is not one of the bridge's, so the caller can handle it
    // elsewhere. This differs from a refusal, which is an answer with an error.
    EXPECT_FALSE (rig.bridge.devHubCall ("chain_state", args).has_value());
    EXPECT_FALSE (rig.bridge.devHubCall ("ui.other", args).has_value());

    const auto state = rig.bridge.devHubCall ("ui.state", args);
    ASSERT_TRUE (state.has_value());
    EXPECT_EQ ((*state)["result"]["name"].toString(), "Rack");
    EXPECT_EQ ((*state)["result"]["chat"]["messages"].size(), 1); // whole

    const auto call = rig.bridge.devHubCall ("ui.call", args);
    ASSERT_TRUE (call.has_value());
    EXPECT_TRUE ((bool) (*call)["ok"]);
    // The flag opens the way to the bridge but does not widen it: the same list of allowed tools
    // applies as for the page.
    const auto refused = rig.bridge.devHubCall ("ui.call", json (R"({"tool":"set_params"})"));
    EXPECT_EQ ((*refused)["error"].toString(), "the rack window cannot call set_params");

    const auto chat = rig.bridge.devHubCall ("ui.chat_send", args);
    ASSERT_TRUE (chat.has_value());
    EXPECT_EQ (sent, juce::StringArray ({ "hello" }));
}

// The bridge is message thread only: a page call that reached it on the page
// server's thread instead of through a posted job stops the program at the call.
TEST (UiBridge, ACallOffTheMessageThreadStopsAtTheCall)
{
#if DORVEL_THREAD_CHECKS
    // In this style GoogleTest starts the test program anew for the child process and does not
    // merely fork it, which matters because the statement starts a thread of its own.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EditorRig rig;
    // The statement runs only in the child, whose error output must match the text. The join keeps
    // the child there until the call has been made; if the call returned, the child would live on
    // and the test fail.
    EXPECT_DEATH (
        {
            std::thread other ([&rig] { rig.bridge.call ("chain_state", json ("{}")); });
            other.join();
        },
        "UiBridge::call was called off the message thread");
#else
    // Without the checks the call would simply run on the wrong thread, so there is no stop to
    // test for.
    GTEST_SKIP() << "a build without thread checks";
#endif
}
}
