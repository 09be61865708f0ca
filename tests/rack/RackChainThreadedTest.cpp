/*
 * Puts the chain under real concurrency and checks who may touch an instance at a given moment.
 * AudioSide plays blocks on its own thread, counting in locked and ran how far they get, while
 * host threads call prepare and release and leave the instance work to a job on the message
 * thread. Whether that job can run is decided by how a test waits: pumpUntil and pumpMessages
 * serve the message queue, a join or waitWithoutPumping does not. A slot's preparedGeneration is
 * the switch between the sides, with 0 or an old value keeping audio out.
 */
#include "tests/rack/ChainTestSupport.h"
#include "tests/support/MessageThread.h"

#include <thread>

// The test thread is the message thread; a second thread plays the host's
// audio thread (it only tries the slots lock), and further threads play the
// host's threads that call prepare and release.
namespace dorvel::testing
{
namespace
{
    using namespace std::chrono_literals;

    // Slots without an instance are passed over, since they are never prepared and would make the
    // answer false for good. An empty chain counts as prepared.
    bool allPrepared (ChainRig& rig)
    {
        for (auto* slot : rig.chain->livePointers())
            if (slot->instance != nullptr && slot->preparedGeneration.load() != rig.chain->currentGeneration())
                return false;
        return true;
    }

    // Waits on the message thread without serving it.
    template <typename Condition>
    bool waitWithoutPumping (Condition done, int timeoutMs = 60000)
    {
        const auto start = juce::Time::getMillisecondCounter();
        while (! done())
        {
            // The unsigned difference stays right even when the millisecond counter wraps round to
            // 0 during the wait.
            if (juce::Time::getMillisecondCounter() - start > (juce::uint32) timeoutMs)
                return false;
            std::this_thread::sleep_for (1ms);
        }
        return true;
    }

    // The same width each way on a single bus, used to push a live instance past what the rack can
    // host and back.
    juce::AudioProcessor::BusesLayout square (int channels)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::discreteChannels (channels));
        layout.outputBuses.add (juce::AudioChannelSet::discreteChannels (channels));
        return layout;
    }
}

TEST (RackChainThreaded, AHostThreadsPrepareIsDoneOnTheMessageThread)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    rig.add (gain);
    rig.add (gain);
    AudioSide side (*rig.chain);
    AudioThread audio ([&] { side.block(); }, 1);
    const auto before = gain->counts().prepares;

    std::atomic<bool> returned { false };
    std::thread host ([&] {
        rig.chain->prepare (48000.0, 256, 2);
        returned = true;
    });
    // The host thread waits inside prepare for the message thread, so this thread has to serve its
    // queue; a bare join would make that wait run out.
    EXPECT_TRUE (pumpUntil ([&] { return returned.load(); }, 20000));
    host.join();
    EXPECT_TRUE (pumpUntil ([&] { return allPrepared (rig); }, 20000));
    EXPECT_EQ (gain->counts().prepares, before + 2);
    EXPECT_EQ (rig.plugin (0)->getSampleRate(), 48000.0);

    // Taken after the preparation, so that the runs waited for belong to the new settings and not
    // to the time before.
    const auto ran = side.ran.load();
    EXPECT_TRUE (waitWithoutPumping ([&] { return side.ran.load() >= ran + 4; }));
    audio.stop();
    EXPECT_EQ (rig.chain->handOffFailures(), 0u);
}

TEST (RackChainThreaded, OnlyTheJobOfTheNewestSettingsPrepares)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    rig.add (gain);
    rig.add (gain);
    AudioSide side (*rig.chain);
    AudioThread audio ([&] { side.block(); }, 1);
    const auto before = gain->counts().prepares;

    // The message thread is busy: each call waits its bounded time and goes on.
    std::thread host ([&] {
        // Neither call can be served, because the message thread is held in the join below. Both
        // leave a job behind, the first of them for settings that are already out of date.
        rig.chain->prepare (48000.0, 256, 2);
        rig.chain->prepare (96000.0, 128, 2);
    });
    // This join returns only because prepare gives up waiting after a limited time; with an
    // endless wait both threads would stand still.
    host.join();
    EXPECT_EQ (gain->counts().prepares, before);
    EXPECT_FALSE (allPrepared (rig));

    // Nothing runs at settings it was not prepared for.
    const auto ran = side.ran.load();
    std::this_thread::sleep_for (30ms);
    EXPECT_EQ (side.ran.load(), ran);

    EXPECT_TRUE (pumpUntil ([&] { return allPrepared (rig); }, 20000));
    // Gives a leftover job the chance to run before counting, as the wait above ends as soon as
    // the slots are prepared.
    pumpMessages (20);
    // Two slots prepared by one job make 2. If the job for 48000 Hz had done its work as well, the
    // count would have risen by 4.
    EXPECT_EQ (gain->counts().prepares, before + 2);
    EXPECT_EQ (rig.plugin (1)->getSampleRate(), 96000.0);
    EXPECT_EQ (rig.chain->currentSettings().blockSize, 128);
    EXPECT_TRUE (waitWithoutPumping ([&] { return side.ran.load() > ran; }));
    audio.stop();
}

