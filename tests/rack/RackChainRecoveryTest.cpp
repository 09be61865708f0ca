/*
 * Follows a slot from the block in which its plug-in puts out NaN, through the recovery call, to
 * the moment its notice disappears. Processing only flags the slot and passes it dry;
 * recoverInvalidAudio then resets and prepares the instance, or bypasses the slot when events keep
 * coming. The helper rig ties these together: spoil() must find the plug-in running, so between
 * two events a recovery has to put it back. Time is passed in as a number, except where the
 * chain's own clock is under test.
 */
#include "tests/rack/AudioTestSupport.h"

// The message thread's recovery from invalid audio, driven with times in
// milliseconds as the processor's timer passes them.
namespace dorvel::testing
{
namespace
{
    // A start well away from 0; the tests write event times as offsets from it, so limits can be
    // read straight off the differences.
    constexpr juce::int64 t0 = 5'000'000;

    struct RecoveryRig
    {
        RecoveryRig() : plugin (registerScript (scripts::gain()))
        {
            // The block size of 64 matches the blocks that play() sends. Creation and this prepare
            // both count, so tests take their own starting counts.
            rig.add (plugin);
            rig.chain->prepare (48000.0, 64, 2);
        }

        // One block in which the plug-in puts out a NaN.
        void spoil()
        {
            plugin->putOutNaN (1);
            play();
            EXPECT_TRUE (rig.slot (0)->invalidAudio.load());
        }

        // Sends a constant 0.5 and answers the last sample of the second channel. A result of 0.5
        // means the sound came through, but not by which way: the gain script at rest and the dry
        // path give the same value.
        float play()
        {
            auto block = steadyBlock (2, 64, 0.5f);
            juce::MidiBuffer midi;
            rig.chain->process (block, midi);
            return block.getSample (1, 63);
        }

        juce::String status() const { return rig.chain->slots()[0].status; }

