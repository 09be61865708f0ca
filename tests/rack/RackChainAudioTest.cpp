/*
 * Drives a RackChain on one thread with scripted plug-ins and compares what comes out with values
 * worked out in the test, mostly bit for bit. A typical test registers scripts, adds them to a
 * ChainRig, prepares the chain, sends constant or ramp blocks through process and then reads
 * samples, counters and the script's record of its last block. Ramps make a sample's value tell
 * its time, so delays can be checked, while constant blocks show gains. Order matters: a prepare
 * makes gains and crossfades start at their targets, and blocks are processed in place, so a test
 * refills the block when it needs fresh input.
 */
#include "tests/rack/AudioTestSupport.h"

// The chain's audio path, run on the test thread (the message thread): pieces,
// slots, dry paths, layouts, the busy-lock path, output gain and pan and the
// rack-bypass crossfade.
namespace dorvel::testing
{
namespace
{
    const float minus6Db = juce::Decibels::decibelsToGain (-6.0f);

    // The gains of a 20 ms ramp as the chain's double-precision smoother steps them.
    std::vector<float> gainRamp (double from, double to, int length)
    {
        // Holds the gain after each step, so the first entry is already one step away from the
        // start value: 0 to 1 over 4 samples gives 0.25, 0.5, 0.75, 1.
        std::vector<float> gains;
        const auto step = (to - from) / (double) length;
        auto current = from;
        for (int i = 1; i <= length; ++i)
        {
            // The last step lands on the target itself. Adding the step up to the end would leave
            // a rounding error, and the callers compare with EXPECT_EQ or ASSERT_EQ.
            current = i == length ? to : current + step;
            gains.push_back ((float) current);
        }
        return gains;
    }
}

//==============================================================================
TEST (RackChainAudio, ImpulsesArriveAtTheChainLatencyWhicheverSlotsRun)
{
    // The latencies add up along the chain: 256 + 0 + 100 = 356 samples. A slot that does not run
    // must still delay its input by its own share, or the arrival would move when a slot is
    // bypassed or released.
    auto first = registerScript (scripts::latent (256).named ("Late A"));
    auto middle = registerScript (scripts::gain());
    auto last = registerScript (scripts::latent (100).named ("Late C"));

    struct Case
    {
        const char* what;
        std::function<void (ChainRig&)> change;
        int arrival;
    };
    const std::vector<Case> cases {
        { "every slot runs", [] (ChainRig&) {}, 356 },
        { "the first slot is bypassed", [] (ChainRig& r) { r.chain->setBypassed (0, true); }, 356 },
        { "every slot is unprepared", [] (ChainRig& r) { r.chain->release(); }, 356 },
        { "the first slot is flagged for invalid audio",
          [] (ChainRig& r) { r.slot (0)->invalidAudio.store (true); }, 356 },
        { "the last slot is a placeholder",
          [&] (ChainRig& r) {
              // Passing the uid of slot 2 puts the placeholder in that slot's place instead of
              // appending it. The 100 samples of the replaced plug-in leave the sum, which gives
              // 356 - 100 = 256.
              r.chain->insertSlot (r.chain->placeholderSlot (last.description(), {}, "held", false), r.chain->uidAt (2));
          },
          256 },
    };

    for (auto& c : cases)
    {
        // Each case gets a rig of its own, because the changes (bypass, release, the invalid flag)
        // stay with the chain. The change is made after the prepare, so it acts on a chain that
        // was ready to run.
        ChainRig rig;
        rig.add (first);
        rig.add (middle);
        rig.add (last);
        rig.chain->prepare (48000.0, 128, 2);
        rig.chain->setOutputGainDb (-6.0f);
        c.change (rig);
        rig.chain->latencyForHost();

        const auto found = impulseThrough (*rig.chain, 2, 128, 5);
        const auto gains = rig.chain->targetGains (2);
        EXPECT_EQ (found[0].at, c.arrival) << c.what;
        EXPECT_EQ (found[1].at, c.arrival) << c.what;
        // The slots and their dry paths have unity gain, so the output gain is all that may scale
        // the impulse. Exact equality also rules out a ramp still under way and any smearing over
        // neighbouring samples.
        EXPECT_EQ (found[0].value, gains.first) << c.what;
        EXPECT_EQ (found[1].value, gains.second) << c.what;
        EXPECT_NEAR (rig.chain->targetGains (2).first, minus6Db, 1e-6f);
    }
}

TEST (RackChainAudio, ABypassedSlotWithoutLatencyPassesItsInputUnchanged)
{
    auto gain = registerScript (scripts::gain (0.5f));
    ChainRig rig;
    rig.add (gain);
    rig.chain->setBypassed (0, true);
    rig.chain->prepare (48000.0, 64, 2);
    auto block = steadyBlock (2, 64, 0.25f);
    juce::MidiBuffer midi;
    rig.chain->process (block, midi);
    EXPECT_EQ (block.getSample (0, 63), 0.25f);
    EXPECT_EQ (block.getSample (1, 0), 0.25f);
    // The unchanged samples show what came out; this shows that the plug-in was not called and its
    // result thrown away. Had it run, the block would hold 0.125.
    EXPECT_EQ (gain->counts().processCalls, 0);
}

//==============================================================================
// The slots of a piece share one reading of the host's position, which must not
// outlive the piece: in every block, whole or split, the slots see where the host
// is now, and outside a piece the host is asked again.
TEST (RackChainAudio, EverySlotSeesTheHostsPositionOfTheBlockItRuns)
{
    auto gain = registerScript (scripts::gain());
    FixedPlayHead head;
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    rig.add (gain);
    chain.setPlayHead (&head);
    chain.prepare (44100.0, 512, 2);

    juce::MidiBuffer midi;
    // With pieces of at most 512 samples, 1000 splits into 512 + 488 and the other lengths stay
    // whole. The head moves before every block, so a position kept from the block before would be
    // 5000 samples behind. For the third block the head stands at 25000 and the last piece must
    // report 25512.
    for (const int n : { 256, 256, 1000, 100 })
    {
        head.samples += 5000;
        juce::AudioBuffer<float> block (2, n);
        block.clear();
        chain.process (block, midi);
        // The second slot runs last; a split block's last piece starts 512 samples in.
        EXPECT_EQ (gain->lastBlock().timeInSamples, head.samples + (n > 512 ? 512 : 0)) << n;
    }
    // No block is running here, so the slot has to see the new value at once and not the reading
    // its last piece shared.
    head.samples = 1;
    EXPECT_EQ (*chain.instanceAt (1)->getPlayHead()->getPosition()->getTimeInSamples(), 1);
    chain.setPlayHead (nullptr);
}

TEST (RackChainAudio, BlocksAreSplitIntoPiecesWithThePlayHeadAndMidiMoved)
{
    auto gain = registerScript (scripts::gain());
    FixedPlayHead head;
    {
        ChainRig rig;
        auto& chain = *rig.chain;
        rig.add (gain);
        chain.setPlayHead (&head);
        chain.prepare (44100.0, 512, 2);
        // Counted as a difference, so calls made while the chain was set up do not matter.
        const auto before = gain->counts().processCalls;

        juce::AudioBuffer<float> block (2, 1000);
        block.clear();
        juce::MidiBuffer midi;
        // A juce::MidiBuffer sorts by position, so the order of adding is irrelevant. The event at
        // 100 belongs to the first piece (0 to 511); the one at 600 belongs to the second and must
        // be moved to 600 - 512 = 88, because a plug-in counts from the start of its own piece.
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 600);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 100);
        chain.process (block, midi);

