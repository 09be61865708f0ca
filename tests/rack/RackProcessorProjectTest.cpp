/*
 * Drives a rack processor through the project states a host saves and loads, then checks what the
 * rack, the host and the hub see. project() builds a state from plugin descriptions, restore()
 * hands it in through setStateInformation, and saved() reads back what the host would store. A
 * listener counts the notices to the host, while a manual clock and explicit ticks decide when
 * time passes and when periodic work runs. A test that changes the chain directly calls
 * project().refresh() before it looks for the change in a save or a notice.
 */
#include "dispatch/SessionHub.h"
#include "rack/JsonWriter.h"
#include "rack/MacSystemStandIn.h"
#include "tests/rack/ProcessorTestSupport.h"

namespace dorvel::testing
{
namespace
{
    // Counts what the processor tells its host about project changes.
    struct HostNotices : juce::AudioProcessorListener
    {
        // Listens for as long as it lives, so it has to be declared after the rig: locals die in
        // reverse order, and the destructor still calls removeListener on the processor.
        explicit HostNotices (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
        ~HostNotices() override { processor.removeListener (this); }

        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // The same callback also reports latency, parameter info and program changes. Those
            // are left out, so the count stands for notices that the project itself changed.
            if (details.nonParameterStateChanged)
                ++count;
        }

        juce::AudioProcessor& processor;
        int count = 0;
    };

    juce::var slotObject (const juce::PluginDescription& d)
    {
        // The raw object gets its owner when juce::var wraps it on return; the var counts
        // references and deletes it with the last one.
        auto* slot = new juce::DynamicObject();
        slot->setProperty ("plugin", d.createXml()->toString (juce::XmlElement::TextFormat().singleLine()));
        slot->setProperty ("preset_name", "");
        slot->setProperty ("bypassed", false);
        slot->setProperty ("state_b64", "");
        return juce::var (slot);
    }

    // A project state as a host hands it back: one line of JSON and a NUL.
    juce::MemoryBlock project (const juce::Array<juce::PluginDescription>& plugins, double gainDb,
                               const juce::var& track = {}, const juce::var& conversation = {},
                               const juce::String& name = "Rack")
    {
        juce::Array<juce::var> slots;
        for (const auto& d : plugins)
            slots.add (slotObject (d));
        auto* o = new juce::DynamicObject();
        o->setProperty ("version", 1);
        o->setProperty ("name", "session");
        o->setProperty ("output_gain_db", gainDb);
        o->setProperty ("pan", 0.0);
        o->setProperty ("slots", slots);
        o->setProperty ("instance_name", name);
        // A left-out argument is void and adds no key at all, so the default project has neither a
        // track nor a conversation. An empty object would still be written.
        if (! track.isVoid())
            o->setProperty ("track", track);
        if (! conversation.isVoid())
            o->setProperty ("conversation", conversation);
        juce::MemoryOutputStream out;
        out.writeString (juce::JSON::toString (juce::var (o), true));
        return out.getMemoryBlock();
    }

    void restore (RackProcessor& p, const juce::MemoryBlock& state)
    {
        p.setStateInformation (state.getData(), (int) state.getSize());
    }

    juce::String saved (RackProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return juce::String::createStringFromData (block.getData(), (int) block.getSize());
    }

    // An id the hub does not know gives an empty string, so comparing with a real name also fails
    // when the instance is not registered.
    juce::String hubName (const juce::String& id)
    {
        for (const auto& i : SessionHub::get().instances())
            if (i.id == id)
                return i.name;
        return {};
    }
}

TEST (RackProcessorProject, ARestoreRebuildsTheRackAndEverythingAroundIt)
{
    auto gain = registerScript (scripts::gain());
    auto latent = registerScript (scripts::latent (64));
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);
    // The log and the undo history each get an entry first, so finding them empty later shows that
    // the restore cleared them.
    rig->activity().add ("bypass", "before the restore", -1, 0, "rack", 0);
    rig->undo().push ("before the restore");
    // Read just before the restore: two slots, a gain, a track and a name together move the
    // revision by one, not by one for each part.
    const auto revision = rig->tools().revision();

