#include "analysis/SlotTaps.h"
#include "tests/analysis/RenderTestSupport.h"
#include "tests/support/JsonSupport.h"

#include <gtest/gtest.h>

namespace dorvel::testing
{
namespace
{
    // Renders the whole clip through the rig's chain with the taps and answers their report.
    juce::var renderWithTaps (RenderRig& rig, const Clip& clip, SlotTaps& taps)
    {
        rig.prepare (clip);
        OfflineRender::SectionRender render (*rig.chain, rig.engine, rig.playHead, clip,
                                             OfflineRender::sectionFor (clip, 0.0, 0.0), &taps);
        EXPECT_TRUE (render.step (1 << 20));
        return taps.toVar();
    }

    // Every figure of a level change is `db` and it matched `frames` or more frame pairs.
    void expectLevelChange (const juce::var& change, double db, int frames, const juce::String& what)
    {
        for (const auto* key : { "median", "p10", "p90", "p95", "mean" })
            EXPECT_NEAR ((double) change[key], db, 1e-3) << what << " " << key;
        EXPECT_GE ((int) change["frames"], frames) << what;
    }
}

TEST (SlotTaps, LatentSlotsAreComparedOverTheSameMusic)
{
    auto first = registerScript (scripts::latent (64, 0.0).named ("Late 64"));
    auto second = registerScript (scripts::latent (128, 0.0).named ("Late 128"));
    RenderRig rig;
    rig.add (first);
    rig.add (second);
    const auto clip = noiseClip (48000.0, 480000); // 10 s
    SlotTaps taps;
    const auto report = renderWithTaps (rig, clip, taps);

    ASSERT_EQ (taps.pointList().size(), 3u);
    EXPECT_EQ (taps.windowSamples(), 479808);
    const juce::int64 delays[] = { 0, 64, 192 };
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (taps.pointList()[i]->delay, delays[i]);
        EXPECT_EQ (taps.pointList()[i]->fed, 480000);
        EXPECT_EQ (taps.pointList()[i]->levels.requestedOffset(), delays[i]);
    }

    ASSERT_TRUE (report.isArray());
    ASSERT_EQ (report.size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        const auto& slot = report[i];
        EXPECT_EQ ((int) slot["slot"], i);
        EXPECT_EQ (slot["name"].toString(), i == 0 ? "Late 64" : "Late 128");
        EXPECT_FALSE ((bool) slot["bypassed"]);
        EXPECT_EQ ((int) slot["latency_samples"], i == 0 ? 64 : 128);
        expectLevelChange (slot["level_change_db"], 0.0, 90, "slot " + juce::String (i));
        const auto bands = slot["bands_delta_db"];
        ASSERT_EQ (bands.size(), 31);
        for (int b = 0; b < 31; ++b)
            EXPECT_NEAR ((double) bands[b], 0.0, 0.05) << "band " << b;
        EXPECT_TRUE (slot["side_bands_delta_db"].isArray());
        EXPECT_TRUE (slot["space_change"].isObject());
    }
}

TEST (SlotTaps, AGainSlotChangesEveryLevelFigureByItsGain)
{
    auto louder = registerScript (scripts::gain (juce::Decibels::decibelsToGain (6.0f)).named ("Louder"));
    RenderRig rig;
    rig.add (louder);
    SlotTaps taps;
    const auto report = renderWithTaps (rig, noiseClip (48000.0, 48000 * 4), taps);
    ASSERT_EQ (report.size(), 1);
    expectLevelChange (report[0]["level_change_db"], 6.0, 35, "gain");
    // The tone is measured against each side's own loudness: a plain gain leaves it.
    const auto bands = report[0]["bands_delta_db"];
    ASSERT_EQ (bands.size(), 31);
    for (int b = 0; b < 31; ++b)
        EXPECT_NEAR ((double) bands[b], 0.0, 0.05) << "band " << b;
}

