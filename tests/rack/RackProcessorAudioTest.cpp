/*
 * Drives a whole rack through the calls a host makes, such as layout, preparation, normal and
 * bypassed blocks, the offline switch and reset, and checks what comes out and what was measured
 * on the way. Requests for the comparison trim and duck are made from the test and take effect in
 * the blocks that follow, so most tests prepare first, then request, then play. The peak hooks
 * forget their value once read. Tests therefore read and discard a peak where earlier blocks would
 * spoil the next measurement.
 */
#include "dispatch/SessionHub.h"
#include "tests/rack/ProcessorTestSupport.h"
#include "window/RackEditor.h"

namespace dorvel::testing
{
namespace
{
    // One bus each way. A disabled set still adds its bus, so the table below can also ask about a
    // rack without input or output.
    juce::AudioProcessor::BusesLayout layout (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    }

    // Reports the same place on every call. Its tempo of 96 and its position of 48000 samples are
    // looked for again in the captured clip of the bypass test.
    class PlayingHead : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setIsPlaying (true);
            info.setBpm (96.0);
            info.setTimeInSamples (48000);
            return info;
        }
    };
}

TEST (RackProcessorAudio, LayoutTable)
{
    ProcessorRig rig;
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool ok;
    };
    // The output may be wider than the input but not narrower: mono to stereo is fine, stereo to
    // mono is not. Both sides must be present, and surround is refused even when they match.
    const Case cases[] {
        { Set::mono(), Set::mono(), true },        { Set::mono(), Set::stereo(), true },
        { Set::stereo(), Set::stereo(), true },    { Set::stereo(), Set::mono(), false },
        { Set::disabled(), Set::stereo(), false }, { Set::stereo(), Set::disabled(), false },
        { Set::create5point1(), Set::create5point1(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (rig->isBusesLayoutSupported (layout (c.in, c.out)), c.ok) << c.in.getDescription() << " to " << c.out.getDescription();
}

TEST (RackProcessorAudio, MonoInputIsSpreadBeforeAnythingMeasuresIt)
{
    ProcessorRig rig;
    ASSERT_TRUE (rig->setBusesLayout (layout (juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo())));
    rig->prepareToPlay (48000.0, 64);

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    // Peaks go by magnitude, so -0.5 must read as about -6.02 dB. If the left-over 0.9 counted,
    // the reading would be about -0.92 dB, and the NaN must not disturb it either.
    block.setSample (0, 10, -0.5f);
    block.setSample (1, 20, 0.9f); // not an input: the host's left-over in the second channel
    block.setSample (0, 30, std::numeric_limits<float>::quiet_NaN());
    juce::MidiBuffer midi;
    rig->processBlock (block, midi);

    const auto hooks = rig->uiHooks();
    EXPECT_NEAR (hooks.inputPeakDb(), 20.0f * std::log10 (0.5f), 1.0e-4f);
    // The analysis heard the spread block: the mono input on both channels.
    const auto& engine = rig->analysisEngine();
    EXPECT_EQ (engine.channels(), 2);
    EXPECT_EQ (engine.input().levels.samplesSinceRestart (engine.currentGeneration()), 64);
    std::vector<float> mono;
    engine.copyRecentInputMono (mono, 1);
    // The block is the newest 64 samples, hence the offset from the end. Averaging the channels
    // gives -0.5 only if both carry it; with a silent second channel it would be -0.25. In the
    // same way, the left-over at sample 20 would show as 0.45.
    EXPECT_EQ (mono[mono.size() - 64 + 10], -0.5f);
    EXPECT_EQ (mono[mono.size() - 64 + 20], 0.0f);
}

TEST (RackProcessorAudio, PeaksAreReportedOnceAndFloored)
{
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 64);
    const auto hooks = rig->uiHooks();

    rig.play (64, 0.0f);
    EXPECT_EQ (hooks.inputPeakDb(), -120.0f); // silence leaves the peaks unchanged
    EXPECT_EQ (hooks.outputPeakDb(), -120.0f);

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    // Only the second channel has a signal, and it is negative, so the peak must cover both
    // channels and use magnitudes.
    block.setSample (1, 5, -0.9f);
    juce::MidiBuffer midi;
    rig->processBlock (block, midi);
    EXPECT_NEAR (hooks.inputPeakDb(), 20.0f * std::log10 (0.9f), 1.0e-4f);
    EXPECT_EQ (hooks.inputPeakDb(), -120.0f); // read once
    EXPECT_NEAR (hooks.outputPeakDb(), 20.0f * std::log10 (0.9f), 1.0e-4f);

    rig.play (64, 1.0f);
    EXPECT_NEAR (hooks.inputPeakDb(), 0.0f, 1.0e-6f);
    rig.play (64, 1.0e-7f);
    EXPECT_EQ (hooks.inputPeakDb(), -120.0f); // -140 is floored
}

// The chain hands on the peak it measured on its way out; a comparison stage
// that changes the block after it must not leave that peak standing.
TEST (RackProcessorAudio, TheOutputPeakIsTakenAfterTheComparisonStages)
{
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 512);
    const auto hooks = rig->uiHooks();
    rig.play (512, 0.5f);
    EXPECT_NEAR (hooks.outputPeakDb(), 20.0f * std::log10 (0.5f), 1.0e-4f);

    applyCompareTrim (rig->compareTrim(), rig->chain(), rig->tools().revision(), -12.0, false, std::nullopt);
    for (int b = 0; b < 3; ++b) // past the 20 ms ramp
        rig.play (512, 0.5f);
    // Thrown away: it still holds the louder samples from before and during the ramp. The three
    // blocks are 1536 samples, more than the 960 of the ramp.
    hooks.outputPeakDb();
    rig.play (512, 0.5f);
    // The trim lies between the two meters: the output falls from about -6.02 to -18.02 dB while
    // the input keeps its reading.
    EXPECT_NEAR (hooks.outputPeakDb(), 20.0f * std::log10 (0.5f) - 12.0f, 1.0e-3f);
    EXPECT_NEAR (hooks.inputPeakDb(), 20.0f * std::log10 (0.5f), 1.0e-4f);

    applyCompareTrim (rig->compareTrim(), rig->chain(), rig->tools().revision(), 0.0, false, std::nullopt);
    applyCompareDuck (rig->compareDuck(), true);
    for (int b = 0; b < 3; ++b)
        rig.play (512, 0.5f);
    hooks.outputPeakDb();
    rig.play (512, 0.5f);
    EXPECT_EQ (hooks.outputPeakDb(), -120.0f); // ducked to silence
}