TEST (RackChainThreaded, ReleaseStopsTheSlotsAtOnceAndReleasesThemLater)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    rig.add (gain);
    rig.add (gain);
    AudioSide side (*rig.chain);
    AudioThread audio ([&] { side.block(); }, 1);
    EXPECT_TRUE (waitWithoutPumping ([&] { return side.ran.load() > 0; }));

    // The release marks the slots on the calling thread, so no pumping is needed for audio to
    // stop. Releasing the instances is left to the message thread, hence the count of 0 below.
    std::thread host ([&] { rig.chain->release(); });
    host.join();
    for (auto* slot : rig.chain->livePointers())
        EXPECT_EQ (slot->preparedGeneration.load(), 0u);
    EXPECT_EQ (gain->counts().releases, 0);

    // A block may have been under way when this was read. Waiting for two further locks makes sure
    // one block began and ended after the release, so that ran no longer moves for an old reason.
    const auto locked = side.locked.load();
    EXPECT_TRUE (waitWithoutPumping ([&] { return side.locked.load() > locked + 1; })); // a whole block since
    const auto ran = side.ran.load();
    std::this_thread::sleep_for (30ms);
    EXPECT_EQ (side.ran.load(), ran);

    // Serving the queue lets the job through, and the two instances are released then.
    EXPECT_TRUE (pumpUntil ([&] { return gain->counts().releases == 2; }, 20000));
    audio.stop();
}

TEST (RackChainThreaded, ThePrepareJobWaitsForABlockStillInsideAnInstance)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    rig.add (gain);
    AudioSide side (*rig.chain);
    std::atomic<bool> hold { true }, inside { false };
    juce::WaitableEvent leave;
    side.onRun = [&] (RackChain::Slot&) {
        // The exchange makes the first run alone stop here; later blocks go straight through.
        if (hold.exchange (false))
        {
            inside = true;
            // Waits without a time limit, so the audio thread stays inside the instance until it
            // is signalled.
            leave.wait (-1);
        }
    };
    AudioThread audio ([&] { side.block(); }, 1);
    ASSERT_TRUE (waitWithoutPumping ([&] { return inside.load(); }));

    const auto before = gain->counts().prepares;
    // Starts at -1 so that a count that was never taken cannot pass for a real one.
    std::atomic<int> preparesWhileInside { -1 };
    // Has to be started before the prepare below, which holds the message thread until the block
    // has left. Signalling afterwards from this thread would never happen.
    std::thread letGo ([&] {
        std::this_thread::sleep_for (100ms);
        // Counted before the signal, while the block is certainly still inside. The 100 ms give
        // the prepare time to reach its wait.
        preparesWhileInside = gain->counts().prepares;
        leave.signal();
    });
    rig.chain->prepare (48000.0, 256, 2); // the job runs here, on the message thread
    letGo.join();
    EXPECT_EQ (preparesWhileInside.load(), before);
    EXPECT_EQ (gain->counts().prepares, before + 1);
    EXPECT_TRUE (allPrepared (rig));
    audio.stop();
}

