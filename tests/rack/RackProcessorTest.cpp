/*
 * Checks the processor as a whole: how it is built and wired, when it joins the hub, which chat
 * engine it gets, and what it cleans up when it or its editor goes. Much of this is decided during
 * construction from environment variables and files, so the tests set those up first and create
 * the rig afterwards. The hub's list, the load markers and the chat log live outside a single
 * processor, which lets a test look at them after a rig is gone or before the next one starts.
 */
#include "chat/ChatConfig.h"
#include "chat/HostedChatEngine.h"
#include "dispatch/SessionHub.h"
#include "rack/DataDirectory.h"
#include "tests/rack/ProcessorTestSupport.h"
#include "window/RackEditor.h"

namespace dorvel::testing
{
namespace
{
    // Asks the hub by id instead of through a processor, so it still works once the processor has
    // been destroyed.
    bool registered (const juce::String& id)
    {
        for (const auto& i : SessionHub::get().instances())
            if (i.id == id)
                return true;
        return false;
    }

    // Writes the marker a process would leave if it died while loading a plugin. The process id is
    // only in the file name; the JSON lists the loads that were under way, here a single one begun
    // 60 seconds ago.
    juce::File leftoverMarker (int pid, const juce::String& pluginId)
    {
        auto* load = new juce::DynamicObject();
        load->setProperty ("plugin_id", pluginId);
        load->setProperty ("name", "Crasher");
        load->setProperty ("at", juce::Time (clock::epochMs() - 60000).toISO8601 (true));
        load->setProperty ("token", juce::Uuid().toString());
        load->setProperty ("set_up", false);
        auto* marker = new juce::DynamicObject();
        marker->setProperty ("loads", juce::Array<juce::var> { juce::var (load) });
        const auto file = PluginScanner::defaultCacheDir().getChildFile ("loading").getChildFile (juce::String (pid) + ".json");
        file.getParentDirectory().createDirectory();
        file.replaceWithText (juce::JSON::toString (juce::var (marker)));
        // Set after the text is written, since writing would move the time back to now and the
        // file would look newer than the load it describes.
        file.setLastModificationTime (juce::Time (clock::epochMs() - 60000));
        return file;
    }

