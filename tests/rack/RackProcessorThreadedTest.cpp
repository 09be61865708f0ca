#include "tests/rack/ProcessorTestSupport.h"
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
        applyCompareTrim (rig->compareTrim(), rig->chain(), rig->tools().revision, round % 3 == 0 ? -6.0 : 0.0, false,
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
}