    const auto conversation = juce::JSON::parse (R"({"version":1,"messages":[{"role":"user","text":"hello"}],)"
                                                 R"("interrupted":false,"truncated":false,"conversations":[]})");
    const auto state = project ({ gain.description(), latent.description() }, -6.0,
                                juce::JSON::parse (R"({"name":"Bass","colour":"#336699"})"), conversation, "Low end");
    // No tick runs between this call and the checks, so on this thread the whole project has to be
    // in place when setStateInformation returns.
    restore (*rig, state);

    EXPECT_EQ (rig->uiHooks().restoreSummary(), "restored 2 slots");
    ASSERT_EQ (rig->chain().numSlots(), 2);
    EXPECT_EQ (rig->chain().outputGainDb(), -6.0f);
    EXPECT_EQ (rig->name(), "Low end");
    EXPECT_EQ (hubName (rig->hubId()), "Low end");
    EXPECT_EQ (rig->track().name(), "Bass");
    EXPECT_EQ (rig->chat()->saveState()["messages"][0]["text"].toString(), "hello");
    EXPECT_TRUE (rig->activity().entries().empty());
    EXPECT_FALSE (rig->undo().canUndo());
    EXPECT_EQ (rig->tools().revision(), revision + 1);
    EXPECT_EQ (rig->getLatencySamples(), 64);
    EXPECT_TRUE (rig->chain().levelGuard().releaseRequested.load());

    // What the rack saves carries all of it and comes back byte for byte in a new rack.
    juce::MemoryBlock first;
    rig->getStateInformation (first);
    const auto text = juce::String::createStringFromData (first.getData(), (int) first.getSize());
    const auto json = juce::JSON::parse (text);
    EXPECT_EQ (json["slots"].size(), 2);
    // -6 has an exact float form, so passing through the chain's float gain loses nothing and an
    // exact comparison holds.
    EXPECT_EQ ((double) json["output_gain_db"], -6.0);
    EXPECT_EQ (json["instance_name"].toString(), "Low end");
    EXPECT_EQ (json["track"]["colour"].toString(), "#336699");
    EXPECT_EQ (json["conversation"]["messages"][0]["text"].toString(), "hello");

    // The second rack starts empty and is not prepared for playback. Comparing raw bytes is
    // stricter than comparing parsed JSON: key order and the way numbers are written have to match
    // too.
    ProcessorRig other;
    restore (*other, first);
    EXPECT_EQ (other->chain().numSlots(), 2);
    juce::MemoryBlock second;
    other->getStateInformation (second);
    EXPECT_EQ (second, first);
}

TEST (RackProcessorProject, SafeModeAndHeldPluginsStayPlaceholders)
{
    auto gain = registerScript (scripts::gain());
    auto held = registerScript (scripts::gain().named ("Crasher"));
    auto scanned = registerScript (scripts::gain().named ("Scan Crasher"));
    ProcessorRig rig;

    CrashPedal::Suspect suspect;
    suspect.name = "Crasher";
    suspect.lastAt = "2026-01-02T03:04:05.000+00:00";
    // Two separate sources can hold a plugin back: the pedal's suspects and the scanner's
    // blacklist. Both go by plugin identifier and are filled before the restore builds the slots.
    rig->pedal().writeSuspects ({ { held.identifier(), suspect } });
    rig->scanner().addToBlacklist (scanned.identifier());

    {
        // Unset on purpose: a value left in the environment of the test run could turn the first
        // slot into a placeholder as well.
        const ScopedEnv normal ("DORVEL_SAFE_MODE", std::nullopt);
        restore (*rig, project ({ gain.description(), held.description(), scanned.description() }, 0.0));
    }
    auto slots = rig->chain().slots();
    // A held plugin keeps its place. Three plugins in the project give three slots in the same
    // order, and the status tells why a slot is a placeholder.
    ASSERT_EQ (slots.size(), 3u);
    EXPECT_FALSE (slots[0].placeholder);
    EXPECT_TRUE (slots[1].placeholder);
    EXPECT_EQ (slots[1].status, CrashPedal::holdReason (suspect));
    EXPECT_TRUE (slots[2].placeholder);
    EXPECT_EQ (slots[2].status, "not loaded: crashed the plugin scan");
    rig->pedal().forgive (held.identifier());

    {
        // The same gain loaded normally a moment ago, so its placeholder can come only from safe
        // mode.
        const ScopedEnv safe ("DORVEL_SAFE_MODE", "1");
        restore (*rig, project ({ gain.description() }, 0.0));
    }
    slots = rig->chain().slots();
    ASSERT_EQ (slots.size(), 1u);
    EXPECT_TRUE (slots[0].placeholder);
    EXPECT_EQ (slots[0].status, "not loaded: safe mode");
    // Safe mode holds only during the restore.
    EXPECT_EQ (rig->chain().holdReasonFor (gain.description()), "");
}

// The order matters: the host reports its name first and the project arrives second, so a rule of
// "last one wins" would give "Saved Name". The track name is right at once, but the saved text
// catches up one tick later.
TEST (RackProcessorProject, TheHostsTrackWinsOverARestoredOne)
{
    ProcessorRig rig;
    rig->updateTrackProperties ({ "Host Name", juce::Colours::transparentBlack });
    rig.ticks (1);
    restore (*rig, project ({}, 0.0, juce::JSON::parse (R"({"name":"Saved Name"})")));
    EXPECT_EQ (rig->track().name(), "Host Name");
    EXPECT_FALSE (saved (*rig).contains ("Host Name")); // the host's own bytes, until the next tick
    rig.ticks (1);
    EXPECT_TRUE (saved (*rig).contains ("\"Host Name\""));
}

TEST (RackProcessorProject, HostNoticesAreDebouncedAndSkipUnchangedProjects)
{
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    HostNotices notices (*rig);
    auto& tools = rig->tools();
    // One edit as the rack sees it: change the chain, publish the new project text, then report
    // the change. The report comes last so that the text it concerns is already published.
    const auto write = [&] (float gainDb) {
        rig->chain().setOutputGainDb (gainDb);
        rig->project().refresh();
        tools.context().onProjectChanged();
    };

    // Notices keep 500 ms apart. The write at 1000 is told at once, the one at 1100 waits, the
    // tick at 1250 is too early, and the tick at 1500 sends it.
    write (-1.0f);
    EXPECT_EQ (notices.count, 1);
    clock.advance (100);
    write (-2.0f);
    EXPECT_EQ (notices.count, 1); // held back
    clock.advance (150);
    rig.ticks (1);
    EXPECT_EQ (notices.count, 1);
    clock.advance (250); // 500 ms after the first notice
    rig.ticks (1);
    EXPECT_EQ (notices.count, 2);

    // The clock is now at 2500, well past the 500 ms gap, so the missing notice is due to the
    // equal gain and not to the debounce.
    clock.advance (1000);
    write (-2.0f); // nothing changed
    rig.ticks (1);
    EXPECT_EQ (notices.count, 2);

    // Renaming on the page republishes and tells the host.
    rig->uiHooks().setInstanceName ("Renamed");
    EXPECT_EQ (notices.count, 3);
    EXPECT_TRUE (saved (*rig).contains ("\"Renamed\""));
}

TEST (RackProcessorProject, TheConversationIsSavedDuringATurnButTheHostHearsAfterIt)
{
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    auto engine = std::make_unique<HeldEngine>();
    // The pointer is taken before the engine is moved into the processor; the test needs it later
    // to end the turn by hand.
    auto* turn = engine.get();
    rig->reloadChatEngineWith (std::move (engine));
    // Attached after the engine swap, so nothing the reload reports is counted.
    HostNotices notices (*rig);

    ASSERT_TRUE (rig->chat()->send ("warmer please")["ok"]);
    clock.advance (1000);
    rig->chat()->notice ("a line during the turn");
    // A full second has passed and no earlier notice could delay this one, so a count of 0 shows
    // the running turn holding it back.
    rig.ticks (4);
    EXPECT_EQ (notices.count, 0);
    EXPECT_TRUE (saved (*rig).contains ("a line during the turn"));

    // A change of the rack itself during the turn (the engine's own tool call) is told at once.
    rig->chain().setOutputGainDb (-3.0f);
    rig->project().refresh();
    rig->tools().context().onProjectChanged();
    EXPECT_EQ (notices.count, 1);

    // Moves past the 500 ms gap after the rack's notice, so the end of the turn can be told at
    // once, without a tick.
    clock.advance (1000);
    turn->end();
    EXPECT_EQ (notices.count, 2);
    EXPECT_TRUE (saved (*rig).contains ("\"done\""));
}
}

namespace dorvel::testing
{
// A conversation this build cannot read stays in the project through later saves of
// the rack, until the conversation here changes.
TEST (RackProcessorProject, AnUnreadableConversationIsKeptUntilTheChatChanges)
{
    ProcessorRig rig;
    const auto newer = juce::JSON::parse (R"({"version":2,"messages":[{"role":"user","text":"hi","thread":"t1"}]})");
    restore (*rig, project ({}, -1.0, {}, newer));
    EXPECT_EQ (rig->chat()->messages().back().text, "The saved conversation could not be restored.");

    rig->chain().setOutputGainDb (-2.0f); // a change of the rack republishes its own text
    rig->project().refresh();
    auto json = juce::JSON::parse (saved (*rig));
    EXPECT_EQ ((double) json["output_gain_db"], -2.0);
    // juce::var compares objects by identity, so two separately parsed trees have to be compared
    // as text.
    EXPECT_EQ (JsonWriter::toLine (json["conversation"]), JsonWriter::toLine (newer));

    rig->chat()->notice ("a line of this rack");
    json = juce::JSON::parse (saved (*rig));
    EXPECT_EQ ((int) json["conversation"]["version"], 1);
    // The two messages are the line about the failed restore and the new notice. The unreadable
    // conversation is replaced as a whole, so its "hi" is gone.
    EXPECT_EQ (json["conversation"]["messages"].size(), 2);
}
}

namespace dorvel::testing
{
TEST (RackProcessorProject, TheHubReadsAndEditsARestoredChain)
{
    auto gain = registerScript (scripts::gain());
    auto latent = registerScript (scripts::latent (64));
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);
    restore (*rig, project ({ gain.description(), latent.description() }, -6.0));
    ASSERT_EQ (rig->chain().numSlots(), 2);