        EXPECT_EQ (gain->counts().processCalls, before + 2);
        const auto last = gain->lastBlock();
        EXPECT_EQ (last.samples, 488);
        EXPECT_EQ (last.timeInSamples, 10512);
        EXPECT_EQ (last.midiEvents, 1);
        EXPECT_EQ (last.firstMidiPosition, 88);
        EXPECT_EQ (midi.getNumEvents(), 2); // the host's buffer keeps its events

        // After the block the piece offset is back at 0.
        auto* pieceHead = chain.instanceAt (0)->getPlayHead();
        ASSERT_NE (pieceHead, nullptr);
        EXPECT_EQ (*pieceHead->getPosition()->getTimeInSamples(), 10000);

        // Inside a piece: samples, seconds and quarter notes move together.
        auto* piece = dynamic_cast<RackChain::PieceHead*> (pieceHead);
        ASSERT_NE (piece, nullptr);
        // At 44.1 kHz 441 samples are 0.01 s, and at two quarter notes per second 0.02 quarter
        // notes. The head's 10000 samples and 1.0 s do not match at this rate, so the expected
        // values hold only if each field is moved from its own start and none is derived from
        // another.
        piece->pieceOffset.store (441);
        const auto moved = piece->getPosition();
        EXPECT_EQ (*moved->getTimeInSamples(), 10441);
        EXPECT_DOUBLE_EQ (*moved->getTimeInSeconds(), 1.01);
        EXPECT_DOUBLE_EQ (*moved->getPpqPosition(), 8.02);
        EXPECT_TRUE (moved->getIsPlaying());
        piece->pieceOffset.store (0);
        chain.setPlayHead (nullptr);
        // Without a host play head the plug-in must see none at all, rather than a piece head with
        // nothing behind it.
        EXPECT_EQ (chain.instanceAt (0)->getPlayHead(), nullptr);
    }

    // Never prepared: any block is one piece.
    ChainRig fresh;
    fresh.add (gain);
    juce::AudioBuffer<float> block (2, 1000);
    block.clear();
    juce::MidiBuffer midi;
    fresh.chain->process (block, midi);
    EXPECT_EQ (gain->lastBlock().samples, 1000);
}

