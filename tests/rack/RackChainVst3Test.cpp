/*
 * Loads real plug-in bundles into a rack chain and checks what the chain then reports and plays:
 * slot order, latency, parameter values, load events and samples. A test turns a bundle into a
 * description, has createSlot load it, hands the slot over with insertSlot, and calls prepare
 * before it checks the sound. Slots are addressed by index or by uid, and the two part ways once
 * slots are moved or replaced. The last test keeps an audio thread running while the main thread
 * edits the chain and short-lived host threads prepare and release it.
 */
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/fixtures/sdkmono/SdkMonoInfo.h"
#include "tests/rack/AudioTestSupport.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/MessageThread.h"

#include <thread>

// The chain with real VST3 bundles, loaded through the framework's VST3 format.
namespace dorvel::testing
{
namespace
{
    namespace fx = dorvel::fixtures;

    // Walks the parameters in order and gives back the first whose name matches exactly, or null.
    // The pointer belongs to the instance, so it must not be used after the slot is unloaded or
    // replaced.
    juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& instance, const juce::String& name)
    {
        for (auto* p : instance.getParameters())
            if (p->getName (128) == name)
                return p;
        return nullptr;
    }
}

TEST (RackChainVst3, AChainOfFixturesIsCreatedEditedPreparedAndReleased)
{
    const auto gainPlugin = fixtureDescription (fx::gainBundle);
    const auto latencyPlugin = fixtureDescription (fx::latencyBundle);
    ChainRig rig;
    auto& chain = *rig.chain;
    RecordingLoadRecorder pedal;
    chain.setLoadRecorder (&pedal);

    juce::String error;
    auto gain = chain.createSlot (gainPlugin, error);
    ASSERT_NE (gain, nullptr) << error;
    EXPECT_EQ (gain->channels, (SlotChannels { 2, 2, 2, 2 }));
    EXPECT_TRUE (chain.insertSlot (std::move (gain)));
    auto latency = chain.createSlot (latencyPlugin, error);
    ASSERT_NE (latency, nullptr) << error;
    EXPECT_TRUE (chain.insertSlot (std::move (latency)));
    EXPECT_EQ (chain.uids(), (std::vector<juce::uint64> { 1, 2 }));
    EXPECT_EQ (pedal.events, (juce::StringArray { "loading " + juce::String (fx::gainName), "loaded token1",
                                                  "setup token1", "loading " + juce::String (fx::latencyName),
                                                  "loaded token2", "setup token2" }));
    // The latency is already reported before the first prepare.
    EXPECT_EQ (chain.latencyForHost(), fx::defaultLatencySamples);

    chain.prepare (48000.0, 256, 2);
    // A slot counts as prepared when its generation equals the chain's current one. release() sets
    // it to 0, which the check further down relies on.
    for (auto* slot : chain.livePointers())
    {
        EXPECT_EQ (slot->preparedGeneration.load(), chain.currentGeneration());
        EXPECT_EQ (slot->instance->getSampleRate(), 48000.0);
    }

    // Run audio through both, as the audio thread would.
    AudioSide side (chain, 2, 256);
    side.stampBlocks = false;
    side.block();
    // One block through two slots counts 2, so the counter goes up per slot and not per block.
    EXPECT_EQ (side.ran.load(), 2);

    // A state load on a live VST3 slot, and its layout followed.
    juce::MemoryBlock state;
    {
        const RackChain::SlotUse use (chain);
        auto* instance = chain.instanceAt (0);
        auto* level = parameterNamed (*instance, "Gain");
        ASSERT_NE (level, nullptr);
        level->setValueNotifyingHost (0.25f);
        instance->getStateInformation (state);
        // Moves the value away from the saved 0.25. Without this the final check would pass even
        // if the state load did nothing.
        level->setValueNotifyingHost (0.75f);
        // An empty text means the change went through. The state load runs inside the callback, so
        // the chain knows about it while the slot is live.
        EXPECT_EQ (chain.changeLiveInstance (chain.uidAt (0), [&] {
            instance->setStateInformation (state.getData(), (int) state.getSize());
        }),
                   "");
        EXPECT_NEAR (level->getValue(), 0.25f, 1e-4f);
    }
    EXPECT_EQ (chain.slots()[0].status, "");

    // A parameter set while the host is stopped reaches the plug-in through one short block.
    {
        const RackChain::SlotUse use (chain);
        auto* delay = parameterNamed (*chain.instanceAt (1), "Latency");
        ASSERT_NE (delay, nullptr);
        // Parameter values are normalised to 0..1, so 128 samples are asked for as a fraction of
        // the largest latency.
        delay->setValueNotifyingHost (128.0f / (float) fx::maxLatencySamples);
    }
    EXPECT_TRUE (chain.deliverParameterChanges (chain.uidAt (1), 250));
    // The new latency need not be visible as soon as the delivery returns, so messages are pumped
    // until it arrives or the wait runs out.
    EXPECT_TRUE (pumpUntil ([&] { return chain.latencyForHost() == 128; }, 10000));

    // A new slot from a saved state, in place of the first.
    auto restored = chain.createSlot (gainPlugin, state, {}, error);
    ASSERT_NE (restored, nullptr) << error;
    // The second argument is the uid to replace, not an index. The new slot takes over the
    // position of uid 1 but gets the fresh uid 3.
    EXPECT_TRUE (chain.insertSlot (std::move (restored), 1));
    EXPECT_EQ (chain.uids(), (std::vector<juce::uint64> { 3, 2 }));
    EXPECT_NEAR (parameterNamed (*chain.instanceAt (0), "Gain")->getValue(), 0.25f, 1e-4f);
    EXPECT_TRUE (chain.moveSlot (0, 1));
    // After the move the order is uid 2, then uid 3, so index 0 is now the latency plug-in. Its
    // 128 samples stay in the reported total although it is bypassed, so bypassing does not shift
    // the timing for the host.
    chain.setBypassed (0, true);
    EXPECT_EQ (chain.latencyForHost(), 128);

    chain.release();
    for (auto* slot : chain.livePointers())
        EXPECT_EQ (slot->preparedGeneration.load(), 0u);
    side.block();
    EXPECT_EQ (side.ran.load(), 2); // nothing ran after the release

    chain.prepare (44100.0, 512, 2);
    chain.unloadPlugin (0);
    EXPECT_EQ (chain.numSlots(), 1);
    // Index 0 was the latency plug-in, so only the gain plug-in is left and nothing adds delay any
    // more.
    EXPECT_EQ (chain.latencyForHost(), 0);
}

