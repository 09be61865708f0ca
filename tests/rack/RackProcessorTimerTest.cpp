/*
 * Ticks a rack processor's timer by hand against a manual clock and checks what a tick carries
 * from one part of the processor to another. clock.advance() moves the time in which deadlines are
 * measured, and rig.ticks() then lets the processor notice it, so an expectation about the timer
 * needs both, in that order. The timed tests make the clock before the rig, so the processor
 * starts out on manual time. Several deadlines are pinned from both sides: one millisecond short
 * nothing may have happened, one more and it must have.
 */
#include "dispatch/SessionHub.h"
#include "tests/rack/ProcessorTestSupport.h"
#include "tests/support/MessageThread.h"
#include "window/RackEditor.h"

namespace dorvel::testing
{
namespace
{
    // Compared with whole message texts, so the wording here and the one the processor sends must
    // agree to the letter.
    const juce::String sentence = "Latency changed - stop and start playback to realign.";

    // Counts through the chat's saved state, so a sentence is found if it would be stored with the
    // conversation. "messages" must be an array there, because the pointer from getArray() is used
    // unchecked.
    int sentences (RackProcessor& p)
    {
        int n = 0;
        const auto saved = p.chat()->saveState();
        for (const auto& m : *saved["messages"].getArray())
            n += m["text"].toString() == sentence ? 1 : 0;
        return n;
    }
}

TEST (RackProcessorTimer, ClientStatusIsCheckedFiveSecondsInThenEveryFifteenMinutes)
{
    const HostedChatConfig chat;
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    auto* status = rig->clientStatusOrNull();
    ASSERT_NE (status, nullptr);

    // The rig was made at 1000, so this tick runs at 5999; the check falls due at 6000.
    clock.advance (4999);
    rig.ticks (1);
    EXPECT_EQ (status->checksStarted(), 0);
    clock.advance (1);
    rig.ticks (1);
    EXPECT_EQ (status->checksStarted(), 1);
    // The refused request is taken over by the timer's polls.
    ASSERT_TRUE (pumpUntil ([&] {
        rig.ticks (1);
        return ! status->inFlight();
    }));

    // The clock has not been advanced since the first check started at 6000, so 899999 ms lead to
    // 905999 and the next millisecond completes the 15 minutes.
    clock.advance (899999);
    rig.ticks (1);
    EXPECT_EQ (status->checksStarted(), 1);
    clock.advance (1);
    rig.ticks (1);
    EXPECT_EQ (status->checksStarted(), 2);
}

TEST (RackProcessorTimer, ClientStatusDeadlineAcrossTheCounterWrap)
{
    const HostedChatConfig chat;
    ScopedManualClock clock (0xfffff000u); // the first check falls due after the wrap
    ProcessorRig rig;
    auto* status = rig->clientStatusOrNull();
    ASSERT_NE (status, nullptr);

    for (int i = 0; i < 16; ++i) // 4 s, across the wrap
    {
        clock.advance (250);
        rig.ticks (1);
    }
    // The start lies 4096 ms before the 32-bit wrap, so the deadline is the small number 904. A
    // plain "now >= deadline" would hold from the first tick; the count of 0 rules that out.
    EXPECT_EQ (status->checksStarted(), 0);
    // From 96 ms before the wrap to 904 after it: exactly 5000 ms since the rig was made.
    clock.advance (1000);
    rig.ticks (1);
    EXPECT_EQ (status->checksStarted(), 1);
    clock.advance (250);
    rig.ticks (1);
    EXPECT_EQ (status->checksStarted(), 1);
}

TEST (RackProcessorTimer, ComparisonEndsWhenTheRackMovesOn)
{
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    auto& trim = rig->compareTrim();

    // Rack-off comparison: stays while the rack is off.
    applyCompareTrim (trim, rig->chain(), rig->tools().revision(), -3.0, true, true);
    rig.ticks (2);
    EXPECT_TRUE (trim.active);
    // With the rack back on, the next tick has to end the comparison and also take its gain back
    // to 0 dB.
    rig->chain().setRackBypassed (false);
    rig.ticks (1);
    EXPECT_FALSE (trim.active);
    EXPECT_EQ (trim.gainDb.load(), 0.0f);

    // Level-matched comparison: ends with the first change of the rack.
    rig->tools().setRevisionForTesting (12);
    applyCompareTrim (trim, rig->chain(), rig->tools().revision(), -2.0, false, std::nullopt);
    rig.ticks (1);
    EXPECT_TRUE (trim.active);
    rig->tools().noteExternalChange();
    rig.ticks (1);
    EXPECT_FALSE (trim.active);
    EXPECT_EQ (trim.gainDb.load(), 0.0f);

    // A duck left down comes back up 4 s after it went down.
    applyCompareDuck (rig->compareDuck(), true);
    clock.advance (3999);
    rig.ticks (1);
    EXPECT_TRUE (rig->compareDuck().down.load());
    clock.advance (1);
    rig.ticks (1);
    EXPECT_FALSE (rig->compareDuck().down.load());
}

TEST (RackProcessorTimer, LatencyReachesHostAndAnalysisAndIsToldOnlyWhilePlaying)
{
    auto latent = registerScript (scripts::latent (256));
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);

