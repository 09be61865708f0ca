#include "analysis/SlotTaps.h"
#include "tests/analysis/RenderTestSupport.h"
#include "tests/rack/ProcessorTestSupport.h"

// The road of a capture measurement below the tools: the processor records what the
// host plays, and the clip it hands out renders through a private chain with taps,
// replaying the host's audio and transport sample for sample.
namespace dorvel::testing
{
namespace
{
    // A host transport the test moves before every block.
    class HostHead : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override { return hostPosition (at, 120.0); }
        juce::int64 at = 0;
    };
}

TEST (CaptureRender, AClipFromTheProcessorsCaptureRendersThroughAPrivateChainSampleExactly)
{
    const auto material = noiseClip (48000.0, 40 * 256);
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);
    HostHead head;
    rig->setPlayHead (&head);
    juce::MidiBuffer midi;
    for (int b = 0; b < 40; ++b)
    {
        head.at = b < 20 ? 96000 + b * 256 : (b - 20) * 256; // a loop jump back to 0 after 20 blocks
        juce::AudioBuffer<float> block (2, 256);
        block.copyFrom (0, 0, material.audio, 0, b * 256, 256);
        block.copyFrom (1, 0, material.audio, 1, b * 256, 256);
        rig->processBlock (block, midi);
    }
    rig->setPlayHead (nullptr);

    Clip clip;
    ASSERT_TRUE (rig->capture().take (30.0, clip));
    ASSERT_EQ (clip.audio.getNumSamples(), 40 * 256);
    ASSERT_EQ (clip.segments.size(), 2u);
    EXPECT_EQ (clip.segments[0].hostSample, 96000);
    EXPECT_EQ (clip.segments[1].start, 20 * 256);
    EXPECT_EQ (clip.segments[1].hostSample, 0);
    EXPECT_TRUE (clip.segments[0].hasMusicalPosition());

    PositionLog log;
    log.keepAudio = true;
    auto logging = registerScript (log.script ("Logger"));
    RenderRig render;
    render.add (logging);
    render.prepare (clip);
    SlotTaps taps;
    OfflineRender::SectionRender section (*render.chain, render.engine, render.playHead, clip,
                                          OfflineRender::sectionFor (clip, 0.0, 0.0), &taps);
    ASSERT_TRUE (section.step (100000));

    // After the silent pre-roll the plug-in saw exactly the material, at the host's positions.
    const auto seen = log.samples();
    const size_t preRoll = 188 * 512;
    ASSERT_EQ (seen.size(), preRoll + 40 * 256);
    for (int i = 0; i < 40 * 256; ++i)
    {
        ASSERT_EQ (seen[preRoll + (size_t) i].first, material.audio.getSample (0, i)) << i;
        ASSERT_EQ (seen[preRoll + (size_t) i].second, material.audio.getSample (1, i)) << i;
    }
    const auto positions = log.positions();
    const auto lengths = log.lengths();
    juce::int64 offset = 0;
    for (size_t b = 188; b < positions.size(); ++b)
    {
        const auto want = offset < 20 * 256 ? 96000 + offset : offset - 20 * 256;
        EXPECT_EQ (positions[b].getTimeInSamples().orFallback (-1), want) << offset;
        EXPECT_NEAR (positions[b].getPpqPosition().orFallback (-1.0), want / 24000.0, 1e-9) << offset;
        offset += lengths[b];
    }
    EXPECT_EQ (offset, 40 * 256);

    const auto report = taps.toVar();
    ASSERT_EQ (report.size(), 1);
    EXPECT_EQ (report[0]["name"].toString(), "Logger");
}
}
