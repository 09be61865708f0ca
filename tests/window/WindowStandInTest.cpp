/*
 * Checks the developer entry point of the bridge, the hosted windows' handling of unloaded
 * plug-ins, and the helpers that set the comparison trim and duck. No window opens here: the tests
 * call the objects directly and read back their answers and fields. Each test builds its own rig,
 * and within a test the order of calls matters, because later checks rely on the state earlier
 * calls left.
 */
#include "analysis/AnalysisEngine.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/Clock.h"
#include "rack/CompareStages.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"
#include "tests/dispatch/DispatchTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestPluginFormat.h"
#include "window/HostedEditorWindows.h"
#include "window/RackEditor.h"
#include "window/UiBridge.h"

#include <gtest/gtest.h>

namespace dorvel
{
using namespace dorvel::testing;

TEST (UiBridge, DevHubCallsOnlyWithTheFlagAndOnlyForPageCalls)
{
    DispatcherRig rig;
    juce::StringArray sent;
    UiBridge::Hooks hooks;
    hooks.instanceName = [] { return juce::String ("Rack"); };
    hooks.chatSend = [&] (const juce::String& text) {
        sent.add (text);
        return juce::JSON::parse (R"({"ok":true})");
    };
    UiBridge bridge (*rig.dispatcher, *rig.chain, std::move (hooks));

    // One argument object serves all the calls below; the chat call takes its text from it, which
    // is why "hello" is what the hook must have collected.
    const auto args = juce::JSON::parse (R"({"text":"hello","tool":"chain_state","args":{}})");
    {
        const ScopedEnv unset ("DORVEL_DEV_UI_HUB", std::nullopt);
        EXPECT_FALSE (bridge.devHubCall ("ui.state", args).has_value());
    }
    // Being set is not enough: "yes" is refused just as an unset variable is.
    const ScopedEnv other ("DORVEL_DEV_UI_HUB", "yes");
    EXPECT_FALSE (bridge.devHubCall ("ui.state", args).has_value());

    const ScopedEnv on ("DORVEL_DEV_UI_HUB", "1");
    // With the flag on, the name still decides. A bare tool name yields no value at all, rather
    // than an answer whose ok is false.
    EXPECT_FALSE (bridge.devHubCall ("chain_state", args).has_value());
    EXPECT_FALSE (bridge.devHubCall ("ui.other", args).has_value());

    const auto state = bridge.devHubCall ("ui.state", args);
    ASSERT_TRUE (state.has_value());
    EXPECT_TRUE ((*state)["ok"]);
    EXPECT_EQ ((*state)["result"]["instance_name"].toString(), "Rack");
    EXPECT_EQ ((int) (*state)["result"]["revision"], 1);

    // A page's tool call reaches the rack's tools.
    const auto call = bridge.devHubCall ("ui.call", args);
    ASSERT_TRUE (call.has_value());
    EXPECT_TRUE ((*call)["ok"]);

    const auto chat = bridge.devHubCall ("ui.chat_send", args);
    ASSERT_TRUE (chat.has_value());
    EXPECT_TRUE ((*chat)["ok"]);
    EXPECT_EQ (sent, juce::StringArray ({ "hello" }));
}

TEST (HostedEditorWindows, HearsOfRetiringInstancesUntilItGoes)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    auto add = [&] {
        juce::String error;
        rig.chain->insertSlot (rig.chain->createSlot (gain.description(), error));
    };
    add();
    add();
    {
        // Built after both slots are filled and destroyed before the second unload, so that unload
        // runs with no listener left.
        HostedEditorWindows windows (*rig.chain);
        rig.chain->unloadPlugin (0);
        // Counts the retired instance although no window was ever opened for it.
        EXPECT_EQ (windows.retiredInstances(), 1);
        EXPECT_TRUE (windows.openUids().empty());
        // open() reports failure as text. Slot 0 still exists but has nothing to show, while index
        // 5 lies past the two slots and gets a message naming it.
        EXPECT_EQ (windows.open (0, "Rack", nullptr), HostedEditorWindows::notAvailable);
        EXPECT_TRUE (windows.open (5, "Rack", nullptr).startsWith ("slot 5 "));
    }
    rig.chain->unloadPlugin (0); // the hook is gone with the windows
}

TEST (CompareCalls, TrimIsClampedRecordsTheRevisionAndMaySwitchTheRackBypass)
{
    DispatcherRig rig;
    CompareTrim trim;
    struct Case
    {
        double db;
        float stored;
        bool active;
    };
    // Finite gains are held to 12 either way, so 20.0 is stored as 12 and -1000.0 as -12. NaN and
    // infinity become 0 instead of an end of the range, and a stored 0 means inactive.
    for (const auto& c : { Case { -3.5, -3.5f, true }, Case { 20.0, 12.0f, true }, Case { -1000.0, -12.0f, true },
                           Case { std::nan (""), 0.0f, false }, Case { INFINITY, 0.0f, false }, Case { 0.0, 0.0f, false } })
    {
        // The same trim is reused, so the NaN case also shows that active drops back to false
        // after -1000.0 had set it.
        applyCompareTrim (trim, *rig.chain, 12, c.db, false, std::nullopt);
        EXPECT_EQ (trim.gainDb.load(), c.stored) << c.db;
        EXPECT_EQ (trim.active, c.active) << c.db;
        EXPECT_EQ (trim.revisionAtSet, 12u);
    }

    applyCompareTrim (trim, *rig.chain, 13, -2.0, true, true);
    EXPECT_TRUE (trim.forBypass);
    EXPECT_TRUE (rig.chain->isRackBypassed());
    // An empty last argument leaves the rack bypass as the previous call set it.
    applyCompareTrim (trim, *rig.chain, 13, -2.0, true, std::nullopt);
    EXPECT_TRUE (rig.chain->isRackBypassed());

    CompareDuck duck;
    // Must be in place before the duck goes down, since the start time is compared exactly.
    const ScopedManualClock clock (5000);
    applyCompareDuck (duck, true);
    EXPECT_TRUE (duck.down.load());
    EXPECT_EQ (duck.sinceMs.load(), 5000u);
    applyCompareDuck (duck, false);
    EXPECT_FALSE (duck.down.load());
}
}