TEST (RackChainThreaded, AChangeTakesOnlyAVst3SlotOutWhileAudioRuns)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    const auto vst3 = rig.add (gain, "VST3");
    const auto au = rig.add (gain, "AudioUnit");
    AudioSide side (*rig.chain);
    std::atomic<bool> changing { false };
    std::atomic<int> vst3Runs { 0 }, auRuns { 0 }, vst3After { 0 };
    // Set before the audio thread starts, because that thread calls it. Runs are sorted by whether
    // a change is in progress, with runs of the VST3 slot outside a change counted separately.
    side.onRun = [&] (RackChain::Slot& slot) {
        if (changing.load())
            (slot.isVst3() ? vst3Runs : auRuns).fetch_add (1);
        else if (slot.isVst3())
            vst3After.fetch_add (1);
    };
    AudioThread audio ([&] { side.block(); }, 0);

    rig.chain->changeLiveInstance (vst3, [&] {
        changing = true;
        const auto locked = side.locked.load();
        // More blocks get through during the change, so the VST3 slot is being skipped and audio
        // has not simply been blocked.
        EXPECT_TRUE (waitWithoutPumping ([&] { return side.locked.load() > locked + 5; }));
        // Cleared inside the callback, before the slot goes back into the audio path. Cleared
        // later, its first proper run could be counted as one during the change.
        changing = false;
    });
    EXPECT_EQ (vst3Runs.load(), 0);
    // Drops the runs from before the change, so that the wait below needs a new one.
    vst3After = 0;
    EXPECT_TRUE (waitWithoutPumping ([&] { return vst3After.load() > 0; })); // it runs again afterwards

    rig.chain->changeLiveInstance (au, [&] {
        changing = true;
        EXPECT_TRUE (waitWithoutPumping ([&] { return auRuns.load() > 0; })); // it keeps running
        changing = false;
    });
    audio.stop();
}

TEST (RackChainThreaded, DeliveryNeverRunsAnInstanceBesideTheAudioThread)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    const auto uid = rig.add (gain);
    AudioSide side (*rig.chain);
    AudioThread audio ([&] { side.block(); }, 0);
    EXPECT_TRUE (waitWithoutPumping ([&] { return side.ran.load() > 0; }));

    // A host that plays: nothing is delivered.
    EXPECT_FALSE (rig.chain->deliverParameterChanges (uid, 250));
    audio.stop();

    // Blocks that run while the delivery happens (their time not noted) never
    // meet it inside the instance.
    AudioSide unstamped (*rig.chain);
    // Switched off before the thread starts. With block times noted, the deliveries below could be
    // turned away as they were above, and nothing would be tested.
    unstamped.stampBlocks = false;
    AudioThread again ([&] { unstamped.block(); }, 0);
    EXPECT_TRUE (waitWithoutPumping ([&] { return unstamped.ran.load() > 0; }));
    int delivered = 0;
    for (int i = 0; i < 50; ++i)
        delivered += rig.chain->deliverParameterChanges (uid, 0) ? 1 : 0;
    again.stop();
    // Not one of the 50 was refused, although blocks kept coming the whole time.
    EXPECT_EQ (delivered, 50);
    // A delivery must leave the slot in the audio path; left at 0 it would go on passing dry.
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), rig.chain->currentGeneration());
}