    rig.ticks (1); // the first latency is taken in silently
    rig.add (latent);
    // Adding the plug-in leaves the reported latency alone; it reaches the host through the tick
    // below.
    EXPECT_EQ (rig->getLatencySamples(), 0);

    // Stopped: the host learns the latency at the next tick, the user hears nothing.
    StoppedPlayHead stopped;
    // The processor keeps a bare pointer to this play head, which is destroyed before the rig;
    // setting nullptr further down also ends that use in time.
    rig->setPlayHead (&stopped);
    rig.play();
    rig.ticks (1);
    EXPECT_EQ (rig->getLatencySamples(), 256);
    EXPECT_EQ (rig->analysisEngine().outputLatency(), 256);
    EXPECT_EQ (sentences (*rig), 0);

    // Playing (no play head: playing): told once.
    rig->setPlayHead (nullptr);
    rig.play();
    latent->setLatency (512);
    rig.ticks (1);
    EXPECT_EQ (rig->getLatencySamples(), 512);
    EXPECT_EQ (sentences (*rig), 1);

    // 30 s after the sentence the host still gets the new latency, but the user is not told again.
    clock.advance (30000);
    latent->setLatency (128);
    rig.ticks (1);
    EXPECT_EQ (rig->getLatencySamples(), 128);
    EXPECT_EQ (sentences (*rig), 1);

    // 61 s after the first sentence, and 31 s after the change passed over in silence, the user is
    // told again. The silent change therefore did not restart the wait.
    clock.advance (31000);
    latent->setLatency (64);
    rig.ticks (1);
    EXPECT_EQ (sentences (*rig), 2);

    // Offline renders change nothing for the user either.
    rig->setNonRealtime (true);
    clock.advance (61000);
    latent->setLatency (32);
    rig.ticks (1);
    EXPECT_EQ (rig->getLatencySamples(), 32);
    EXPECT_EQ (sentences (*rig), 2);
}