TEST (RackChainAudio, APieceCarriesOnlyTheMidiItsReservedBytesHold)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    rig.add (gain);
    rig.chain->prepare (44100.0, 256, 2);

    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    juce::MidiBuffer midi;
    for (int i = 0; i < 3000; ++i)
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, i % 128), 300); // 3 bytes + 6 each
    rig.chain->process (block, midi);
    // The 3000 events need 27000 bytes. The division rounds down, since an event is carried whole
    // or not at all: 1820 events fill 16380 bytes and the remaining 4 cannot hold another.
    EXPECT_EQ (gain->lastBlock().midiEvents, 16384 / 9);
    // All events sit at 300, in the second piece of 256 samples, so they arrive at 300 - 256 = 44.
    EXPECT_EQ (gain->lastBlock().firstMidiPosition, 44);
}

//==============================================================================
TEST (RackChainAudio, SlotsOfAnotherLayoutRunThroughTheRenderBuffer)
{
    struct Case
    {
        const char* what;
        PluginScript script;
        int chainChannels;
        int seenChannels;
        std::array<float, 4> seenPeaks;
        std::vector<float> out; // per chain channel, for an input of 0.8 / 0.2
    };
    // Covers the ways a slot's buses can differ from the chain's. A mono chain feeds both inputs
    // of a stereo plug-in, so 0.8 is seen twice and 0.4 comes out. A side-chain plug-in sees the
    // chain on its first two channels and silence on the two extra ones. The last case, with equal
    // layouts, is the one to compare with.
    const std::vector<Case> cases {
        // A mono plug-in hears the mid of a stereo chain, (0.8 + 0.2) / 2, on both outputs.
        { "mono plug-in, stereo chain", scripts::mono().withGain (0.5f), 2, 1, { 0.5f, 0, 0, 0 }, { 0.25f, 0.25f } },
        { "stereo plug-in, mono chain", scripts::gain (0.5f), 1, 2, { 0.8f, 0.8f, 0, 0 }, { 0.4f } },
        { "side chain", scripts::sidechain().withGain (0.5f), 2, 4, { 0.8f, 0.2f, 0, 0 }, { 0.4f, 0.1f } },
        { "same layout", scripts::gain (0.5f), 2, 2, { 0.8f, 0.2f, 0, 0 }, { 0.4f, 0.1f } },
    };
    for (auto& c : cases)
    {
        auto script = registerScript (c.script);
        ChainRig rig;
        rig.add (script); // made for the stereo default; a mono prepare keeps its buses
        rig.chain->prepare (48000.0, 64, c.chainChannels);

        auto block = steadyBlock (c.chainChannels, 64, 0.8f);
        if (c.chainChannels > 1)
            juce::FloatVectorOperations::fill (block.getWritePointer (1), 0.2f, 64);
        juce::MidiBuffer midi;
        rig.chain->process (block, midi);

        const auto seen = script->lastBlock();
        EXPECT_EQ (seen.channels, c.seenChannels) << c.what;
        EXPECT_EQ (seen.inputPeaks, c.seenPeaks) << c.what;
        // Nothing feeds the side chain here, so it must be silent, not hold samples left in the
        // render buffer.
        EXPECT_EQ (seen.sideChainPeak, 0.0f) << c.what;
        for (int ch = 0; ch < c.chainChannels; ++ch)
        {
            // The input is constant, so the first and the last sample together show that the whole
            // block was rendered and that no gain ramp ran after the prepare.
            EXPECT_EQ (block.getSample (ch, 0), c.out[(size_t) ch]) << c.what << " channel " << ch;
            EXPECT_EQ (block.getSample (ch, 63), c.out[(size_t) ch]) << c.what << " channel " << ch;
        }
    }
}

TEST (RackChainAudio, ABlockLongerThanTheRenderBufferPassesWideSlotsDryAndIsLoggedOncePerGeneration)
{
    auto side = registerScript (scripts::sidechain().withGain (0.5f));
    auto gain = registerScript (scripts::gain (0.5f));
    CapturingLogger log;
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (side);
    rig.add (gain);

    // Never prepared: a block of 1000 is one piece, longer than the 512 samples the render buffer holds.
    auto block = steadyBlock (2, 1000, 0.8f);
    juce::MidiBuffer midi;
    chain.process (block, midi);
    EXPECT_EQ (side->counts().processCalls, 0);
    EXPECT_EQ (block.getSample (0, 999), 0.4f); // the side-chain slot passed dry, the gain slot ran
    // Counts the slots not reported yet; logUnrenderableSlots brings it back to 0. The audio path
    // only counts, and the text is written by that separate call.
    EXPECT_EQ (chain.unrenderableSlots(), 1u);

    const juce::String line = "[RackChain] bypassing Sidechain: needs 4 channels (main 2 in / 2 out, total 4 in / 2 out), "
                              "staging buffer holds 4 x 512 samples; the host sent a longer block or a wider layout "
                              "than it prepared";
    chain.logUnrenderableSlots();
    EXPECT_EQ (log.countContaining ("bypassing"), 1);
    EXPECT_TRUE (log.messages().contains (line)) << log.messages().joinIntoString ("\n");
    EXPECT_EQ (chain.unrenderableSlots(), 0u);
    // More blocks in the same generation meet the same obstacle but add no line, so a host that
    // keeps sending long blocks cannot flood the log.
    for (int i = 0; i < 3; ++i)
    {
        chain.process (block, midi);
        chain.logUnrenderableSlots();
    }
    EXPECT_EQ (log.countContaining ("bypassing"), 1);

    // A new settings generation logs it again.
    chain.prepare (48000.0, 0, 2);
    // After a prepare for a block size of 0 even 64 samples are too many for the wide slot. This
    // makes a short block enough to raise the condition again in the new generation.
    auto small = steadyBlock (2, 64, 0.8f);
    chain.process (small, midi);
    chain.logUnrenderableSlots();
    EXPECT_EQ (log.countContaining ("bypassing"), 2);
}