    juce::String chatLogText()
    {
        return chatLog::file().loadFileAsString();
    }
}

TEST (RackProcessor, BuildsAndWiresEveryPartAndUnregistersWhenItGoes)
{
    // Has to exist before the processor, which picks its chat engine while it is being built.
    const HostedChatConfig chat;
    auto* plain = dynamic_cast<RackProcessor*> (createPluginFilter());
    ASSERT_NE (plain, nullptr);
    // createPluginFilter() hands over a raw pointer that the caller owns. Holding it here lets the
    // test destroy the processor at a chosen point and question the hub afterwards.
    std::unique_ptr<RackProcessor> processor (plain);
    auto& p = *processor;

    EXPECT_EQ (p.getName(), "Sonivane");
    // Index 3 lies outside the single program, and the name is still the plugin's own.
    EXPECT_EQ (p.getProgramName (3), "Sonivane");
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (p.getMainBusNumOutputChannels(), 2);
    EXPECT_EQ (p.name(), "Rack");

    // The default formats: VST3 hosting only on this system.
    ASSERT_EQ (p.formats().getNumFormats(), 1);
    EXPECT_EQ (p.formats().getFormat (0)->getName(), "VST3");

    // The crash pedal reaches the chain and the shadow renderer; the chain's hooks are set.
    EXPECT_EQ (p.chain().loadRecorder(), &p.pedal());
    EXPECT_EQ (p.shadow().crashPedal(), &p.pedal());
    EXPECT_TRUE (p.chain().hasHoldReasonHook());
    EXPECT_TRUE (p.chain().hasMovedPluginLookup());

    // Registered with the hub under its name, with a client status and a hosted chat engine.
    const auto id = p.hubId();
    // A copy of the id, because it is needed for the last check, when the processor no longer
    // exists.
    ASSERT_TRUE (id.isNotEmpty());
    EXPECT_TRUE (registered (id));
    ASSERT_NE (p.clientStatusOrNull(), nullptr);
    EXPECT_EQ (p.clientStatusOrNull()->noticeDismissalFile(), sonivaneDataDirectory().getChildFile ("notice-dismissed.txt"));
    ASSERT_NE (p.chat(), nullptr);
    auto* engine = dynamic_cast<HostedChatEngine*> (p.chat()->engine());
    ASSERT_NE (engine, nullptr);
    EXPECT_EQ (engine->instanceId(), id);
    EXPECT_EQ (engine->commandTimeMs(), 120000);
    EXPECT_TRUE (engine->hasAsyncTools());
    EXPECT_TRUE (engine->hasOwnTransport());
    p.updateTrackProperties ({ "Lead Vocal", juce::Colours::red });
    // The engine was built before the track was named, so it has to ask for the name when it needs
    // it and cannot hold a copy from its construction.
    EXPECT_EQ (engine->trackNameProvider(), "Lead Vocal");

    // Destroys the processor and with it what p and engine refer to; from here on only the copied
    // id may be used.
    processor.reset();
    EXPECT_FALSE (registered (id));
}

TEST (RackProcessor, WithoutTheHubItHasNoRegistrationNoEngineNoClientStatusAndNoStartUpJudging)
{
    const HostedChatConfig chat;
    const ScopedEnv noHub ("DORVEL_NO_HUB", "1");
    const auto dead = deadProcessId();
    // Named after a process that no longer runs, so the next rack that judges leftovers can take
    // it for a crash.
    const auto marker = leftoverMarker (dead, "/plugins/Crasher.vst3");

    CapturingLogger logger;
    {
        ProcessorRig rig;
        EXPECT_TRUE (rig->hubId().isEmpty());
        EXPECT_EQ (rig->clientStatusOrNull(), nullptr);
        ASSERT_NE (rig->chat(), nullptr);
        EXPECT_EQ (rig->chat()->engine(), nullptr);
        EXPECT_TRUE (marker.existsAsFile()); // nobody judged it
        EXPECT_FALSE (rig->pedal().suspect ("/plugins/Crasher.vst3").has_value());
        EXPECT_EQ (rig->linkStatus()["problem"].toString(), "this rack does not take connections from outside");
    }
    // Switching the hub off by variable is silent, unlike the validator host in the death test
    // below, which logs a line.
    EXPECT_EQ (logger.countContaining ("no hub"), 0);

    // With the hub allowed, the next rack judges the leftover at start-up.
    const ScopedEnv hub ("DORVEL_NO_HUB", std::nullopt);
    ProcessorRig rig;
    // No tick has run yet: the constructor itself takes the marker away and turns its load into a
    // suspect.
    EXPECT_FALSE (marker.existsAsFile());
    const auto suspect = rig->pedal().suspect ("/plugins/Crasher.vst3");
    ASSERT_TRUE (suspect.has_value());
    EXPECT_EQ (suspect->name, "Crasher");
    rig->pedal().forgive ("/plugins/Crasher.vst3");
}

TEST (RackProcessorDeathTest, AValidatorHostLoadsRacksWithoutTheHubAndSaysSoOnce)
{
    // In this style the child starts the test program afresh, so messages logged once per process
    // and the faked host type neither come from other tests nor leak into them.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // With DORVEL_NO_HUB unset, the host type decides. Under auval the value "yes" does not force
    // the hub, while "1" does. Two racks without a hub share one log line, and the later calls of
    // hubAllowed() add none. Those calls follow each change of host type, so the answer is not
    // fixed by the first one.
    EXPECT_EXIT (
        {
            const ScopedEnv noHub ("DORVEL_NO_HUB", std::nullopt);
            useHostTypeForTests (juce::PluginHostType::AUVal);
            CapturingLogger logger;
            {
                const ScopedEnv force ("DORVEL_FORCE_HUB", "yes");
                RackProcessor a;
                RackProcessor b;
                DORVEL_CHILD_CHECK (a.hubId().isEmpty() && b.hubId().isEmpty());
                DORVEL_CHILD_CHECK (a.clientStatusOrNull() == nullptr && a.chat()->engine() == nullptr);
            }
            DORVEL_CHILD_CHECK (logger.countContaining ("[RackProcessor] no hub: auval loads the plugin only to inspect it") == 1);
            {
                const ScopedEnv force ("DORVEL_FORCE_HUB", "1");
                RackProcessor a;
                RackProcessor b;
                DORVEL_CHILD_CHECK (a.hubId().isNotEmpty() && b.hubId().isNotEmpty());
            }
            useHostTypeForTests (juce::PluginHostType::pluginval);
            DORVEL_CHILD_CHECK (! hubAllowed());
            useHostTypeForTests (juce::PluginHostType::AppleInfoHelper);
            DORVEL_CHILD_CHECK (! hubAllowed());
            useHostTypeForTests (juce::PluginHostType::Reaper);
            DORVEL_CHILD_CHECK (hubAllowed());
            DORVEL_CHILD_CHECK (logger.countContaining ("no hub") == 1);
            DORVEL_CHILD_DONE();
        },
        ::testing::ExitedWithCode (0), "");
}

TEST (RackProcessor, ChatEngineTable)
{
    ScratchFolder folder;
    const auto config = folder / "chat.json";
    const ScopedEnv configEnv ("DORVEL_CHAT_CONFIG", config.getFullPathName().toStdString());
    const ScopedEnv logEnv ("DORVEL_CHAT_LOG_DIR", (folder / "logs").getFullPathName().toStdString());
    const auto entry = folder / "entry.js";
    // The third case names this file as its entry, so it has to exist for the refusal to be about
    // the engine and not about a missing file.
    entry.replaceWithText ("");

    struct Case
    {
        const char* what;
        juce::String json; // empty: no file
        bool engine;
        // When empty, the case expects that no log file was written at all.
        juce::String logged;
    };
    const std::vector<Case> cases {
        { "no configuration", {}, false, "this rack has no chat: no chat configuration at " + config.getFullPathName() },
        { "unusable", R"({"engine":"hosted","endpoint":"http://example.test","access_token":"t"})", false,
          "this rack has no chat: hosted endpoint requires HTTPS (explicit loopback HTTP is development-only)" },
        { "a valid configuration of another engine",
          R"({"engine":"claude-code","claude":"/bin/true","node":"/bin/true","mcp_entry":")" + entry.getFullPathName() + "\"}",
          false, "this rack has no chat: only the hosted engine exists in this build" },
        { "hosted", R"({"engine":"hosted","endpoint":"https://example.test","access_token":"t"})", true, {} },
    };
    for (const auto& c : cases)
    {
        // Each case starts without the configuration and the log of the one before. Otherwise the
        // first case could find a file, and the last could not show that nothing was logged.
        config.deleteFile();
        if (c.json.isNotEmpty())
            config.replaceWithText (c.json);
        chatLog::file().deleteFile();

        // A new rig for each case, since the configuration is read during construction.
        ProcessorRig rig;
        EXPECT_EQ (rig->chat()->engine() != nullptr, c.engine) << c.what;
        if (c.logged.isNotEmpty())
            EXPECT_TRUE (chatLogText().contains (c.logged)) << c.what << ": " << chatLogText();
        else
            EXPECT_FALSE (chatLog::file().exists()) << c.what;
    }
}

TEST (RackProcessor, ReloadingTheChatKeepsTheConversation)
{
    ProcessorRig rig;
    rig->chat()->notice ("kept across the reload");
    auto engine = std::make_unique<HeldEngine>();
    // Kept from before the move, to check that the chat runs this very engine and not another.
    auto* held = engine.get();
    rig->reloadChatEngineWith (std::move (engine));
    EXPECT_EQ (rig->chat()->engine(), held);
    EXPECT_EQ (rig->chat()->saveState()["messages"][0]["text"].toString(), "kept across the reload");

    // A running turn is stopped before the reload.
    EXPECT_TRUE (rig->chat()->send ("a turn")["ok"]);
    // Called with the turn still running, as the held engine does not finish by itself. The
    // conversation outlasts the engine and gets "stopped" as its last line.
    rig->reloadChatEngine();
    EXPECT_FALSE (rig->chat()->busy());
    const auto messages = rig->chat()->saveState()["messages"];
    EXPECT_EQ (messages[messages.size() - 1]["text"].toString(), "stopped");
}

TEST (RackProcessor, ShutdownClearsTheCrashMarkerAlsoWhenDeferred)
{
    juce::PluginDescription d;
    d.name = "Loading";
    d.fileOrIdentifier = "/plugins/Loading.vst3";
    d.pluginFormatName = "VST3";

    {
        ProcessorRig rig;
        // Notes a load that never finishes, which keeps the marker on disk until the shutdown
        // removes it.
        rig->pedal().noteLoading (d);
        ASSERT_TRUE (rig->pedal().markerFile().existsAsFile());
        // Plays a host that deletes the processor away from the message thread. Joining first
        // means the checks see the finished work. The rig is still destroyed normally afterwards,
        // so the clean-up has to bear running twice.
        std::thread ([&] { rig->deletionDeferredToMessageThread(); }).join();
        EXPECT_TRUE (rig->pedal().currentLoads().empty());
        EXPECT_FALSE (rig->pedal().markerFile().existsAsFile());
    }

    // Declared outside the block because the pedal that knows the path goes with the rig.
    juce::File marker;
    {
        ProcessorRig rig;
        rig->pedal().noteLoading (d);
        marker = rig->pedal().markerFile();
        ASSERT_TRUE (marker.existsAsFile());
    }
    EXPECT_FALSE (marker.existsAsFile());
}

TEST (RackProcessor, ClosingTheEditorEndsTheComparison)
{
    ProcessorRig rig;
    std::unique_ptr<juce::AudioProcessorEditor> editor (rig->createEditorIfNeeded());
    auto* rack = dynamic_cast<RackEditor*> (editor.get());
    ASSERT_NE (rack, nullptr);
    EXPECT_EQ (rig->getActiveEditor(), editor.get());

    rack->compareTrim (-4.0, true, true);
    EXPECT_TRUE (rig->chain().isRackBypassed());
    EXPECT_TRUE (rig->compareTrim().active);

    // The processor has to hear of this before the editor is deleted: JUCE's editor destructor
    // asserts that it is no longer the active one. The bypass and the trim set by the comparison
    // have to be undone by then, or the rack would stay bypassed with no window to end it.
    rig->editorBeingDeleted (editor.get());
    editor.reset();
    EXPECT_FALSE (rig->chain().isRackBypassed());
    EXPECT_EQ (rig->compareTrim().gainDb.load(), 0.0f);
    EXPECT_FALSE (rig->compareTrim().active);
    EXPECT_FALSE (rig->compareTrim().forBypass);
}

TEST (RackProcessor, DiagnosticsNameTheChainAndTheHeldPlugins)
{
    auto gain = registerScript (scripts::gain());
    ProcessorRig rig;
    rig.add (gain);
    // Slot 0 here is line "1." in the report, which counts from one.
    rig->chain().setBypassed (0, true);

    const auto text = rig->diagnostics();
    EXPECT_TRUE (text.startsWith (juce::String ("Sonivane ") + RackProcessor::version + " ("));
    EXPECT_TRUE (text.contains ("\nChain:\n  1. " + gain.description().name + " (")) << text;
    EXPECT_TRUE (text.contains (") bypassed\n")) << text;
    // The heading is left out when no plugin is held, so the report has no empty section.
    EXPECT_FALSE (text.contains ("Held after a host crash:"));
}
}