TEST (RackProcessorTimer, AnalysisWakesForTheEditorHubCallsAndChatTurns)
{
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    rig.ticks (1);
    EXPECT_FALSE (rig->analysisEngine().isAwake());
    EXPECT_FALSE (rig->chain().slotMeters().isArmed());
    EXPECT_FALSE (rig->shadow().followsAwake());

    // A hub call wakes it at once and for 10 minutes.
    ASSERT_TRUE (SessionHub::get().callInstance (rig->hubId(), "chain_state", {}, [] (const juce::var&) {}, nullptr));
    EXPECT_TRUE (rig->analysisEngine().isAwake());
    EXPECT_TRUE (rig->chain().slotMeters().isArmed());
    // One millisecond short of 600000; at exactly ten minutes the analysis goes back to sleep.
    clock.advance (599999);
    rig.ticks (1);
    EXPECT_TRUE (rig->analysisEngine().isAwake());
    clock.advance (1);
    rig.ticks (1);
    EXPECT_FALSE (rig->analysisEngine().isAwake());

    // A turn of three minutes keeps it awake throughout and ten minutes beyond.
    auto engine = std::make_unique<HeldEngine>();
    // The processor takes over the engine, so this plain pointer is good only while that engine
    // stays in place; it is needed to end the turn by hand.
    auto* held = engine.get();
    rig->reloadChatEngineWith (std::move (engine));
    ASSERT_TRUE (rig->chat()->send ("go")["ok"]);
    for (int i = 0; i < 3; ++i)
    {
        clock.advance (60000);
        rig.ticks (1);
        EXPECT_TRUE (rig->analysisEngine().isAwake());
    }
    held->end();
    // The turn began 180000 ms ago, so this tick comes 779999 ms after send(). Ten minutes counted
    // from the start would be over; being awake shows that they run from the end.
    clock.advance (599999);
    rig.ticks (1);
    EXPECT_TRUE (rig->analysisEngine().isAwake());
    clock.advance (1);
    rig.ticks (1);
    EXPECT_FALSE (rig->analysisEngine().isAwake());

    // An open editor keeps it awake.
    std::unique_ptr<juce::AudioProcessorEditor> editor (rig->createEditorIfNeeded());
    rig.ticks (1);
    EXPECT_TRUE (rig->analysisEngine().isAwake());
    // The processor has to forget the editor before the unique_ptr deletes it.
    rig->editorBeingDeleted (editor.get());
}

TEST (RackProcessorTimer, HandEditsSettleCountOnlyWithAWindowAndAreToldOnce)
{
    auto script = scripts::gain();
    script.hasEditor = true;
    auto gain = registerScript (script);
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    // An Audio Unit reports value changes without gestures.
    const auto uid = rig.add (gain, "AudioUnit");
    clock.advance (1001); // past the creation's own stamp
    rig.ticks (1);
    auto* instance = rig->chain().instanceAt (0);
    ASSERT_NE (instance, nullptr);
    auto* parameter = instance->getParameters()[0];
    const auto revision = rig->tools().revision();

    // Without a window of the plug-in open: dropped once it settles.
    parameter->setValueNotifyingHost (0.3f);
    // 600 ms is enough for the edit to settle. The stamp returns to 0, which means nothing is
    // pending, while the revision stays as it was.
    clock.advance (600);
    rig.ticks (1);
    EXPECT_EQ (rig->tools().revision(), revision);
    EXPECT_EQ (rig->chain().manualEdits().changedAtMs.load(), 0u);

    // With its window open: recorded once, about 600 ms after the last change.
    std::unique_ptr<juce::AudioProcessorEditor> window (instance->createEditorIfNeeded());
    ASSERT_NE (window, nullptr);
    parameter->setValueNotifyingHost (0.4f);
    clock.advance (300);
    rig.ticks (1);
    parameter->setValueNotifyingHost (0.5f);
    // The second change restarts the wait: this is 899 ms after the first change but 599 ms after
    // the second, so nothing is recorded yet.
    clock.advance (599);
    rig.ticks (1);
    EXPECT_EQ (rig->tools().revision(), revision);
    clock.advance (1);
    rig.ticks (1);
    EXPECT_EQ (rig->tools().revision(), revision + 1);
    // A recorded edit shows in several places besides the revision: the slot's preset counts as
    // edited, the activity list names the plug-in, and the level guard is asked to let go.
    EXPECT_TRUE (rig->chain().slots()[0].presetEdited);
    ASSERT_FALSE (rig->activity().entries().empty());
    EXPECT_EQ (rig->activity().entries().back().label, "changed by hand: " + gain.description().name);
    EXPECT_EQ (rig->activity().entries().back().uid, uid);
    EXPECT_TRUE (rig->chain().levelGuard().releaseRequested.load());
    clock.advance (1000);
    rig.ticks (2);
    EXPECT_EQ (rig->tools().revision(), revision + 1);
    // The plug-in must drop its pointer to the window before the window is deleted.
    instance->editorBeingDeleted (window.get());
    window.reset();

    // A change stamped after the tick read the counter is not settled.
    rig->chain().manualEdits().changedAtMs = clock::millisecondCounter() + 5;
    rig.ticks (1);
    EXPECT_NE (rig->chain().manualEdits().changedAtMs.load(), 0u);
    EXPECT_EQ (rig->tools().revision(), revision + 1);
}