//==============================================================================
TEST (RackChainAudio, ABusyChainKeepsTheChainsTiming)
{
    auto latent = registerScript (scripts::latent (256));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (latent);
    chain.prepare (48000.0, 128, 2);

    RampRun run (chain, 2, 128);
    // Expects each output sample to be the ramp from delay samples earlier. In the first blocks
    // that time is negative, where rampSample has to agree with the silence that leaves a delay
    // line before any input has reached its end.
    auto expectDelayedBy = [&] (int delay, const char* what)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 128; ++i)
                ASSERT_EQ (run.block.getSample (ch, i), rampSample (run.blockStart() + i - delay, ch))
                    << what << " at " << run.blockStart() + i;
    };

    // A busy piece goes around the plug-ins, delayed as they would have
    // delayed it. (The plug-ins miss that piece: their own history lags after it.)
    for (int b = 0; b < 4; ++b)
    {
        run.next();
        expectDelayedBy (256, "locked");
    }
    for (int b = 4; b < 10; ++b)
    {
        const auto busy = b == 4 || b == 7 || b == 8;
        // The optional holds the lock just for busy blocks and drops it at the end of the
        // iteration, after the check. Block 4 is busy alone and blocks 7 and 8 follow each other,
        // which covers a single miss and a run of misses.
        std::optional<RackChain::SlotsLock> lock;
        if (busy)
            lock.emplace (chain); // the message thread is changing the chain
        run.next();
        if (busy)
            expectDelayedBy (256, "busy");
    }
    EXPECT_EQ (chain.missedBlocks(), 3u);

    // The latency grows twice before the audio thread sees the new line; the
    // line it takes holds the newest latency.
    latent->setLatency (600);
    chain.latencyForHost();
    latent->setLatency (1500);
    chain.latencyForHost();
    chain.prepare (48000.0, 128, 2); // the plug-in's own delay line follows
    // 20 blocks of 128 are 2560 samples, more than the 1500 of latency, so by the last block every
    // delay holds ramp input along its full length.
    for (int b = 0; b < 20; ++b)
        run.next();
    expectDelayedBy (1500, "locked after the latency grew");
    for (int b = 0; b < 3; ++b)
    {
        const RackChain::SlotsLock busy (chain);
        run.next();
        expectDelayedBy (1500, "busy after the latency grew");
    }
}

TEST (RackChainAudio, ABusyChainWithoutLatencyOnlyAppliesTheOutputGain)
{
    auto gain = registerScript (scripts::gain (0.5f));
    ChainRig rig;
    rig.add (gain);
    rig.chain->prepare (48000.0, 64, 2);
    rig.chain->setOutputGainDb (-6.0f);
    auto block = steadyBlock (2, 64, 0.25f);
    juce::MidiBuffer midi;
    {
        const RackChain::SlotsLock busy (*rig.chain);
        rig.chain->process (block, midi);
    }
    // A busy piece goes around the plug-in but not around the output stage: 0.25 is scaled by the
    // -6 dB gain alone. If the plug-in had run, its factor of 0.5 would show as well.
    EXPECT_EQ (block.getSample (0, 10), 0.25f * rig.chain->targetGains (2).first);
    EXPECT_EQ (gain->counts().processCalls, 0);
}

