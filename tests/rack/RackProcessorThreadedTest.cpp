#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/rack/ProcessorTestSupport.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/MessageThread.h"
#include "window/RackEditor.h"

#include <thread>

// The test thread is the message thread; a second thread plays the host's audio
// thread and a third the host thread that prepares, switches offline, reports
// the track and saves and loads the project.
namespace dorvel::testing
{
TEST (RackProcessorThreaded, AudioRunsWhileTheMessageThreadAndTheHostWork)
{
    auto gain = registerScript (scripts::gain());
    auto latent = registerScript (scripts::latent (32));
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);

    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    std::atomic<int> bypassedBlocks { 0 };
    AudioThread audio ([&] {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.25f, 256);
        if (bypassedBlocks.fetch_add (1) % 7 == 0)
            rig->processBlockBypassed (block, midi);
        else
            rig->processBlock (block, midi);
    }, 1);

    std::atomic<bool> hostDone { false };
    std::thread host ([&] {
        for (int i = 0; i < 6; ++i)
        {
            rig->setNonRealtime (i % 2 == 1);
            rig->prepareToPlay (i % 2 == 0 ? 44100.0 : 48000.0, 256);
            rig->updateTrackProperties ({ "Track " + juce::String (i), juce::Colours::blue });
            // The host's save copies what is published; its load is applied on the message thread.
            juce::MemoryBlock saved;
            rig->getStateInformation (saved);
            if (i == 3 && saved.getSize() > 0)
                rig->setStateInformation (saved.getData(), (int) saved.getSize());
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        rig->setNonRealtime (false);
        hostDone = true;
    });

    const auto hooks = rig->uiHooks();
    for (int round = 0; ! hostDone || round < 20; ++round)
    {
        if (round % 4 == 0)
            rig.add (round % 8 == 0 ? gain : latent);
        else if (round % 4 == 2 && rig->chain().numSlots() > 0)
            rig->chain().unloadPlugin (0);
        applyCompareTrim (rig->compareTrim(), rig->chain(), rig->tools().revision(), round % 3 == 0 ? -6.0 : 0.0, false,
                          std::nullopt);
        applyCompareDuck (rig->compareDuck(), round % 5 == 0);
        hooks.inputPeakDb();
        hooks.outputPeakDb();
        rig.ticks (1);
        pumpMessages (5);
    }
    host.join();
    audio.stop();
    EXPECT_GT (audio.blocksRun(), 0);
    EXPECT_TRUE (rig->trackNameProvider().startsWith ("Track "));
}

// The live analysis around a real latent plug-in: the output side's frames line up
// with the input's through the latency the rack reports.
TEST (RackProcessorThreaded, TheLiveAnalysisLinesUpTheOutputWithTheInputThroughAFixturesLatency)
{
    ProcessorRig rig;
    auto& chain = rig->chain();
    juce::String error;
    ASSERT_TRUE (chain.insertSlot (chain.createSlot (fixtureDescription (fixtures::latencyBundle), error))) << error;
    rig->prepareToPlay (48000.0, 512);

    // Noise whose level moves every 1000 samples: any misalignment would show.
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    juce::Random random (17);
    std::atomic<int> blocks { 0 };
    AudioThread audio ([&] {
        for (int i = 0; i < 512; ++i)
        {
            const auto gain = 0.02f + 0.3f * (float) (((blocks.load() * 512 + i) / 1000) % 7) / 7.0f;
            const auto v = gain * (random.nextFloat() * 2.0f - 1.0f);
            block.setSample (0, i, v);
            block.setSample (1, i, v);
        }
        rig->processBlock (block, midi);
        blocks.fetch_add (1);
    });
    // The message loop is not run meanwhile: the processor's timer would put the
    // analysis to sleep, as nobody is looking.
    for (int waited = 0; blocks.load() < 200 && waited < 20000; waited += 5)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_GE (blocks.load(), 200);
    audio.stop();

    const auto snapshot = juce::JSON::parse (juce::JSON::toString (rig->analysisEngine().snapshot(), true));
    EXPECT_EQ ((int) snapshot["latency_samples"], fixtures::defaultLatencySamples);
    const auto change = snapshot["change"]["level_change_db"];
    EXPECT_GE ((int) change["frames"], 5);
    EXPECT_NEAR ((double) change["median"], 0.0, 1.0e-6);
    EXPECT_NEAR ((double) change["p95"], 0.0, 1.0e-6);
}
}