TEST (RackChainThreaded, EditsWhileAudioRunsAndOthersRead)
{
    auto gain = registerScript (scripts::gain());
    auto latent = registerScript (scripts::latent (64));
    auto shifty = registerScript (scripts::gain().named ("Shifty"));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    rig.add (latent, "AudioUnit");
    auto shiftyUid = rig.add (shifty);

    AudioSide side (chain);
    AudioThread audio ([&] { side.block(); }, 0);

    std::atomic<bool> reading { true };
    std::atomic<int> reads { 0 }, bad { 0 };
    std::thread reader ([&] {
        while (reading.load())
        {
            // These calls are separate snapshots and edits may fall between them, so their sizes
            // are not compared with each other. What must hold is checked inside one snapshot:
            // index i at position i, and a uid that is not 0.
            const auto infos = chain.slots();
            const auto uids = chain.uids();
            if (infos.size() > 16 || uids.size() > 16 || chain.numSlots() > 16)
                bad.fetch_add (1);
            for (size_t i = 0; i < infos.size(); ++i)
                if (infos[i].index != (int) i || infos[i].uid == 0)
                    bad.fetch_add (1);
            // The uid may have left the chain since it was read, so the check is on the upper
            // limit alone.
            if (! uids.empty() && chain.indexOf (uids.front()) > 15)
                bad.fetch_add (1);
            // The answers change under way and cannot be checked; the calls are there to run
            // beside the edits.
            juce::ignoreUnused (chain.currentSettings(), chain.latencyForHost(), chain.uidAt (0));
            reads.fetch_add (1);
            std::this_thread::yield();
        }
    });

    for (int step = 0; step < 120; ++step)
    {
        // 120 steps go through the 12 edits ten times. Tests against step % 24 split these into
        // alternating rounds: case 3 switches bypass on at step 3 and off at step 15.
        switch (step % 12)
        {
            case 0:
                if (chain.numSlots() < RackChain::maxSlots)
                    rig.add (step % 24 == 0 ? gain : latent, step % 24 == 0 ? "VST3" : "AudioUnit");
                break;
            case 1: chain.insertSlot (rig.create (gain), chain.uidAt (0)); break;
            case 2: chain.moveSlot (0, chain.numSlots() - 1); break;
            case 3: chain.setBypassed (0, step % 24 == 3); break;
            case 4: chain.setPresetName (1, "Preset " + juce::String (step)); break;
            case 5:
            {
                // Inserting at the front reverses the present order. The null slot beside a uid
                // means that the existing one is kept.
                std::vector<RackChain::NextSlot> order;
                for (auto uid : chain.uids())
                    order.insert (order.begin(), RackChain::NextSlot { uid, nullptr });
                chain.rearrange (std::move (order));
                break;
            }
            case 6:
                chain.changeLiveInstance (shiftyUid, [&] {
                    // 40 channels, at step 6, are more than the rack hosts and turn the slot dry;
                    // 2 channels, at step 18, make it usable again.
                    if (auto* p = ScriptedPlugin::from (chain.instanceAt (chain.indexOf (shiftyUid))))
                        p->forceBusesLayout (square (step % 24 == 6 ? 40 : 2));
                });
                break;
            case 7:
            {
                std::thread host ([&] { chain.prepare (step % 24 == 7 ? 48000.0 : 44100.0, 64, 2); });
                // The result is not checked: after a change to 40 channels that slot stays behind
                // the generation, and the wait runs its full 200 ms.
                pumpUntil ([&] { return allPrepared (rig); }, 200);
                host.join();
                break;
            }
            case 8:
            {
                // Joined without serving the queue, so the release's job can still be waiting when
                // the newer prepare arrives on this thread.
                std::thread host ([&] { chain.release(); });
                host.join();
                chain.prepare (44100.0, 64, 2);
                break;
            }
            case 9:
                // Keeps at least six slots, so that the other edits still have something to work
                // on.
                if (chain.numSlots() > 6)
                    chain.unloadPlugin (chain.numSlots() - 1);
                break;
            case 10: chain.deliverParameterChanges (chain.uidAt (0), 0); break;
            case 11:
                if (step % 36 == 11)
                {
                    std::vector<std::unique_ptr<RackChain::Slot>> next;
                    next.push_back (rig.create (gain));
                    next.push_back (rig.create (shifty));
                    // Read before the slots are moved away. Case 6 goes on to change this new
                    // instance, as the old one leaves with the rest of the chain.
                    shiftyUid = next.back()->uid;
                    chain.replaceAll (std::move (next));
                    break;
                }
                chain.updateTailSeconds();
                break;
        }
        // Lets jobs left by the host threads run in between the edits and not all at the end.
        pumpMessages (1);
    }
    pumpMessages (50);

    reading = false;
    // The reader uses the chain and the counters of this function, so it must have ended before
    // they go; the counts are final from here on.
    reader.join();
    audio.stop();
    EXPECT_EQ (bad.load(), 0);
    EXPECT_GT (reads.load(), 0);
    EXPECT_GT (side.locked.load(), 0);
    EXPECT_GT (side.ran.load(), 0);
}

TEST (RackChainThreaded, AJobThatArrivesAfterTheChainIsGoneDoesNothing)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    rig.add (gain);
    const auto before = gain->counts().prepares;

    // Nobody serves the queue while this waits, so the call returns with its job still pending.
    std::thread host ([&] { rig.chain->prepare (48000.0, 256, 2); }); // waits its bounded time
    host.join();
    rig.chain.reset();
    // The job is delivered now, with no chain left to work on. It has to notice that without
    // reaching into the destroyed object.
    pumpMessages (50);
    EXPECT_EQ (gain->counts().prepares, before);
    // The instance went with its chain, exactly once.
    EXPECT_EQ (gain->counts().destroyed, 1);
}
}