//==============================================================================
TEST (RackChainAudio, OutputGainsFollowThePanLaw)
{
    ChainRig rig;
    auto& chain = *rig.chain;
    struct Case
    {
        float db, pan;
        int channels;
        float left, right;
    };
    const auto g6 = juce::Decibels::decibelsToGain (-6.0f);
    // The rows fix these rules: -100 dB and below is silence; a mono block ignores the pan; from
    // two channels on, the centre is unity and a hard pan raises one side by the square root of 2
    // while the other goes silent. For -6 dB hard left that is 0.5012 * 1.4142 = 0.7088.
    for (auto c : { Case { -100.0f, 0.0f, 2, 0.0f, 0.0f }, Case { -120.0f, 0.0f, 1, 0.0f, 0.0f },
                    Case { -6.0f, -1.0f, 1, g6, g6 }, Case { -6.0f, -1.0f, 2, g6 * 1.4142135f, 0.0f },
                    Case { 0.0f, 0.0f, 2, 1.0f, 1.0f }, Case { 0.0f, 1.0f, 3, 0.0f, 1.4142135f } })
    {
        chain.setOutputGainDb (c.db);
        chain.setPan (c.pan);
        const auto [left, right] = chain.targetGains (c.channels);
        EXPECT_NEAR (left, c.left, 1e-6f) << c.db << " dB, pan " << c.pan;
        EXPECT_NEAR (right, c.right, 1e-6f) << c.db << " dB, pan " << c.pan;
    }
    // Just above the floor the gain is small but real: -99.9 dB is about 1.012e-5, so the cut to
    // zero happens at -100 dB and not earlier.
    chain.setOutputGainDb (-99.9f);
    chain.setPan (0.0f);
    EXPECT_NEAR (chain.targetGains (2).first, 1.0e-5f, 2e-7f);

    // Hard left on a three-channel block: left +3 dB, right silent, the third channel untouched.
    chain.setOutputGainDb (0.0f);
    chain.setPan (-1.0f);
    // Prepared after the gain and pan were set, so the next block starts at those values.
    // Otherwise sample 5 could still lie on a ramp.
    chain.prepare (48000.0, 64, 3);
    auto block = steadyBlock (3, 64, 0.5f);
    juce::MidiBuffer midi;
    chain.process (block, midi);
    EXPECT_EQ (block.getSample (0, 5), 0.5f * 1.4142135f);
    EXPECT_EQ (block.getSample (1, 5), 0.0f);
    EXPECT_EQ (block.getSample (2, 5), 0.5f);
}

TEST (RackChainAudio, GainChangesRampOverTwentyMilliseconds)
{
    ChainRig rig;
    auto& chain = *rig.chain;
    chain.prepare (48000.0, 240, 2);
    chain.setOutputGainDb (-12.0f); // right after a prepare: at once
    auto block = steadyBlock (2, 240, 1.0f);
    juce::MidiBuffer midi;
    chain.process (block, midi);
    const auto start = chain.targetGains (2).first;
    EXPECT_EQ (block.getSample (0, 0), start);

    // -12 dB to -6 dB at 48 kHz: 960 samples; a change halfway starts a new
    // 960-sample ramp from the value reached.
    chain.setOutputGainDb (-6.0f);
    const auto middle = (double) chain.targetGains (2).first;
    const auto firstRamp = gainRamp (start, middle, 960);
    std::vector<float> out;
    // Two blocks of 240 make 480 samples, exactly half of the 960-sample ramp, so the next gain
    // change arrives in mid-ramp. The input is 1.0, which makes each output sample the gain
    // itself.
    for (int b = 0; b < 2; ++b)
    {
        block = steadyBlock (2, 240, 1.0f);
        chain.process (block, midi);
        for (int i = 0; i < 240; ++i)
        {
            ASSERT_EQ (block.getSample (0, i), block.getSample (1, i));
            out.push_back (block.getSample (0, i));
        }
    }
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ (out[i], firstRamp[i]) << i;

    chain.setOutputGainDb (0.0f);
    double reached = start;
    {
        // Adds the step 480 times instead of multiplying it once. The two can differ in the last
        // bits, and the second ramp is compared exactly, so the start value has to gather the same
        // rounding as the smoother.
        const auto step = (middle - start) / 960.0;
        for (int i = 0; i < 480; ++i)
            reached += step;
    }
    const auto secondRamp = gainRamp (reached, 1.0, 960);
    out.clear();
    // Five blocks are 1200 samples: the 960 of the new ramp and 240 more, which show that the gain
    // stays at exactly 1 afterwards.
    for (int b = 0; b < 5; ++b)
    {
        block = steadyBlock (2, 240, 1.0f);
        chain.process (block, midi);
        for (int i = 0; i < 240; ++i)
            out.push_back (block.getSample (1, i));
    }
    for (size_t i = 0; i < 960; ++i)
        ASSERT_EQ (out[i], secondRamp[i]) << i;
    EXPECT_EQ (out.back(), 1.0f);
}

//==============================================================================
namespace
{
    // A gain of 0.5 with 1000 samples of latency at -6 dB output gain, prepared for
    // 480-sample stereo blocks.
    struct LatentRack
    {
        LatentRack()
        {
            rig.add (latent);
            chain.prepare (48000.0, 480, 2);
            chain.setOutputGainDb (-6.0f);
        }

        // The order of the members matters, because they are built from top to bottom: chain
        // refers into rig, so it has to come after it. The constructor body runs once all three
        // exist.
        ScriptHandle latent = registerScript (scripts::latent (1000).withGain (0.5f));
        ChainRig rig;
        RackChain& chain = *rig.chain;
    };
}