    juce::Array<juce::var> answers;
    // Returns the latest answer directly after the call, so the tool has to answer before the
    // handler returns. With no answer at all, getLast() gives a void var and the first check of
    // "ok" fails.
    const auto hub = [&] (const juce::String& tool, const juce::String& arguments) {
        rig->hubToolHandler (tool, juce::JSON::parse (arguments), [&answers] (const juce::var& a) { answers.add (a); },
                             [] { return true; });
        return answers.getLast();
    };

    const auto state = hub ("chain_state", "{}");
    ASSERT_TRUE (state["ok"]) << juce::JSON::toString (state, true);
    EXPECT_EQ (state["result"]["slots"][0]["name"], juce::var ("Gain"));
    EXPECT_EQ (state["result"]["slots"][1]["name"], juce::var ("Latent"));
    EXPECT_EQ (state["result"]["output_gain_db"], juce::var (-6.0));
    EXPECT_FALSE (state["result"].hasProperty ("restore")); // it ended without errors
    const auto revision = (juce::int64) state["result"]["revision"];

    // The arguments count slots from 0, while the activity label counts from 1: moving 1 to 0 is
    // logged as "slot 1". Passing the revision just read ties the edit to the state it was based
    // on.
    const auto moved = hub ("chain_edit", "{\"move\": {\"from\": 1, \"to\": 0}, \"expect_revision\": " + juce::String (revision) + "}");
    ASSERT_TRUE (moved["ok"]) << juce::JSON::toString (moved, true);
    EXPECT_EQ (moved["result"]["slots"][0]["name"], juce::var ("Latent"));
    EXPECT_EQ (moved["result"]["revision"], juce::var (revision + 1));
    EXPECT_EQ (rig->activity().entries().back().source, "ai");
    EXPECT_EQ (rig->activity().entries().back().label, "moved Latent to slot 1");

    EXPECT_EQ (hub ("chain_edit", R"({"pan": 3})")["error"], juce::var ("pan must be between -1 and 1"));
    // Three calls, three answers. This also catches a call that stayed silent, for which the
    // helper would have returned the previous answer again.
    EXPECT_EQ (answers.size(), 3);
}
}