TEST (RackProcessorAudio, TrimAndDuckRampAtTheirLengthsInRealTimeOnly)
{
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 2048);
    // At 48000 samples a second, 20 ms are 960 samples for the trim and 8 ms are 384 for the duck.
    EXPECT_EQ (rig->compareTrim().rampLength.load(), 960);
    EXPECT_EQ (rig->compareDuck().rampLength.load(), 384);

    applyCompareTrim (rig->compareTrim(), rig->chain(), rig->tools().revision(), -12.0, false, std::nullopt);
    const float quarter = std::pow (10.0f, -12.0f / 20.0f);
    auto out = rig.play (2048, 1.0f);
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 1.0f);
    // Halfway through, the gain is the mean of 1 and 0.2512, about 0.6256. The ramp is therefore
    // straight in gain and not in decibels, where the middle would be -6 dB, about 0.5012.
    EXPECT_NEAR (out.getSample (1, 480), 1.0f + (quarter - 1.0f) * 0.5f, 1.0e-4f);
    EXPECT_NEAR (out.getSample (0, 960), quarter, 1.0e-6f);
    EXPECT_NEAR (out.getSample (0, 2047), quarter, 1.0e-6f);

    // Offline: parked at unity, the request kept; back in real time it ramps in again.
    rig->setNonRealtime (true);
    out = rig.play (256, 1.0f);
    EXPECT_FLOAT_EQ (out.getSample (0, 100), 1.0f);
    EXPECT_FLOAT_EQ (rig->compareTrim().gainDb.load(), -12.0f);
    rig->setNonRealtime (false);
    out = rig.play (2048, 1.0f);
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 1.0f);
    EXPECT_NEAR (out.getSample (0, 1000), quarter, 1.0e-6f);

    applyCompareTrim (rig->compareTrim(), rig->chain(), rig->tools().revision(), 0.0, false, std::nullopt);
    applyCompareDuck (rig->compareDuck(), true);
    out = rig.play (2048, 1.0f);
    EXPECT_NEAR (out.getSample (0, 384), 0.0f, 1.0e-6f); // the duck reaches silence after 8 ms
    out = rig.play (256, 1.0f);
    // hasBeenCleared() tells whether the buffer is marked as cleared and does not look at the
    // samples. Once the ramp is over, the block has to be cleared outright; zeros alone would not
    // pass.
    EXPECT_TRUE (out.hasBeenCleared());
}

