/*
 * Checks the activity log by itself, then a tool dispatcher wired into a test rig with a chain, a
 * scanner and a log. The log tests add rows directly and read back their order, numbers, source
 * and JSON form. The dispatcher tests report changes made outside a tool call and follow them into
 * two places, the revision counter and the log rows. The source of a row comes from a process-wide
 * setting, which scoped objects change for a while.
 */
#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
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

TEST (ActivityLog, KeepsTheNewestTwelveAndReplacesARepeatedStep)
{
    ActivityLog log;
    EXPECT_EQ (log.add ("set_param", ""), 0u); // an empty label is not recorded
    for (int i = 0; i < 14; ++i)
        log.add ("bypass", "step " + juce::String (i));
    // Fourteen steps took the numbers 1 to 14, so "step 0" and "step 1" have dropped out. The
    // empty label used up no number, or the last row would carry 15.
    ASSERT_EQ (log.entries().size(), 12u);
    EXPECT_EQ (log.entries().front().label, "step 2");
    EXPECT_EQ (log.entries().back().seq, 14u);

    log.add ("set_param", "gain to -3 dB", 0, 7, 5);
    log.add ("set_param", "gain to -3 dB", 0, 7, 5); // same step, uid, tool and label
    EXPECT_EQ (log.entries().size(), 12u);
    EXPECT_EQ (log.entries().back().seq, 16u);
    // The three calls take 15, 16 and 17: a replacing row also gets a new number. This last row
    // pushes out the oldest, so the two equal labels end up at 10 and 11.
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
            // The inner source wins until its block ends; then "ui" applies again, and after the
            // outer block the default "ai".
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

    // Uid 0 and a uid no slot has still raise the revision and leave a row, with wording that
    // names no plug-in: 2 + 3 notes = 5.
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

    // Unloading on the chain itself bypasses the dispatcher, so the note has to follow for its
    // remembered fingerprint to match the chain again.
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
    // The counter is read straight after the call, so the reply must arrive before callAsync
    // returns.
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
    // The scanner has already loaded its files, so the new blacklist entry shows only if the
    // refresh reads them again.
    rig.dispatcher->refreshPluginList();
    EXPECT_EQ (rig.scanner->blacklist(), juce::StringArray ({ "some-plugin" }));
}
}
