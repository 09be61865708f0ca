/*
 * Checks what the rack answers to those around it: the host's state and track calls, the chain's
 * questions about a plug-in it is to restore, the session hub's tool calls and the page's hooks.
 * Environment variables, the clock, the forced modifier keys and the hub are shared by all racks
 * in the process. The tests change the first three through scoped objects, so that nothing carries
 * over into the next test. Where the setting matters from the start, the scoped object comes
 * before the rack.
 */
#include "dispatch/SessionHub.h"
#include "rack/MacSystemStandIn.h"
#include "tests/rack/ProcessorTestSupport.h"

namespace dorvel::testing
{
namespace
{
    // Forces Shift and Option to read as held, or as not held, while the object lives. The
    // destructor lifts the forcing altogether and does not bring back an earlier setting, so when
    // an inner object ends, the setting of an outer one is gone too.
    struct HeldKeys
    {
        explicit HeldKeys (bool held)
        {
            macsystem::forceModifierFlagsForTesting (held ? macsystem::shiftKeyFlag | macsystem::alternateKeyFlag : 0);
        }
        ~HeldKeys() { macsystem::forceModifierFlagsForTesting (std::nullopt); }
    };

    // Descriptions from here differ only in path and id, the two values that the hold and
    // relocation tests turn on.
    juce::PluginDescription vst3 (const juce::String& path, int uid = 0)
    {
        juce::PluginDescription d;
        d.name = "Saved";
        d.manufacturerName = "Maker";
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = path;
        d.uniqueId = uid;
        return d;
    }
}

TEST (RackProcessorHooks, SafeModeKeysCountOnlyInTheFirstThreeSeconds)
{
    // Unset because the value "1" grants safe mode whatever the keys or the clock say, as the end
    // of this test shows.
    const ScopedEnv env ("DORVEL_SAFE_MODE", std::nullopt);
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    {
        const HeldKeys keys (true);
        EXPECT_TRUE (rig->safeModeRequested());
    }
    const HeldKeys released (false);
    // The requests below come 2000, 4000 and 10000 ms after the first. The second is inside the
    // window and needs no keys any more; the later two are outside, where even held keys do not
    // help.
    clock.advance (2000);
    EXPECT_TRUE (rig->safeModeRequested()); // granted once inside the window: it stays
    clock.advance (2000);
    EXPECT_FALSE (rig->safeModeRequested());

    const HeldKeys again (true);
    clock.advance (6000);
    EXPECT_FALSE (rig->safeModeRequested());
    const ScopedEnv forced ("DORVEL_SAFE_MODE", "1");
    EXPECT_TRUE (rig->safeModeRequested());
}

TEST (RackProcessorHooks, AnEmptyHostStateStillOpensTheSafeModeWindow)
{
    const ScopedEnv env ("DORVEL_SAFE_MODE", std::nullopt);
    // The start is 256 ms before the 32-bit counter wraps, so 2999 ms later the clock reads 2743.
    // Only an unsigned difference still gives 2999; comparing the two readings directly would go
    // wrong.
    ScopedManualClock clock (0xffffff00u); // the window spans the counter's wrap
    ProcessorRig rig;
    rig->setStateInformation (nullptr, 0);
    clock.advance (2999);
    {
        const HeldKeys keys (true);
        EXPECT_TRUE (rig->safeModeRequested());
    }
    ProcessorRig late;
    {
        const HeldKeys keys (false);
        EXPECT_FALSE (late->safeModeRequested()); // opens this rack's own window
    }
    clock.advance (3000);
    const HeldKeys keys (true);
    // Exactly 3000 ms after its first request the window is already closed, while 2999 was still
    // inside for the other rack. The end is therefore exclusive.
    EXPECT_FALSE (late->safeModeRequested());
}

TEST (RackProcessorHooks, HoldReasonsForRestores)
{
    ProcessorRig rig;
    const auto hold = [&] (const juce::PluginDescription& d) { return rig->chain().holdReasonFor (d); };
    EXPECT_EQ (hold (vst3 ("/plugins/Fine.vst3")), "");

    rig->scanner().addToBlacklist ("/plugins/ScanCrash.vst3");
    EXPECT_EQ (hold (vst3 ("/plugins/ScanCrash.vst3")), "not loaded: crashed the plugin scan");
    EXPECT_EQ (hold (vst3 ("/plugins/SCANCRASH.vst3")), ""); // ids are compared with case

    CrashPedal::Suspect suspect;
    suspect.count = 2;
    suspect.lastAt = "2026-01-02T03:04:05.000+00:00";
    suspect.name = "Crasher";
    rig->pedal().writeSuspects ({ { "/plugins/Crasher.vst3", suspect } });
    // The expected text comes from holdReason() itself, so this checks that the suspect reaches
    // the chain and leaves the wording free to change.
    EXPECT_EQ (hold (vst3 ("/plugins/Crasher.vst3")), CrashPedal::holdReason (suspect));
    rig->pedal().forgive ("/plugins/Crasher.vst3");
    EXPECT_EQ (hold (vst3 ("/plugins/Crasher.vst3")), "");
}

TEST (RackProcessorHooks, AMovedPluginIsFoundAmongTheKnownOnes)
{
    ScratchFolder folder;
    const auto moved = folder / "Moved.vst3";
    moved.createDirectory();
    ProcessorRig rig;
    auto known = vst3 (moved.getFullPathName(), 4321);
    rig->scanner().knownList().addType (known);

    const auto locate = [&] (const juce::PluginDescription& d) { return rig->chain().movedPluginFor (d); };
    // The saved path is gone, but the id 4321 matches a known plug-in whose path exists. The same
    // id at its own path needs no replacement, and the id 99 matches nothing.
    const auto found = locate (vst3 ("/gone/Saved.vst3", 4321));
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->fileOrIdentifier, moved.getFullPathName());
    EXPECT_FALSE (locate (vst3 (moved.getFullPathName(), 4321)).has_value()); // still where it was saved
    EXPECT_FALSE (locate (vst3 ("/gone/Other.vst3", 99)).has_value());
    rig->scanner().knownList().removeType (known);
}