TEST (RackProcessorAudio, HostBypassKeepsTheStagesAndFeedsCaptureAndAnalysis)
{
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);
    PlayingHead head;
    rig->setPlayHead (&head);
    applyCompareTrim (rig->compareTrim(), rig->chain(), rig->tools().revision(), -6.0, false, std::nullopt);
    applyCompareDuck (rig->compareDuck(), true);

    auto block = steadyBlock (2, 256, 1.0f);
    juce::MidiBuffer midi;
    rig->processBlockBypassed (block, midi);
    EXPECT_FLOAT_EQ (block.getSample (0, 200), 1.0f); // no trim, no duck, no latency
    // Bypass sets both stages to unity with no ramp left, although a trim and a duck are still
    // requested.
    EXPECT_EQ (rig->compareTrim().rampLeft(), 0);
    EXPECT_FLOAT_EQ (rig->compareTrim().currentGain(), 1.0f);
    EXPECT_FLOAT_EQ (rig->compareDuck().currentGain(), 1.0f);
    Clip clip;
    // A whole second is asked for, and the clip holds just the 256 samples that exist.
    ASSERT_TRUE (rig->capture().take (1.0, clip));
    EXPECT_EQ (clip.audio.getNumSamples(), 256);
    EXPECT_EQ (clip.bpm, 96.0);
    ASSERT_EQ (clip.segments.size(), 1u);
    EXPECT_EQ (clip.segments[0].hostSample, 48000);
    const auto& engine = rig->analysisEngine();
    EXPECT_EQ (engine.input().levels.samplesSinceRestart (engine.currentGeneration()), 256);
    EXPECT_EQ (engine.output().levels.samplesSinceRestart (engine.currentGeneration()), 256);
    // The head was declared after the rig and so is destroyed before it. Without this the
    // processor would be left with a pointer to a dead object.
    rig->setPlayHead (nullptr);
}

TEST (RackProcessorAudio, AStoppedTransportRecordsNothing)
{
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);
    StoppedPlayHead stopped;
    rig->setPlayHead (&stopped);
    rig.play();
    EXPECT_EQ (rig->capture().storedSeconds(), 0.0);
    rig->setPlayHead (nullptr);
    rig.play(); // no play head: playing
    // Only the second block counts, 256 samples or about 5.3 ms. A total of twice that would mean
    // the stopped block had been recorded as well.
    EXPECT_DOUBLE_EQ (rig->capture().storedSeconds(), 256.0 / 48000.0);
}

TEST (RackProcessorAudio, BlocksWithoutSamplesPassHarmlessly)
{
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);
    applyCompareTrim (rig->compareTrim(), rig->chain(), rig->tools().revision(), -6.0, false, std::nullopt);
    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer midi;
    rig->processBlock (empty, midi);
    rig->processBlockBypassed (empty, midi);
    EXPECT_EQ (rig->compareTrim().rampLeft(), 0);
    // After both calls the target is still unity and no ramp is under way, although -6 dB was
    // requested.
    EXPECT_FLOAT_EQ (rig->compareTrim().targetGain(), 1.0f);
}

TEST (RackProcessorAudio, OfflineSwitchAsksTheLevelGuardToLetGoAtOnce)
{
    ProcessorRig rig;
    auto& guard = rig->chain().levelGuard();
    rig->setNonRealtime (true);
    EXPECT_TRUE (guard.releaseAtOnce.load());
    EXPECT_TRUE (guard.releaseRequested.load());
    EXPECT_TRUE (rig->chain().isNonRealtime());
    EXPECT_TRUE (rig->isNonRealtime());

    // No block is played here that could take the request, so the flag is lowered by hand. If it
    // were raised again below, that would come from the calls that follow.
    guard.releaseRequested = false;
    rig->setNonRealtime (true); // no switch: nothing asked
    EXPECT_FALSE (guard.releaseRequested.load());
    rig->setNonRealtime (false);
    EXPECT_FALSE (guard.releaseRequested.load());
}

TEST (RackProcessorAudio, PreparationOffTheMessageThreadLeavesTheLatencyToTheTimer)
{
    auto latent = registerScript (scripts::latent (128));
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);
    rig.add (latent);
    // Joined at once, so the two threads never use the rack at the same time; only the thread that
    // does the preparation differs. The latency stays at 0 until one timer tick on the message
    // thread reports the 128 samples.
    std::thread ([&] { rig->prepareToPlay (44100.0, 256); }).join();
    EXPECT_EQ (rig->getLatencySamples(), 0);
    rig.ticks (1);
    EXPECT_EQ (rig->getLatencySamples(), 128);
    rig->prepareToPlay (48000.0, 256); // on the message thread: at once
    EXPECT_EQ (rig->getLatencySamples(), 128);
}

TEST (RackProcessorAudio, ResetRestartsTheDryPaths)
{
    ProcessorRig rig;
    rig.play (64); // the block takes the restart that the preparation asked for
    // Fatal on purpose: with a restart already pending, the check after reset() would pass without
    // reset() doing anything.
    ASSERT_FALSE (rig->chain().dryPathsRestartPending());
    rig->reset();
    EXPECT_TRUE (rig->chain().dryPathsRestartPending());
}
}