// A bypassed slot keeps only three keys, and the next slot is measured from the point
// before it. The bypassed slot still delays the signal by its latency (the chain keeps
// its dry path latency-matched), so the next point must skip that too: with the level
// steps of the material, frames out of line would not all change by exactly 6 dB.
TEST (SlotTaps, ABypassedSlotIsReportedBareAndItsDelayIsStillSkipped)
{
    auto plain = registerScript (scripts::gain().named ("Plain"));
    auto late = registerScript (scripts::latent (1000, 0.0).named ("Late"));
    auto louder = registerScript (scripts::gain (juce::Decibels::decibelsToGain (6.0f)).named ("Louder"));
    RenderRig rig;
    rig.add (plain);
    rig.add (late);
    rig.add (louder);
    rig.chain->setBypassed (1, true);
    ASSERT_EQ (rig.chain->latencySamples(), 1000);

    SlotTaps taps;
    const auto report = renderWithTaps (rig, noiseClip (48000.0, 48000 * 4), taps);
    ASSERT_EQ (report.size(), 3);
    EXPECT_EQ (keysOf (report[1]), (juce::StringArray { "slot", "name", "bypassed" }));
    EXPECT_TRUE ((bool) report[1]["bypassed"]);
    EXPECT_EQ (report[1]["name"].toString(), "Late");

    ASSERT_EQ (taps.entryList().size(), 3u);
    EXPECT_EQ (taps.entryList()[1].point, -1);
    EXPECT_EQ (taps.entryList()[1].latency, 0);
    EXPECT_EQ (taps.entryList()[2].before, 1);
    EXPECT_EQ (taps.pointList()[2]->delay, 1000);
    EXPECT_EQ ((int) report[2]["latency_samples"], 0);
    expectLevelChange (report[2]["level_change_db"], 6.0, 35, "after the bypassed slot");
    expectLevelChange (report[0]["level_change_db"], 0.0, 35, "plain");
}

TEST (SlotTaps, ShortSectionsEmptyChainsAndPointsWithoutAnEntry)
{
    auto late = registerScript (scripts::latent (3000, 0.0));
    auto plain = registerScript (scripts::gain());
    RenderRig rig;
    rig.chain->prepare (48000.0, 512, 2);

    SlotTaps taps;
    taps.prepare (*rig.chain, 48000.0, 2, 1.0);
    EXPECT_EQ (taps.pointList().size(), 1u); // only the input point
    EXPECT_EQ (taps.toVar().size(), 0);
    EXPECT_TRUE (taps.toVar().isArray());

    rig.add (late);
    rig.add (plain);
    rig.chain->setBypassed (1, true);
    // 0.1 s: fewer than 4096 samples would be left after the latency, so every point
    // analyses the whole section undelayed; the grids keep their offsets.
    taps.prepare (*rig.chain, 48000.0, 2, 0.1);
    ASSERT_EQ (taps.pointList().size(), 2u);
    EXPECT_EQ (taps.windowSamples(), 4800);
    for (const auto& point : taps.pointList())
        EXPECT_EQ (point->delay, 0);
    EXPECT_EQ (taps.pointList()[1]->levels.requestedOffset(), 3000);

    juce::AudioBuffer<float> block (2, 256);
    block.clear();
    taps.afterSlot (1, block); // bypassed: no point
    taps.afterSlot (7, block); // no such slot
    EXPECT_EQ (taps.pointList()[0]->fed, 0);
    EXPECT_EQ (taps.pointList()[1]->fed, 0);
    taps.afterSlot (0, block);
    EXPECT_EQ (taps.pointList()[1]->fed, 256);
}

TEST (SlotTaps, AMonoBlockHasNoSideAndTheMetersLeaveTruePeakOut)
{
    RenderRig rig;
    rig.chain->prepare (48000.0, 512, 2);
    SlotTaps taps;
    taps.prepare (*rig.chain, 48000.0, 2, 2.0);

    const auto clip = noiseClip (48000.0, 48000 * 2);
    juce::AudioBuffer<float> mono (1, 512);
    for (int start = 0; start + 512 <= clip.audio.getNumSamples(); start += 512)
    {
        mono.copyFrom (0, 0, clip.audio, 0, start, 512);
        taps.input (mono);
    }
    auto& point = *taps.pointList()[0];
    const auto tone = point.spectrum.snapshot (false);
    const auto side = point.sideSpectrum.snapshot (false);
    EXPECT_GT (tone.bands[20], -60.0f);
    for (const auto band : side.bands)
        EXPECT_LE (band, -100.0f);

    const auto loudness = point.meters.snapshot();
    EXPECT_GT (loudness.integratedLufs, -30.0);
    EXPECT_TRUE (std::isinf (loudness.truePeakDbtp)); // not measured
    EXPECT_EQ (point.meters.queuedSamples(), 0);       // drained as it was fed
}
}