TEST (RackProcessorHooks, TrackPropertiesFromTheHost)
{
    ProcessorRig rig;
    // An absent name with transparent black counts as no information, so there is nothing to show,
    // yet the rack still notes that the host has reported.
    rig->updateTrackProperties ({ {}, juce::Colours::transparentBlack }); // nothing given
    EXPECT_TRUE (rig->track().toVar().isVoid());
    EXPECT_TRUE (rig->track().value().hostReported);

    // The tab inside the name becomes a space and the white space at both ends goes. The colour
    // loses its alpha part, so ff336699 is written as "#336699".
    rig->updateTrackProperties ({ " Lead\tVocal\n", juce::Colour (0xff336699) });
    EXPECT_EQ (juce::JSON::toString (rig->uiHooks().trackInfo(), true),
               juce::String (R"({"name": "Lead Vocal", "colour": "#336699"})"));
    EXPECT_EQ (rig->trackNameProvider(), "Lead Vocal");
}

TEST (RackProcessorHooks, LinkStatusAndNames)
{
    ProcessorRig rig;
    const auto link = rig->linkStatus();
    EXPECT_TRUE (link["running"]);
    EXPECT_EQ ((int) link["port"], SessionHub::get().port());
    EXPECT_TRUE (link["problem"].isVoid());

    auto hooks = rig->uiHooks();
    hooks.setInstanceName ("Vocals");
    EXPECT_EQ (hooks.instanceName(), "Vocals");
    juce::String hubName;
    for (const auto& i : SessionHub::get().instances())
        if (i.id == rig->hubId())
            hubName = i.name;
    EXPECT_EQ (hubName, "Vocals");

    rig->applyInstanceName ("Restored");
    EXPECT_EQ (rig->name(), "Restored");

    rig.processor.reset(); // the last registered rack: the hub stops
    EXPECT_FALSE (SessionHub::get().isListening());
    // Set before the next rack is made, so that this one never joins the hub.
    const ScopedEnv noHub ("DORVEL_NO_HUB", "1");
    ProcessorRig alone;
    EXPECT_TRUE (alone->uiHooks().clientStatus().isVoid());
    EXPECT_EQ (alone->linkStatus()["problem"].toString(), "this rack does not take connections from outside");
}

namespace
{
    juce::var jsonPan()
    {
        // The expected revision has to equal the 4 that the test sets before the call; the
        // successful edit then answers with 5.
        return juce::JSON::parse (R"({"pan": 0.5, "expect_revision": 4})");
    }
}

TEST (RackProcessorHooks, HubCallsGoToTheToolsUnlessThePageIsAskedForInDevelopment)
{
    ProcessorRig rig;
    juce::var answer;
    // The answer is emptied first, so that one from an earlier call cannot pass for the new one.
    // The callback must have run by the time callInstance() returns, because the checks read the
    // answer straight away.
    const auto call = [&] (const juce::String& tool) {
        answer = juce::var();
        EXPECT_TRUE (SessionHub::get().callInstance (rig->hubId(), tool, {}, [&] (const juce::var& a) { answer = a; }, nullptr));
    };
    {
        const ScopedEnv unset ("DORVEL_DEV_UI_HUB", std::nullopt);
        call ("ui.state");
        EXPECT_EQ (answer["error"].toString(), "unknown tool: ui.state");

        // A write through the hub reaches the dispatcher and acts for the assistant.
        rig->tools().setHandlerForTesting ("chain_edit", [] (ToolDispatcher& d, const juce::var&) {
            d.context().chain.setPan (0.5f);
            return ToolDispatcher::ok (juce::var (new juce::DynamicObject()));
        });
        // The page is the current source here, and yet the entry is logged as "ai": a hub call
        // sets its own source and does not take over the caller's.
        const ActivitySource page ("ui");
        call ("chain_edit");
        EXPECT_EQ (answer["error"].toString(), "");
        rig->tools().setRevisionForTesting (4);
        EXPECT_TRUE (SessionHub::get().callInstance (rig->hubId(), "chain_edit", jsonPan(), [&] (const juce::var& a) { answer = a; }, nullptr));
        EXPECT_EQ (answer["result"]["revision"], juce::var (5));
        ASSERT_FALSE (rig->activity().entries().empty());
        // The label gives the side and the percentage, so a pan of 0.5 reads "R50".
        EXPECT_EQ (rig->activity().entries().back().label, "pan R50");
        EXPECT_EQ (rig->activity().entries().back().source, "ai");
    }
    const ScopedEnv on ("DORVEL_DEV_UI_HUB", "1");
    call ("ui.state");
    EXPECT_TRUE (answer["ok"]);
    EXPECT_EQ (answer["result"]["name"].toString(), "Rack");
    EXPECT_GT (rig->lastChatActivity(), 0);
}

TEST (RackProcessorHooks, ThePagesChatHooksReachTheSession)
{
    ProcessorRig rig;
    auto engine = std::make_unique<HeldEngine>();
    rig->reloadChatEngineWith (std::move (engine));
    auto hooks = rig->uiHooks();

    hooks.chainChangedByPage(); // no turn: nothing changes
    EXPECT_EQ (hooks.chatState()["messages"].size(), 0);

    // The turn stays open after sending, which leaves something for the chain change below to
    // stop. The same hook did nothing above, while no turn was running.
    EXPECT_TRUE (hooks.chatSend ("brighter")["ok"]);
    EXPECT_TRUE (hooks.chatState()["busy"]);
    hooks.chainChangedByPage();
    EXPECT_FALSE (rig->chat()->busy());
    const auto messages = hooks.chatState()["messages"];
    EXPECT_EQ (messages[messages.size() - 1]["text"].toString(), "stopped: the rack changed");
    // Stopping still answers ok although the turn has already ended.
    EXPECT_TRUE (hooks.chatStop()["ok"]);
    EXPECT_TRUE (hooks.chatDiagnostics().hasProperty ("log_path"));
    EXPECT_TRUE (hooks.chatNew()["ok"]);
    // Starting a new conversation keeps the former one in the list. It can be opened again by its
    // id, and its title is the first message sent.
    EXPECT_EQ (hooks.chatState()["conversations"].size(), 1);
    EXPECT_TRUE (hooks.chatOpen ("c1")["ok"]);
    EXPECT_EQ (hooks.chatState()["title"].toString(), "brighter");
    EXPECT_TRUE (hooks.activity().isArray());
    EXPECT_TRUE (hooks.openEditorUids().empty());
    // There is no plug-in at position 0, so the hook returns a message and opens nothing.
    EXPECT_TRUE (hooks.openEditor (0).isNotEmpty());
    EXPECT_TRUE (hooks.clientStatus().isObject());
}
}