TEST (RackChainVst3, FixturesProcessAudioInTimeWithTheOutputGain)
{
    const auto gainPlugin = fixtureDescription (fx::gainBundle);
    const auto latencyPlugin = fixtureDescription (fx::latencyBundle);
    ChainRig rig;
    auto& chain = *rig.chain;
    juce::String error;
    // The latency plug-in sits between two gain plug-ins, at index 1, which is the index bypassed
    // below.
    for (auto* d : { &gainPlugin, &latencyPlugin, &gainPlugin })
        ASSERT_TRUE (chain.insertSlot (chain.createSlot (*d, error))) << error;
    chain.prepare (48000.0, 256, 2);
    chain.setOutputGainDb (-6.0f);
    ASSERT_EQ (chain.latencyForHost(), fx::defaultLatencySamples);

    // The impulse comes out after the latency plug-in's delay, at the rack's output gain,
    // whether the latency plug-in runs or is bypassed.
    for (auto bypassed : { false, true })
    {
        chain.setBypassed (1, bypassed);
        chain.prepare (48000.0, 256, 2); // start from silence
        const auto found = impulseThrough (chain, 2, 256, 3, 0.5f);
        // The expected level comes from the chain's own target gains for left and right. The
        // comparison also needs both gain plug-ins to pass the signal unchanged at their default
        // setting.
        const auto gains = chain.targetGains (2);
        EXPECT_EQ (found[0].at, fx::defaultLatencySamples) << bypassed;
        EXPECT_EQ (found[1].at, fx::defaultLatencySamples) << bypassed;
        EXPECT_NEAR (found[0].value, 0.5f * gains.first, 1e-6f) << bypassed;
        EXPECT_NEAR (found[1].value, 0.5f * gains.second, 1e-6f) << bypassed;
    }
    EXPECT_EQ (chain.missedBlocks(), 0u);
    EXPECT_EQ (chain.unpreparedBlocks(), 0u);
}

// Plug-ins with one main input (built on the SDK alone, refusing stereo) in a
// stereo chain hear the mid: a tone on one side only is not lost, and a tone in
// opposite phase on the two sides cancels as it does in a mono mix.
TEST (RackChainVst3, APluginWithOneMainInputHearsTheMidOfAStereoChain)
{
    struct Side
    {
        float left, right;
    };
    for (auto* bundle : { dorvel::sdkfixtures::monoEqBundle, dorvel::sdkfixtures::monoToStereoEqBundle })
    {
        ChainRig rig;
        auto& chain = *rig.chain;
        juce::String error;
        auto slot = chain.createSlot (fixtureDescription (bundle), error);
        ASSERT_NE (slot, nullptr) << error;
        const juce::int32 outputs = bundle == dorvel::sdkfixtures::monoEqBundle ? 1 : 2;
        EXPECT_EQ (slot->channels, (SlotChannels { 1, outputs, 1, outputs })) << bundle;
        ASSERT_TRUE (chain.insertSlot (std::move (slot)));
        chain.prepare (48000.0, 256, 2);

        // The mids of these four cases are 0.25, 0.25, 0 and 0.2. The first two must sound the
        // same, whichever side carries the tone.
        for (const auto side : { Side { 0.0f, 0.5f }, Side { 0.5f, 0.0f }, Side { 0.4f, -0.4f }, Side { 0.3f, 0.1f } })
        {
            const auto mid = (side.left + side.right) / 2.0f;
            for (int b = 0; b < 4; ++b)
            {
                juce::AudioBuffer<float> block (2, 256);
                for (int i = 0; i < 256; ++i)
                {
                    // The phase runs on across the four blocks. A period is 48 samples and a block
                    // is 256, so restarting at each block would put a jump at every block edge.
                    const auto tone = std::sin (2.0f * juce::MathConstants<float>::pi * 1000.0f * (float) (b * 256 + i) / 48000.0f);
                    block.setSample (0, i, side.left * tone);
                    block.setSample (1, i, side.right * tone);
                }
                // process() overwrites its buffer, so the input is copied first to work out the
                // expected mid.
                juce::AudioBuffer<float> expected (block);
                juce::MidiBuffer midi;
                chain.process (block, midi);
                // Both channels must carry the mid, also when the plug-in has a single output. The
                // step of 17 checks 16 samples a block at differing phases of the 48-sample
                // period.
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 256; i += 17)
                    {
                        const auto tone = (expected.getSample (0, i) + expected.getSample (1, i)) / 2.0f;
                        ASSERT_NEAR (block.getSample (ch, i), tone, 1.0e-5f)
                            << bundle << " mid " << mid << " channel " << ch << " sample " << b * 256 + i;
                    }
            }
        }
    }
}