TEST (RackChainAudio, RackBypassCrossfadesToTheLatencyAlignedInput)
{
    LatentRack rack;
    auto& chain = rack.chain;

    RampRun run (chain, 2, 480);
    // Four blocks are 1920 samples, enough for the plug-in's 1000 samples of latency to fill with
    // ramp before the crossfade starts.
    for (int b = 0; b < 4; ++b)
        run.next();
    const auto gain = chain.targetGains (2);
    auto wet = [&] (juce::int64 t, int ch) { return rampSample (t - 1000, ch) * 0.5f * (ch == 0 ? gain.first : gain.second); };
    auto dry = [&] (juce::int64 t, int ch) { return rampSample (t - 1000, ch); };

    // On in real time: 960 samples of crossfade, then the dry input of the
    // chain's latency ago, without output gain or the plug-in.
    chain.setRackBypassed (true);
    // A second smoother that runs alongside the chain's bypass mix: 0 is the processed signal, 1
    // the dry one. It advances before it is read, so the first sample is already at 1/960 and the
    // last one of the first block at 480/960 = 0.5.
    LinearSmoother<float> mix;
    mix.rampLength = 960;
    mix.retarget (1.0f);
    for (int b = 0; b < 2; ++b)
    {
        run.next();
        auto m = mix;
        for (int ch = 0; ch < 2; ++ch)
        {
            // Both channels start from the mix at the beginning of the block, so they get the same
            // value at the same time. Only after both is the state carried on to the next block;
            // advancing once per channel would run the fade at double speed.
            m = mix;
            for (int i = 0; i < 480; ++i)
            {
                m.advance();
                const auto t = run.blockStart() + i;
                const auto w = wet (t, ch);
                // Written as start plus difference times mix. Another form of the same crossfade
                // could round differently and fail the exact comparison.
                ASSERT_EQ (run.block.getSample (ch, i), w + (dry (t, ch) - w) * m.current) << t;
            }
        }
        mix = m;
    }
    run.next();
    for (int i = 0; i < 480; ++i)
        ASSERT_EQ (run.block.getSample (1, i), dry (run.blockStart() + i, 1));

    // While the host renders offline the mix heads back to the processed signal.
    chain.setNonRealtime (true);
    // Three blocks are 1440 samples, longer than the 960-sample way back, so the sample checked in
    // the third one is purely the processed signal again.
    for (int b = 0; b < 3; ++b)
        run.next();
    EXPECT_EQ (run.block.getSample (0, 400), wet (run.blockStart() + 400, 0));
    chain.setNonRealtime (false);

    // After a prepare the crossfade jumps.
    chain.prepare (48000.0, 480, 2);
    for (int b = 0; b < 4; ++b)
        run.next();
    EXPECT_EQ (run.block.getSample (0, 0), dry (run.blockStart(), 0));
}

// A piece that finds the chain busy follows the bypass mix: a bypassed rack stays dry,
// halfway through the crossfade half the dry signal passes without the output gain.
TEST (RackChainAudio, ABusyPieceOfABypassedRackFollowsTheBypassMix)
{
    LatentRack rack;
    auto& chain = rack.chain;
    const auto gain = chain.targetGains (2);

    RampRun run (chain, 2, 480);
    for (int b = 0; b < 4; ++b)
        run.next();
    chain.setRackBypassed (true);
    run.next(); // halfway through the 960-sample crossfade
    {
        const RackChain::SlotsLock busy (chain);
        run.next();
    }
    for (int ch = 0; ch < 2; ++ch)
    {
        // A busy piece has no plug-in output, so the processed side of the mix is the delayed
        // input times the output gain, without the plug-in's 0.5. At a mix of 0.5 and a gain of
        // 0.5012 the factor is 0.5012 + 0.4988 * 0.5 = 0.7506. The same factor is expected across
        // the whole piece, so the mix stands still while the chain is busy.
        const auto g = ch == 0 ? gain.first : gain.second;
        for (int i = 0; i < 480; i += 97)
            EXPECT_NEAR (run.block.getSample (ch, i), rampSample (run.blockStart() + i - 1000, ch) * (g + (1.0f - g) * 0.5f),
                         1.0e-6)
                << ch << " " << i;
    }

    // Finishes the rest of the crossfade: at most 480 samples are left, and three blocks bring
    // 1440. From then on a busy piece must be dry to the bit.
    for (int b = 0; b < 3; ++b)
        run.next();
    for (int b = 0; b < 2; ++b)
    {
        const RackChain::SlotsLock busy (chain);
        run.next();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 480; ++i)
                ASSERT_EQ (run.block.getSample (ch, i), rampSample (run.blockStart() + i - 1000, ch)) << ch << " " << i;
    }
}

TEST (RackChainAudio, HostBypassPlaysTheInputAtTheChainLatencyAndRestartsTheSlotDryPaths)
{
    auto latent = registerScript (scripts::latent (300).withGain (0.5f));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (latent);
    chain.prepare (48000.0, 128, 2);
    chain.setOutputGainDb (-6.0f);

    RampRun run (chain, 2, 128);
    for (int b = 0; b < 4; ++b)
        run.next();
    for (int b = 0; b < 6; ++b)
    {
        // Already the first bypassed block must carry on from input of 300 samples ago, so the
        // chain's delay has to be fed during normal blocks too. Neither the plug-in's 0.5 nor the
        // output gain is applied.
        run.next (true);
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ (run.block.getSample (0, i), rampSample (run.blockStart() + i - 300, 0));
    }
    // Only the four normal blocks reached the plug-in; the six bypassed ones did not.
    EXPECT_EQ (latent->counts().processCalls, 4);

    // Back to normal with the slot bypassed: its dry path starts from silence.
    chain.setBypassed (0, true);
    run.next();
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ (run.block.getSample (0, i), 0.0f);
    run.next();
    run.next();
    // The slot's delay of 300 samples is longer than two blocks (256). In the third block sample
    // 127 is number 383 since the restart, so it carries the input of number 83, now with the
    // output gain again.
    EXPECT_EQ (run.block.getSample (0, 127), rampSample (run.blockStart() + 127 - 300, 0) * chain.targetGains (2).first);
}

