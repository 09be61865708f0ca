#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/SessionHub.h"
#include "dispatch/ToolDispatcher.h"
#include "analysis/AnalysisEngine.h"
#include "rack/Clock.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"
#include "tests/dispatch/DispatchTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestPluginFormat.h"

#include <gtest/gtest.h>

namespace dorvel
{
using namespace dorvel::testing;

TEST (SessionHub, ShouldStartHubTable)
{
    using Host = juce::PluginHostType;
    struct Case
    {
        Host::HostType host;
        const char* noHub;
        bool expected;
    };
    const Case cases[] {
        { Host::UnknownHost, "", true },  { Host::Reaper, "", true },       { Host::AUVal, "", false },
        { Host::pluginval, "", false },   { Host::AppleInfoHelper, "", false }, { Host::UnknownHost, "1", false },
        { Host::UnknownHost, "0", false }, { Host::Reaper, "no", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (SessionHub::shouldStartHub (c.host, c.noHub), c.expected) << c.host << " \"" << c.noHub << "\"";
}

TEST (SessionHub, RegistrationsRenamesTracksAndCalls)
{
    auto& hub = SessionHub::get();
    EXPECT_EQ (&hub, &SessionHub::get());

    juce::StringArray calls;
    const auto a = hub.registerAsyncInstance ("Rack", [&] (const juce::String& tool, const juce::var&, ToolReply reply, StillWanted wanted) {
        calls.add (tool + (wanted() ? " wanted" : ""));
        reply (juce::var ("answer"));
    });
    const auto b = hub.registerAsyncInstance ("Rack", nullptr);
    EXPECT_TRUE (juce::Uuid (a).toDashedString() == a);
    EXPECT_NE (a, b);

    hub.renameInstance (a, "Vocals");
    hub.setInstanceTrack (a, "Lead");
    hub.renameInstance ("no-such-id", "x");
    auto list = hub.instances();
    ASSERT_GE (list.size(), 2u);
    const auto mine = std::find_if (list.begin(), list.end(), [&] (auto& i) { return i.id == a; });
    ASSERT_NE (mine, list.end());
    EXPECT_EQ (mine->name, "Vocals");
    EXPECT_EQ (mine->track, "Lead");

    juce::var answer;
    EXPECT_TRUE (hub.callInstance (a, "chain_state", {}, [&] (const juce::var& v) { answer = v; }, nullptr));
    EXPECT_EQ (calls, juce::StringArray ({ "chain_state wanted" }));
    EXPECT_EQ (answer, juce::var ("answer"));

    // This build listens nowhere.
    EXPECT_EQ (hub.port(), 0);
    EXPECT_FALSE (hub.isListening());

    hub.unregisterInstance (a);
    hub.unregisterInstance (b);
    EXPECT_FALSE (hub.callInstance (a, "chain_state", {}, [] (const juce::var&) {}, nullptr));
}

TEST (ActivityLog, KeepsTheNewestTwelveAndReplacesARepeatedStep)
{
    ActivityLog log;
    EXPECT_EQ (log.add ("set_param", ""), 0u); // an empty label is not recorded
    for (int i = 0; i < 14; ++i)
        log.add ("bypass", "step " + juce::String (i));
    ASSERT_EQ (log.entries().size(), 12u);
    EXPECT_EQ (log.entries().front().label, "step 2");
    EXPECT_EQ (log.entries().back().seq, 14u);

    log.add ("set_param", "gain to -3 dB", 0, 7, 5);
    log.add ("set_param", "gain to -3 dB", 0, 7, 5); // same step, uid, tool and label
    EXPECT_EQ (log.entries().size(), 12u);
    EXPECT_EQ (log.entries().back().seq, 16u);
    log.add ("set_param", "gain to -3 dB", 0, 7, 0); // no step: appended
    EXPECT_EQ (log.entries()[10].label, "gain to -3 dB");
    EXPECT_EQ (log.entries()[11].label, "gain to -3 dB");

    log.clear();
    EXPECT_TRUE (log.entries().empty());
    EXPECT_EQ (log.add ("bypass", "after"), 18u); // the sequence goes on
}

TEST (ActivityLog, SourceIsScopedAndProcessWide)
{
    ActivityLog log;
    EXPECT_EQ (ActivitySource::current(), "ai");
    {
        const ActivitySource ui ("ui");
        {
            const ActivitySource user ("user");
            log.add ("t", "by user");
        }
        log.add ("t", "by ui");
    }
    log.add ("t", "by ai");
    ASSERT_EQ (log.entries().size(), 3u);
    EXPECT_EQ (log.entries()[0].source, "user");
    EXPECT_EQ (log.entries()[1].source, "ui");
    EXPECT_EQ (log.entries()[2].source, "ai");

    const ScopedManualClock clock (1000, 1'700'000'000'123LL);
    log.add ("t", "timed", 3, 9, 2);
    const auto row = log.toVar()[3];
    EXPECT_EQ (juce::JSON::toString (row, true),
               juce::String (R"({"seq": 4, "tool": "t", "label": "timed", "slot": 3, "uid": 9, "source": "ai", "step": 2, "at_ms": 1700000000123})"));
}

TEST (ToolDispatcher, NotesOfOutsideChangesRaiseTheRevisionAndRecordActivity)
{
    auto gain = registerScript (scripts::gain());
    DispatcherRig rig;
    auto& d = *rig.dispatcher;
    EXPECT_EQ (d.revision, 1u);

    const auto uid = rig.add (gain);
    d.noteManualEdit (uid);
    EXPECT_EQ (d.revision, 2u);
    EXPECT_TRUE (rig.chain->slots()[0].presetEdited);

    d.noteManualEdit (0);
    d.noteAutoBypass (uid);
    d.noteAutoBypass (uid + 100);
    EXPECT_EQ (d.revision, 5u);

    const auto& e = rig.log.entries();
    ASSERT_EQ (e.size(), 4u);
    EXPECT_EQ (e[0].tool, "manual_edit");
    EXPECT_EQ (e[0].source, "user");
    EXPECT_EQ (e[0].label, "changed by hand: " + gain.description().name);
    EXPECT_EQ (e[0].uid, uid);
    EXPECT_EQ (e[0].slot, 0);
    EXPECT_EQ (e[1].label, "changed by hand");
    EXPECT_EQ (e[2].tool, "bypass");
    EXPECT_EQ (e[2].source, "rack");
    EXPECT_EQ (e[2].label, "bypassed " + gain.description().name + ": it kept putting out invalid audio");
    EXPECT_EQ (e[3].label, "bypassed a plugin: it kept putting out invalid audio");
    EXPECT_EQ (ActivitySource::current(), "ai");

    rig.chain->unloadPlugin (0);
    d.noteExternalChange();
    EXPECT_EQ (d.revision, 6u);
    EXPECT_EQ (d.rememberedChain(), rig.chain->stateFingerprint());
}

TEST (ToolDispatcher, EveryToolAnswersOnceThatItIsNotAvailable)
{
    DispatcherRig rig;
    int replies = 0;
    juce::var answer;
    rig.dispatcher->callAsync ("ui.state", {}, [&] (const juce::var& a) { ++replies; answer = a; }, [] { return true; });
    EXPECT_EQ (replies, 1);
    EXPECT_FALSE (answer["ok"]);
    EXPECT_TRUE (answer["error"].toString().contains ("ui.state"));
    EXPECT_EQ (rig.dispatcher->revision, 1u);
}

TEST (ToolDispatcher, RefreshPluginListReloadsAChangedCache)
{
    DispatcherRig rig;
    rig.scanner->load();
    (rig.scratch / PluginScanner::blacklistFile).replaceWithText ("some-plugin\n");
    rig.dispatcher->refreshPluginList();
    EXPECT_EQ (rig.scanner->blacklist(), juce::StringArray ({ "some-plugin" }));
}
}