TEST (RackChainVst3, APluginThatThrowsWhileItLoadsLeavesNothing)
{
    const ScopedEnv how (fx::crashHowVariable, "throw");
    juce::PluginDescription crash;
    {
        // The description is read with the crash disarmed. The inner scope ends before the cases
        // run, so the throw is in force again when createSlot loads the plug-in.
        const ScopedEnv disarmed (fx::disarmVariable, "1");
        crash = fixtureDescription (fx::crashBundle);
    }

    struct Case
    {
        const char* at;
        bool loaded;
    };
    for (auto c : { Case { "construct", false }, Case { "prepare", true } })
    {
        const ScopedEnv at (fx::crashAtVariable, std::string (c.at));
        ChainRig rig;
        RecordingLoadRecorder pedal;
        rig.chain->setLoadRecorder (&pedal);
        juce::String error;
        EXPECT_EQ (rig.chain->createSlot (crash, error), nullptr) << c.at;
        EXPECT_TRUE (error.startsWith ("plugin threw while loading: ")) << c.at << ": " << error;
        juce::StringArray expected { "loading " + juce::String (fx::crashName), "loaded token1", "setup token1" };
        // A throw in the constructor comes before the load is reported, so "loaded token1" drops
        // out. The setup event is expected in both cases.
        if (! c.loaded)
            expected.remove (1);
        EXPECT_EQ (pedal.events, expected) << c.at;
        EXPECT_EQ (rig.chain->numSlots(), 0);
    }
}

TEST (RackChainVst3Threaded, FixturesRunWhileTheChainIsEditedAndPrepared)
{
    const auto gainPlugin = fixtureDescription (fx::gainBundle);
    const auto latencyPlugin = fixtureDescription (fx::latencyBundle);
    ChainRig rig;
    auto& chain = *rig.chain;
    juce::String error;
    for (auto* d : { &gainPlugin, &latencyPlugin, &gainPlugin })
        ASSERT_TRUE (chain.insertSlot (chain.createSlot (*d, error))) << error;

    AudioSide side (chain, 2, 256);
    AudioThread audio ([&] { side.block(); }, 1);

    for (int step = 0; step < 24; ++step)
    {
        switch (step % 6)
        {
            case 0: chain.moveSlot (0, chain.numSlots() - 1); break;
            // Steps 1 and 13 bypass the slot, and steps 7 and 19 switch it back on.
            case 1: chain.setBypassed (1, step % 12 == 1); break;
            case 2:
            {
                std::thread host ([&] { chain.prepare (step % 12 == 2 ? 48000.0 : 44100.0, 256, 2); });
                // Messages are pumped while the other thread prepares. Joining at once would stop
                // the message loop for as long as prepare takes.
                pumpUntil ([&] { return chain.livePointers().front()->preparedGeneration.load() == chain.currentGeneration(); },
                           5000);
                host.join();
                break;
            }
            // Replaces the first slot rather than adding one, which is why the count is still 3 at
            // the end.
            case 3: chain.insertSlot (chain.createSlot (gainPlugin, error), chain.uidAt (0)); break;
            case 4:
            {
                std::thread host ([&] { chain.release(); });
                // Joined without pumping, so release() has to finish without help from the message
                // loop. The prepare after it allows 512 samples, while the audio side goes on with
                // blocks of 256.
                host.join();
                chain.prepare (44100.0, 512, 2);
                break;
            }
            // The callback is empty on purpose: this step exercises only the chain's own handling
            // of a live change while audio runs.
            case 5: chain.changeLiveInstance (chain.uidAt (2), [] {}); break;
        }
        pumpMessages (5);
    }
    pumpMessages (50);
    audio.stop();
    EXPECT_GT (side.ran.load(), 0);
    EXPECT_EQ (chain.numSlots(), 3);
}
}