//==============================================================================
TEST (RackChainAudio, ANonFiniteSlotOutputSilencesThePieceFromThatSlotOn)
{
    auto first = registerScript (scripts::gain().named ("First"));
    auto second = registerScript (scripts::gain().named ("Second"));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (first);
    rig.add (second);
    chain.prepare (48000.0, 64, 2);

    first->putOutNaN (1);
    auto block = steadyBlock (2, 64, 0.5f);
    juce::MidiBuffer midi;
    chain.process (block, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (block.getSample (ch, i), 0.0f);
    // The second slot still ran, but on silence: the bad piece is cleared before it is passed on,
    // so one plug-in cannot spoil the state of those after it.
    EXPECT_EQ (second->lastBlock().inputPeaks, (std::array<float, 4> {}));
    EXPECT_TRUE (rig.slot (0)->invalidAudio.load());
    EXPECT_EQ (chain.invalidAudioEvents(), 1u);
    EXPECT_TRUE (chain.slots()[0].invalidAudio);

    // Until the recovery it passes dry.
    const auto calls = first->counts().processCalls;
    // Filled again because process works in place and left the block silent; without this the dry
    // pass could not be told from silence.
    block = steadyBlock (2, 64, 0.5f);
    chain.process (block, midi);
    EXPECT_EQ (first->counts().processCalls, calls);
    EXPECT_EQ (block.getSample (1, 63), 0.5f);
    EXPECT_EQ (chain.unpreparedBlocks(), 0u); // a flagged slot is not an unprepared one
}

TEST (RackChainAudio, APluginThatThrowsWhileProcessingIsContained)
{
    // Tries exceptions that derive from std::exception and ones that do not, since a handler for
    // the first kind misses the second. The mono script takes the way through the render buffer,
    // where a throw has to be handled as well.
    struct Case
    {
        Throw kind;
        PluginScript script;
    };
    for (auto c : { Case { Throw::stdException, scripts::gain() }, Case { Throw::nonStd, scripts::gain() },
                    Case { Throw::stdException, scripts::mono() } })
    {
        auto plugin = registerScript (c.script);
        CapturingLogger log;
        ChainRig rig;
        auto& chain = *rig.chain;
        rig.add (plugin);
        chain.prepare (48000.0, 64, 2);
        plugin->throwAt (Stage::process, c.kind, 1);

        auto block = steadyBlock (2, 64, 0.5f);
        juce::MidiBuffer midi;
        EXPECT_NO_THROW (chain.process (block, midi));
        EXPECT_EQ (block.getMagnitude (0, 64), 0.0f);
        EXPECT_TRUE (rig.slot (0)->invalidAudio.load());
        EXPECT_EQ (chain.invalidAudioEvents(), 1u);

        // The lock was given back: the next piece is a locked one.
        block = steadyBlock (2, 64, 0.5f);
        // The slot is still flagged and passes dry, but the chain must be able to take its lock. A
        // lock kept by the throw would count this block as missed.
        chain.process (block, midi);
        EXPECT_EQ (chain.missedBlocks(), 0u);

        // The first failure resets the slot instead of bypassing it, so the plug-in runs again in
        // the next block.
        const auto handled = chain.recoverInvalidAudio (1000);
        ASSERT_EQ (handled.size(), 1u);
        EXPECT_FALSE (handled[0].bypassed);
        EXPECT_EQ (log.countContaining (c.script.name + " threw while it processed audio"), 1);
        block = steadyBlock (2, 64, 0.5f);
        chain.process (block, midi);
        EXPECT_EQ (block.getSample (0, 0), 0.5f) << "runs again after the reset";
    }
}

TEST (RackChainAudio, AChainThatLetsExceptionsThroughReleasesItsLockAndPieceOffset)
{
    auto plugin = registerScript (scripts::gain());
    FixedPlayHead head;
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (plugin);
    chain.setPlayHead (&head);
    chain.prepare (48000.0, 64, 2);
    chain.setLetPluginExceptionsThrough (true);

    // The plug-in throws in the second piece of a block of four.
    struct ArmingTaps : RecordingTaps
    {
        PluginControl* control = nullptr;
        void afterSlot (int index, const juce::AudioBuffer<float>& block) override
        {
            RecordingTaps::afterSlot (index, block);
            // Armed after a slot has run, so the throw hits the next process call, which is in the
            // second 64-sample piece. By then the piece offset is 64 and the lock is held, the two
            // things that have to be undone on the way out.
            control->throwAt (Stage::process, Throw::stdException, 1);
        }
    } taps;
    taps.control = &plugin.control();

    auto block = steadyBlock (2, 256, 0.5f);
    juce::MidiBuffer midi;
    EXPECT_THROW (chain.process (block, midi, &taps), std::runtime_error);
    EXPECT_EQ (taps.calls.size(), 3u); // input and slot of the first piece, input of the second
    EXPECT_FALSE (rig.slot (0)->invalidAudio.load());
    // An offset left behind by the throw would show here as 10064.
    EXPECT_EQ (*chain.instanceAt (0)->getPlayHead()->getPosition()->getTimeInSamples(), 10000);
    {
        const RackChain::SlotsTryLock lock (chain);
        EXPECT_TRUE (lock.isLocked());
    }

    // Runs without the taps, so nothing arms another throw, and the single one was used up above.
    block = steadyBlock (2, 256, 0.5f);
    chain.process (block, midi);
    EXPECT_EQ (block.getSample (0, 255), 0.5f);
    EXPECT_EQ (chain.missedBlocks(), 0u);
    chain.setPlayHead (nullptr);
}

//==============================================================================
TEST (RackChainAudio, TapsSeeTheInputAndEverySlotThatWasNotBypassed)
{
    auto half = registerScript (scripts::gain (0.5f).named ("Half"));
    auto unity = registerScript (scripts::gain().named ("Unity"));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (half);
    rig.add (unity);
    chain.insertSlot (chain.placeholderSlot (unity.description(), {}, "held", false));
    rig.add (unity);
    chain.setBypassed (1, true);
    chain.prepare (48000.0, 64, 2);

    RecordingTaps taps;
    auto block = steadyBlock (2, 64, 0.8f);
    juce::MidiBuffer midi;
    chain.process (block, midi, &taps);
    // Index -1 is the input before the first slot. Slot 1 is missing because it is bypassed, while
    // the placeholder in slot 2 is reported although it only hands on its input, which is why 0.4
    // shows up again at 2 and 3.
    const std::vector<std::pair<int, float>> expected { { -1, 0.8f }, { 0, 0.4f }, { 2, 0.4f }, { 3, 0.4f } };
    EXPECT_EQ (taps.calls, expected);
}

TEST (RackChainAudio, InputPreparationAndLayoutTest)
{
    // The arguments are input and output channels. Mono may widen to stereo, but stereo is not
    // folded down to mono.
    EXPECT_TRUE (RackChain::isLayoutSupported (1, 1));
    EXPECT_TRUE (RackChain::isLayoutSupported (1, 2));
    EXPECT_TRUE (RackChain::isLayoutSupported (2, 2));
    EXPECT_FALSE (RackChain::isLayoutSupported (2, 1));
    EXPECT_FALSE (RackChain::isLayoutSupported (0, 2));
    EXPECT_FALSE (RackChain::isLayoutSupported (2, 3));

    auto block = steadyBlock (2, 32, 0.0f);
    juce::FloatVectorOperations::fill (block.getWritePointer (0), 0.3f, 32);
    // The second argument is the number of input channels, and the result says whether a
    // non-finite sample had to be replaced. Copying mono to the second channel alone therefore
    // answers false.
    EXPECT_FALSE (RackChain::prepareInput (block, 1));
    EXPECT_EQ (block.getSample (1, 31), 0.3f); // a mono input feeds both channels

    block.setSample (0, 3, std::numeric_limits<float>::quiet_NaN());
    block.setSample (1, 4, -std::numeric_limits<float>::infinity());
    EXPECT_TRUE (RackChain::prepareInput (block, 2));
    EXPECT_EQ (block.getSample (0, 3), 0.0f);
    EXPECT_EQ (block.getSample (1, 4), 0.0f);
    EXPECT_EQ (block.getSample (1, 5), 0.3f);

    // A block without samples must pass as well, with nothing to replace.
    juce::AudioBuffer<float> none (2, 0);
    EXPECT_FALSE (RackChain::prepareInput (none, 1));
}

TEST (RackChainAudio, TheChainSanitisesItsInputAndCountsRenderedTime)
{
    ChainRig rig;
    auto& chain = *rig.chain;
    chain.prepare (44100.0, 441, 2);
    auto block = steadyBlock (2, 441, 0.25f);
    block.setSample (1, 7, std::numeric_limits<float>::infinity());
    juce::MidiBuffer midi;
    for (int b = 0; b < 100; ++b)
        chain.process (block, midi);
    EXPECT_EQ (block.getSample (1, 7), 0.0f);
    EXPECT_EQ (block.getSample (1, 8), 0.25f);
    EXPECT_NEAR (chain.renderedSeconds(), 1.0, 1e-9);
    // The infinity came from the input and was replaced before the level guard saw the signal, so
    // it does not count as bad output of the chain.
    EXPECT_EQ (chain.levelGuard().nonFiniteBlocks.load(), 0u);
}
}
