#pragma once

#include "analysis/CaptureBuffer.h"
#include "analysis/ShadowRender.h"
#include "discovery/PresetLibrary.h"
#include "tests/dispatch/CaptureTestSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/MessageThread.h"


// A rack as the processor wires it for measuring: a live chain of fixture VST3
// bundles, its capture ring, the real shadow renderer and a dispatcher over them.
// `play` starts a second thread that plays the host: noise with a running
// transport into the ring and through the chain, block after block. The slots
// hold the gain fixture unless other bundles are named.
namespace dorvel::testing
{
struct RealCaptureRig : MeasuringRack
{
    static constexpr int blockSize = 256;

    explicit RealCaptureRig (int slots, const char* bundle = fixtures::gainBundle)
        : RealCaptureRig (std::vector<const char*> ((size_t) slots, bundle)) {}

    // A slot of each bundle, in order.
    explicit RealCaptureRig (const std::vector<const char*>& bundles)
    {
        formats.addFormat (new juce::VST3PluginFormat());
        chain = std::make_unique<RackChain> (formats);
        chain->prepare (48000.0, blockSize, 2);
        for (auto* bundle : bundles)
        {
            juce::String error;
            auto slot = chain->createSlot (fixtureDescription (bundle), error);
            EXPECT_NE (slot, nullptr) << error;
            if (slot != nullptr)
                chain->insertSlot (std::move (slot));
        }
        wire (*shadow);
    }

    ~RealCaptureRig()
    {
        stop();
        shadow->shutdown();
        unwire();
    }

    // Plays until `seconds` are in the ring (and goes on playing).
    void play (double seconds)
    {
        audio = std::make_unique<AudioThread> (
            [this] {
                juce::AudioBuffer<float> block (2, blockSize);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        block.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
                juce::AudioPlayHead::PositionInfo position;
                position.setIsPlaying (true);
                position.setTimeInSamples (hostSample);
                position.setBpm (120.0);
                position.setPpqPosition ((double) hostSample / 48000.0 * 2.0);
                position.setPpqPositionOfLastBarStart (std::floor ((double) hostSample / 48000.0 / 2.0) * 4.0);
                position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
                position.setTimeInSeconds ((double) hostSample / 48000.0);
                ring.write (block, true, 120.0, hostSample, &position);
                juce::MidiBuffer midi;
                chain->process (block, midi);
                hostSample += blockSize;
            },
            1);
        EXPECT_TRUE (pumpUntil ([&] { return ring.storedSeconds() >= seconds; }, 20000));
    }

    void stop()
    {
        if (audio != nullptr)
            audio->stop();
        audio.reset();
    }

    bool waitFor (int count, int timeoutMs = 60000)
    {
        return pumpUntil ([&] { return order.size() >= count; }, timeoutMs);
    }

    std::unique_ptr<ShadowRender> shadow = std::make_unique<ShadowRender> (formats);
    std::unique_ptr<AudioThread> audio;
    juce::Random random { 3 };
    juce::int64 hostSample = 0;
};
}
