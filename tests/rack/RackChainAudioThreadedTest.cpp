#include "rack/BlockScan.h"
#include "tests/rack/AudioTestSupport.h"
#include "tests/support/MessageThread.h"

#include <future>
#include <thread>

// The audio path on a thread of its own, as a host runs it, against the
// message thread: offline waits, and edits, recoveries and reports while audio
// runs (these also run under ThreadSanitizer).
namespace dorvel::testing
{
namespace
{
    using namespace std::chrono_literals;

    // One block of a steady 0.5 through the chain on another thread; the
    // future answers the first sample that came out.
    std::future<float> blockOnAnotherThread (RackChain& chain)
    {
        return std::async (std::launch::async, [&chain] {
            auto block = steadyBlock (2, 64, 0.5f);
            juce::MidiBuffer midi;
            chain.process (block, midi);
            return block.getSample (0, 0);
        });
    }

    bool finishes (std::future<float>& f, int ms = 10000)
    {
        return f.wait_for (std::chrono::milliseconds (ms)) == std::future_status::ready;
    }

    struct OfflineRig
    {
        OfflineRig() : plugin (registerScript (scripts::gain (0.5f)))
        {
            rig.add (plugin);
            rig.chain->prepare (48000.0, 64, 2);
            rig.chain->setNonRealtime (true);
        }

        ScriptHandle plugin;
        ChainRig rig;
    };
}

TEST (RackChainAudioThreaded, OfflinePiecesWaitForThePreparation)
{
    OfflineRig r;
    auto& chain = *r.rig.chain;
    chain.release(); // on the message thread: every slot owes preparation now

    auto out = blockOnAnotherThread (chain);
    EXPECT_FALSE (finishes (out, 100)); // still waiting
    chain.prepare (48000.0, 64, 2);
    ASSERT_TRUE (finishes (out));
    EXPECT_EQ (out.get(), 0.25f); // the slot ran
}

TEST (RackChainAudioThreaded, AnOfflineWaitThatRunsOutIsNotRepeatedInTheSameGeneration)
{
    ScopedManualClock clock;
    OfflineRig r;
    auto& chain = *r.rig.chain;
    chain.release();

    EXPECT_EQ (chain.renderDryNotice(), "");
    auto out = blockOnAnotherThread (chain);
    EXPECT_FALSE (finishes (out, 100));
    clock.advance (2000);
    ASSERT_TRUE (finishes (out));
    EXPECT_EQ (out.get(), 0.5f); // passed dry

    // Logged once, and shown for the diagnostics.
    {
        CapturingLogger log;
        EXPECT_EQ (chain.renderDryNotice(), "the render passed 1 slot dry: not prepared in time");
        EXPECT_EQ (chain.renderDryNotice(), "the render passed 1 slot dry: not prepared in time");
        EXPECT_EQ (log.countContaining ("the render passed 1 slot dry: not prepared in time"), 1);
    }

    // The same generation: no wait at all, the clock stands still.
    auto again = blockOnAnotherThread (chain);
    ASSERT_TRUE (finishes (again));
    EXPECT_EQ (again.get(), 0.5f);
    EXPECT_EQ (chain.missedBlocks(), 0u);
}

TEST (RackChainAudioThreaded, OfflinePiecesRetryABusyLockAndRealTimeOnesDoNot)
{
    OfflineRig r;
    auto& chain = *r.rig.chain;
    std::future<float> out;
    {
        const RackChain::SlotsLock busy (chain);
        out = blockOnAnotherThread (chain);
        EXPECT_FALSE (finishes (out, 50));
    }
    ASSERT_TRUE (finishes (out));
    EXPECT_EQ (out.get(), 0.25f);
    EXPECT_EQ (chain.missedBlocks(), 0u);

    chain.setNonRealtime (false);
    {
        const RackChain::SlotsLock busy (chain);
        out = blockOnAnotherThread (chain);
        ASSERT_TRUE (finishes (out));
    }
    EXPECT_EQ (out.get(), 0.5f);
    EXPECT_EQ (chain.missedBlocks(), 1u);
}

TEST (RackChainAudioThreaded, OfflinePiecesWaitForTheRecovery)
{
    OfflineRig r;
    auto& chain = *r.rig.chain;
    EXPECT_TRUE (chain.recoverInvalidAudio (1000).empty()); // the timer runs

    r.plugin->putOutNaN (1);
    auto spoilt = blockOnAnotherThread (chain);
    ASSERT_TRUE (finishes (spoilt));
    EXPECT_EQ (spoilt.get(), 0.0f);

    auto out = blockOnAnotherThread (chain);
    EXPECT_FALSE (finishes (out, 100));
    EXPECT_EQ (chain.recoverInvalidAudio (1250).size(), 1u);
    ASSERT_TRUE (finishes (out));
    EXPECT_EQ (out.get(), 0.25f); // reset and run again, not passed dry
}

TEST (RackChainAudioThreaded, AudioRunsWhileTheChainIsEditedRecoveredAndReported)
{
    auto gain = registerScript (scripts::gain (0.5f));
    auto latent = registerScript (scripts::latent (64));
    auto later = registerScript (scripts::latent (700).named ("Later"));
    auto mono = registerScript (scripts::mono());
    CapturingLogger log;
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    rig.add (latent);
    rig.add (mono);
    chain.prepare (48000.0, 128, 2);

    std::atomic<int> nonFinite { 0 };
    juce::AudioBuffer<float> block (2, 300);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, 0.5f), 200);
    int blocks = 0;
    AudioThread audio ([&] {
        fillRamp (block, 0);
        if (++blocks % 5 == 0)
            chain.processBypassed (block);
        else
            chain.process (block, midi);
        if (blockscan::anyNonFinite (block))
            nonFinite.fetch_add (1);
    });

    for (int step = 0; step < 60; ++step)
    {
        switch (step % 10)
        {
            case 0: chain.moveSlot (0, chain.numSlots() - 1); break;
            case 1: chain.setBypassed (1, step % 20 == 1); break;
            case 2: // a new latency: a new miss-dry line is handed to the audio thread
                chain.insertSlot (rig.create (step % 20 == 2 ? later : latent), chain.uidAt (1));
                chain.latencyForHost();
                break;
            case 3: gain->putOutNaN (1); break;
            case 4: chain.recoverInvalidAudio (step * 1000); chain.logUnrenderableSlots(); break;
            case 5:
            {
                std::thread host ([&] { chain.prepare (step % 20 == 5 ? 44100.0 : 48000.0, 128, 2); });
                pumpUntil ([&] { return chain.livePointers().front()->preparedGeneration.load() == chain.currentGeneration(); });
                host.join();
                break;
            }
            case 6:
                chain.setOutputGainDb ((float) (step % 3) * -3.0f);
                chain.setPan (step % 20 == 6 ? -0.5f : 0.5f);
                chain.setRackBypassed (step % 20 == 6);
                break;
            case 7:
                chain.slotMeters().toVar (chain);
                chain.levelGuard().toVar();
                chain.levelGuard().requestRelease (step % 20 == 7, clock::epochMs());
                chain.slotMeters().reset();
                break;
            case 8: chain.insertSlot (rig.create (gain), chain.uidAt (0)); break;
            case 9: chain.slots(); break;
        }
        pumpMessages (3);
    }
    audio.stop();
    EXPECT_GT (audio.blocksRun(), 0);
    EXPECT_EQ (nonFinite.load(), 0);
    EXPECT_EQ (chain.numSlots(), 3);
}