TEST (RackProcessorTimer, AnEndedGestureAlwaysCounts)
{
    auto gain = registerScript (scripts::gain());
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    rig.add (gain); // VST3: judged by gestures
    clock.advance (1001);
    auto* parameter = rig->chain().instanceAt (0)->getParameters()[0];
    const auto revision = rig->tools().revision();

    // While the gesture is open a tick leaves the new value uncounted. Once it has ended the next
    // tick records it, with no 600 ms wait, since the clock stands still, and with no window open.
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (0.2f);
    rig.ticks (1);
    EXPECT_EQ (rig->tools().revision(), revision);
    parameter->endChangeGesture();
    rig.ticks (1);
    EXPECT_EQ (rig->tools().revision(), revision + 1);
    EXPECT_EQ (rig->activity().entries().back().source, "user");
}

TEST (RackProcessorTimer, SlotsBypassedForInvalidAudioAreNotedAsRackChanges)
{
    auto gain = registerScript (scripts::gain());
    ScopedManualClock clock (1000);
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);
    const auto uid = rig.add (gain);
    gain->putOutNaN (-1);
    const auto revision = rig->tools().revision();

    // Three rounds of a processed block, 250 ms and a tick. By the end the slot is bypassed, and
    // the revision has grown by one, not by one per round.
    for (int event = 0; event < 3; ++event)
    {
        rig.play();
        clock.advance (250);
        rig.ticks (1);
    }
    EXPECT_TRUE (rig->chain().slots()[0].bypassed);
    EXPECT_EQ (rig->tools().revision(), revision + 1);
    EXPECT_EQ (rig->activity().entries().back().tool, "bypass");
    EXPECT_EQ (rig->activity().entries().back().uid, uid);
}

TEST (RackProcessorTimer, TheTrackNameReachesTheHubAndEveryTwentiethTickRefreshesThePluginList)
{
    ProcessorRig rig;
    rig->updateTrackProperties ({ "Drums", juce::Colours::transparentBlack });
    rig.ticks (1);
    juce::String track;
    // If the rig is not listed under its hub id, track stays empty and the comparison fails.
    for (const auto& i : SessionHub::get().instances())
        if (i.id == rig->hubId())
            track = i.track;
    EXPECT_EQ (track, "Drums");

    rig.ticks (9); // 10 ticks so far
    const auto blacklist = rig->scanner().cacheFolder().getChildFile (PluginScanner::blacklistFile);
    blacklist.replaceWithText ("/plugins/Refreshed.vst3\n");
    // Ticks 11 to 19 leave the file unread although it was written after tick 10; tick 20 picks it
    // up.
    rig.ticks (9);
    EXPECT_FALSE (rig->scanner().blacklist().contains ("/plugins/Refreshed.vst3"));
    rig.ticks (1);
    EXPECT_TRUE (rig->scanner().blacklist().contains ("/plugins/Refreshed.vst3"));
    // Deleted and loaded again so that the made-up entry stays neither on disk nor in the scanner.
    blacklist.deleteFile();
    rig->scanner().load();
}
}