        // Comes before the rig because the constructor adds it there. The reverse order of
        // destruction also keeps the handle until the rig is gone.
        ScriptHandle plugin;
        ChainRig rig;
    };
}

TEST (RackChainRecovery, OneNaNResetsThePluginAndLetsItRunAgain)
{
    CapturingLogger log;
    RecoveryRig r;
    auto& chain = *r.rig.chain;
    const auto before = r.plugin->counts();
    r.spoil();
    EXPECT_EQ (r.play(), 0.5f); // passed dry until the recovery
    // One call, not two: the spoiled block reached the plug-in and the block after it did not. The
    // sample value alone could not show this.
    EXPECT_EQ (r.plugin->counts().processCalls, before.processCalls + 1);

    const auto handled = chain.recoverInvalidAudio (t0);
    ASSERT_EQ (handled.size(), 1u);
    EXPECT_EQ (handled[0].uid, chain.uidAt (0));
    EXPECT_EQ (handled[0].name, "Gain");
    EXPECT_FALSE (handled[0].bypassed);
    EXPECT_EQ (r.plugin->counts().resets, before.resets + 1);
    // A reset is followed by a fresh preparation, which brings the slot back to the chain's
    // generation.
    EXPECT_EQ (r.plugin->counts().prepares, before.prepares + 1);
    EXPECT_EQ (r.status(), RackChain::resetNotice);
    EXPECT_FALSE (chain.slots()[0].invalidAudio);
    EXPECT_TRUE (log.messages().contains ("[RackChain] Gain reset: it put out invalid audio (NaN or infinity); that block was silenced"));

    EXPECT_EQ (r.play(), 0.5f);
    // The second call since the start shows that the plug-in itself made this block, and not the
    // dry path.
    EXPECT_EQ (r.plugin->counts().processCalls, before.processCalls + 2);

    // The notice goes at the first tick 10 s after the event.
    EXPECT_TRUE (chain.recoverInvalidAudio (t0 + 9999).empty());
    EXPECT_EQ (r.status(), RackChain::resetNotice);
    chain.recoverInvalidAudio (t0 + 10000);
    EXPECT_EQ (r.status(), "");
}

// Invalid audio the slot puts out once it is back in the audio path (here: while the
// recovery logs its notice) is a new event: it stays flagged for the next recovery.
TEST (RackChainRecovery, InvalidAudioAfterTheSlotIsBackStaysFlagged)
{
    RecoveryRig r;
    auto& chain = *r.rig.chain;
    r.spoil();

    // Turns a log line into a hook in the middle of the recovery. It installs itself as the
    // current logger and puts the previous one back when destroyed.
    struct SpoilingLogger : juce::Logger
    {
        RecoveryRig& rig;
        juce::Logger* previous = juce::Logger::getCurrentLogger();
        bool spoiled = false;
        explicit SpoilingLogger (RecoveryRig& r) : rig (r) { juce::Logger::setCurrentLogger (this); }
        ~SpoilingLogger() override { juce::Logger::setCurrentLogger (previous); }
        void logMessage (const juce::String& line) override
        {
            if (spoiled || ! line.contains (RackChain::resetNotice))
                return;
            // Set before the block is played, so that anything logged from inside it does not
            // start another one.
            spoiled = true;
            rig.plugin->putOutNaN (1);
            rig.play();
        }
    };
    {
        // The inner scope removes this logger before the second recovery runs.
        SpoilingLogger logger (r);
        ASSERT_EQ (chain.recoverInvalidAudio (t0).size(), 1u);
        ASSERT_TRUE (logger.spoiled);
    }
    // Had the recovery cleared the flag after logging, the NaN from that block would be lost and
    // the slot would not be handled again.
    EXPECT_TRUE (r.rig.slot (0)->invalidAudio.load());
    EXPECT_EQ (chain.recoverInvalidAudio (t0 + 100).size(), 1u);
}

TEST (RackChainRecovery, ThirdEventWithinTenSecondsBypassesForGood)
{
    struct Case
    {
        std::array<juce::int64, 3> at;
        bool bypassed;
    };
    // The gaps between neighbouring events matter here. The second case spans 18000 ms in all and
    // still bypasses, with both gaps at 9000; the third has gaps of exactly 10000 and is merely
    // reset each time.
    for (auto c : { Case { { 0, 5000, 9500 }, true }, Case { { 0, 9000, 18000 }, true },
                    Case { { 0, 10000, 20000 }, false } })
    {
        CapturingLogger log;
        RecoveryRig r;
        auto& chain = *r.rig.chain;
        std::vector<RackChain::InvalidAudio> last;
        for (auto at : c.at)
        {
            r.spoil();
            // Also puts the plug-in back to work after the first two events, without which the
            // next spoil() would have nothing to flag.
            last = chain.recoverInvalidAudio (t0 + at);
            ASSERT_EQ (last.size(), 1u);
        }
        EXPECT_EQ (last[0].bypassed, c.bypassed) << c.at[1];
        EXPECT_EQ (chain.slots()[0].bypassed, c.bypassed);
        if (! c.bypassed)
            continue;

        EXPECT_EQ (r.status(), RackChain::bypassNotice);
        EXPECT_TRUE (log.messages().contains ("[RackChain] Gain bypassed: it kept putting out invalid audio (NaN or infinity)"));

        // The bypass notice stays while the slot stays bypassed, and goes at the
        // first tick after the bypass is switched off.
        chain.recoverInvalidAudio (t0 + c.at[2] + 60000);
        EXPECT_EQ (r.status(), RackChain::bypassNotice);
        chain.setBypassed (0, false);
        chain.recoverInvalidAudio (t0 + c.at[2] + 60250);
        EXPECT_EQ (r.status(), "");
    }
}

TEST (RackChainRecovery, TheWindowIsMeasuredOnTheMonotonicClock)
{
    // Created before the rig, so the chain is built and run with the manual clock already in
    // place.
    ScopedManualClock clock;
    RecoveryRig r;
    auto& chain = *r.rig.chain;
    std::vector<RackChain::InvalidAudio> last;
    for (int event = 0; event < 3; ++event)
    {
        r.spoil();
        // Without an argument the recovery reads the clock itself, which is the path this test is
        // about.
        last = chain.recoverInvalidAudio();
        clock.advance (4000);
        // The wall clock jumps an hour forward between events (a clock change).
        clock.setEpoch (clock::epochMs() + 3'600'000);
    }
    ASSERT_EQ (last.size(), 1u);
    EXPECT_TRUE (last[0].bypassed);
}

TEST (RackChainRecovery, ASlotFlaggedWhileAPrepareIsInFlightIsOnlyReset)
{
    RecoveryRig r;
    auto& chain = *r.rig.chain;
    auto* slot = r.rig.slot (0);
    // Both values are set by hand to imitate a slot that was taken out by a change and had been
    // flagged just before.
    slot->preparedGeneration.store (0); // a change on the message thread holds it
    slot->invalidAudio.store (true);
    const auto before = r.plugin->counts();

    const auto handled = chain.recoverInvalidAudio (t0);
    ASSERT_EQ (handled.size(), 1u);
    EXPECT_EQ (r.plugin->counts().resets, before.resets + 1);
    EXPECT_EQ (r.plugin->counts().prepares, before.prepares);
    // The recovery must leave the 0 alone. Whoever took the slot out puts it back; restoring it
    // here would let audio into the instance in the middle of that change.
    EXPECT_EQ (slot->preparedGeneration.load(), 0u);
    EXPECT_EQ (r.status(), RackChain::resetNotice);
}

TEST (RackChainRecovery, APluginThatThrowsWhileItIsResetKeepsPassingDry)
{
    CapturingLogger log;
    RecoveryRig r;
    auto& chain = *r.rig.chain;
    r.plugin->throwAt (Stage::reset, Throw::nonStd, 1);
    r.spoil();
    const auto handled = chain.recoverInvalidAudio (t0);
    ASSERT_EQ (handled.size(), 1u);
    EXPECT_EQ (log.countContaining ("[RackChain] Gain threw while it was reset after invalid audio"), 1);
    EXPECT_EQ (r.status(), "passes audio through dry: the plugin threw while it was reset after putting out invalid audio");
    // The failed reset leaves the slot taken out, so later blocks pass it by instead of entering a
    // plug-in in an unknown state.
    EXPECT_EQ (r.rig.slot (0)->preparedGeneration.load(), 0u);
    EXPECT_EQ (r.play(), 0.5f);
    // The spoiled block ran while the slot was prepared, so the single block played after the
    // failure is the one counted.
    EXPECT_EQ (chain.unpreparedBlocks(), 1u);
}

TEST (RackChainRecovery, ResetInstancesStartsEveryPluginAfresh)
{
    auto first = registerScript (scripts::gain().named ("First"));
    auto second = registerScript (scripts::latent (32).named ("Second"));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (first);
    rig.add (second);
    chain.prepare (48000.0, 64, 2);
    // One slot is flagged and the other taken out, to show that both conditions are cleared. The
    // recovery above, in contrast, leaves a slot at 0 where it is.
    rig.slot (1)->invalidAudio.store (true);
    rig.slot (0)->preparedGeneration.store (0);

    chain.resetInstances();
    for (auto* script : { &first, &second })
    {
        EXPECT_EQ ((*script)->counts().resets, 1);
        EXPECT_EQ ((*script)->counts().prepares, 3); // created, prepared, reset
    }
    for (auto* slot : chain.livePointers())
    {
        EXPECT_FALSE (slot->invalidAudio.load());
        EXPECT_EQ (slot->preparedGeneration.load(), chain.currentGeneration());
    }
    EXPECT_EQ (chain.latencySamples(), 32);

    second->throwAt (Stage::reset, Throw::stdException, 1);
    // Here the exception goes on to the caller, whereas recoverInvalidAudio catches it, logs it
    // and keeps the slot dry.
    EXPECT_THROW (chain.resetInstances(), std::runtime_error);
}
}