TEST (RackChainAudioThreaded, MeterReportsAreNeverTorn)
{
    auto unity = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (unity);
    rig.add (unity);
    chain.prepare (48000.0, 64, 2);

    juce::MidiBuffer midi;
    AudioThread audio ([&] {
        auto block = steadyBlock (2, 64, 0.5f);
        chain.process (block, midi);
    });

    int reports = 0;
    for (int i = 0; i < 2000; ++i)
    {
        if (i % 50 == 0)
            chain.slotMeters().reset();
        const auto report = chain.slotMeters().toVar (chain);
        for (int s = 0; s < 2; ++s)
        {
            const auto slot = report[s];
            if (slot["rms_in_db"].isVoid())
                continue;
            ++reports;
            // The input side is one consistent copy; the output side may lag it
            // by the block in flight, never pair counts with stale sums.
            EXPECT_NEAR ((double) slot["rms_in_db"], -6.0206, 0.001);
            EXPECT_NEAR ((double) slot["peak_in_db"], -6.0206, 0.001);
            EXPECT_NEAR ((double) slot["rms_change_db"], 0.0, 3.02);
            EXPECT_GT ((double) slot["window_s"], 0.0);
        }
        if (i % 100 == 0)
            std::this_thread::sleep_for (1ms);
    }
    audio.stop();
    EXPECT_GT (reports, 0);
}
}

namespace dorvel::testing
{
// A hosted plug-in's window may ask for the position on the message thread while
// pieces run on the audio thread: it gets the host's answer (moved by the piece
// running then), never the audio thread's copy being written.
TEST (RackChainAudioThreaded, APositionAskedOffTheAudioThreadComesFromTheHost)
{
    auto gain = registerScript (scripts::gain());
    FixedPlayHead head;
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    rig.add (gain);
    chain.setPlayHead (&head);
    chain.prepare (44100.0, 512, 2);
    auto* pieceHead = chain.instanceAt (1)->getPlayHead();
    ASSERT_NE (pieceHead, nullptr);

    AudioThread audio ([&] {
        auto block = steadyBlock (2, 1000, 0.5f); // two pieces
        juce::MidiBuffer midi;
        chain.process (block, midi);
    });
    int asked = 0;
    const auto end = juce::Time::getMillisecondCounter() + 60000;
    while ((asked < 200 || audio.blocksRun() < 50) && juce::Time::getMillisecondCounter() < end)
    {
        const auto samples = *pieceHead->getPosition()->getTimeInSamples();
        EXPECT_TRUE (samples == 10000 || samples == 10512) << samples;
        ++asked;
    }
    audio.stop();
    EXPECT_GE (audio.blocksRun(), 50);
    EXPECT_EQ (gain->lastBlock().timeInSamples, 10512);
    chain.setPlayHead (nullptr);
}
}
