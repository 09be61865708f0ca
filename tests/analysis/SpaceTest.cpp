/*
 * Feeds synthetic hits, a steady tone and silence through a LevelWindow and checks what Space
 * makes of the resulting level frames. endsOf finds where notes stop, read measures the tail and
 * decay at those places, and changeVar compares two readings. The ends are found once, in the dry
 * signal, and passed to both reads, so that dry and wet are measured at the same moments.
 */
#include "analysis/Space.h"
#include "tests/analysis/SignalSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    constexpr int rate = 48000;

    // Hits of noise at -10 dBFS every second, each held 200 ms, over a -80 dBFS noise
    // floor. After each hit the level falls by `decayDbPerSecond` until the next.
    juce::AudioBuffer<float> hits (int count, double decayDbPerSecond)
    {
        // The fixed seed gives both decay rates the same noise, so dry and wet differ only in
        // level.
        juce::Random r (7);
        juce::AudioBuffer<float> b (2, count * rate);
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const auto t = (double) (i % rate) / rate; // time since the hit
            const auto db = t < 0.2 ? -10.0 : -10.0 - decayDbPerSecond * (t - 0.2);
            const auto level = std::pow (10.0, db / 20.0) + std::pow (10.0, -80.0 / 20.0);
            // Uniform noise over -1 to 1 has an RMS of 1 / sqrt(3); the factor brings the RMS up
            // to level.
            const auto v = (float) (level * std::sqrt (3.0) * (r.nextFloat() * 2.0f - 1.0f));
            b.setSample (0, i, v);
            b.setSample (1, i, v);
        }
        return b;
    }

    std::vector<LevelFrame> framesOf (const juce::AudioBuffer<float>& signal, int offset = 0)
    {
        LevelWindow w;
        w.setOffset (offset);
        w.prepare (rate, signal.getNumSamples() / (double) rate);
        feed (signal, 512, [&] (const auto& b) { w.push (b, 1); });
        std::vector<LevelFrame> frames;
        w.copyFrames (frames, 1, false, w.ringSize());
        return frames;
    }
}

TEST (Space, DryAndReverberantHitsAtTheSameEnds)
{
    const auto dry = framesOf (hits (12, 1000.0)); // 60 dB in 60 ms
    const auto ends = Space::endsOf (dry);
    ASSERT_GE (ends.size(), 10u);
    for (const auto& e : ends)
    {
        EXPECT_EQ ((e.start - 20) % 100, 0) << e.start; // 200 ms into each second
        EXPECT_GE (e.length, 20);
    }

    const auto dryReading = Space::read (dry, ends);
    EXPECT_EQ (dryReading.noteEnds, (int) ends.size());
    ASSERT_TRUE (dryReading.tailDb.has_value());
    EXPECT_NEAR (*dryReading.tailDb, -60.0, 1.0);
    ASSERT_TRUE (dryReading.decaySeconds.has_value());
    // The signal takes 60 ms to fall by 60 dB, but so quick a decay is expected to read as exactly
    // 0.
    EXPECT_EQ (*dryReading.decaySeconds, 0.0);

    // The same hits with a 1 s reverb (60 dB per second), read at the dry ends.
    const auto wet = Space::read (framesOf (hits (12, 60.0)), ends);
    ASSERT_TRUE (wet.tailDb.has_value());
    // At 60 dB per second, -9 dB is the loss after 150 ms.
    EXPECT_NEAR (*wet.tailDb, -9.0, 1.5);
    ASSERT_TRUE (wet.decaySeconds.has_value());
    EXPECT_NEAR (*wet.decaySeconds, 1.0, 0.15);

    const auto change = Space::changeVar (dryReading, wet);
    // The tolerances leave room for rounding to 0.1 dB here and to 0.01 s below: half a step plus
    // a hair. The dry decay is 0, so the change in decay is the wet decay itself.
    EXPECT_NEAR ((double) change["tail_db"], *wet.tailDb - *dryReading.tailDb, 0.051);
    EXPECT_NEAR ((double) change["decay_s"], *wet.decaySeconds, 0.006);
}

TEST (Space, EndsNearTheEdgesAreNotMeasured)
{
    const auto dry = framesOf (hits (12, 1000.0));
    auto ends = Space::endsOf (dry);
    const auto measured = Space::read (dry, ends).noteEnds;
    // A frame holds ten steps of 10 ms, so frame n covers steps 10n to 10n + 9.
    const auto first = 10 * dry.front().index, last = 10 * dry.back().index + 9;
    ends.push_back ({ first + 9, 40 });  // less than 100 ms after the first step
    ends.push_back ({ last - 18, 40 }); // less than 200 ms before the last
    EXPECT_EQ (Space::read (dry, ends).noteEnds, measured);
}

TEST (Space, SustainedToneAndSilenceHaveNoEnds)
{
    const auto tone = framesOf (sineSegments ({ { -12.0, 5.0 } }, 440.0));
    EXPECT_TRUE (Space::endsOf (tone).empty());
    const auto reading = Space::read (tone, {});
    EXPECT_EQ (juce::JSON::toString (Space::toVar (reading), true),
               R"({"tail_db": null, "decay_s": null, "note_ends": 0})");

    EXPECT_TRUE (Space::endsOf (framesOf (constant (2, 5 * rate, 0.0f))).empty());
    EXPECT_TRUE (Space::endsOf ({}).empty());
}

TEST (Space, ReadingsRoundHalvesAwayAndFloorTailsCompareAsNull)
{
    Space::Reading r;
    // Both values are exact in binary and so true halves: -0.25 goes to -0.3 and 0.125 to 0.13.
    r.tailDb = -0.25;
    r.decaySeconds = 0.125;
    r.noteEnds = 4;
    const auto v = Space::toVar (r);
    EXPECT_DOUBLE_EQ ((double) v["tail_db"], -0.3);
    EXPECT_DOUBLE_EQ ((double) v["decay_s"], 0.13);
    EXPECT_EQ ((int) v["note_ends"], 4);

    Space::Reading floorA, floorB;
    // Two tails at the -60 dB floor do not show how far apart they really are, so their change is
    // null and not 0. The decays are still compared.
    floorA.tailDb = -60.0;
    floorB.tailDb = -60.0;
    floorA.decaySeconds = 0.0;
    floorB.decaySeconds = 0.25;
    const auto c = Space::changeVar (floorA, floorB);
    EXPECT_TRUE (c["tail_db"].isVoid());
    EXPECT_DOUBLE_EQ ((double) c["decay_s"], 0.25);

    // With just one tail at the floor the difference is given, -50 - (-60) = 10, while a missing
    // decay leaves no change to report.
    floorB.tailDb = -50.0;
    floorB.decaySeconds.reset();
    const auto d = Space::changeVar (floorA, floorB);
    EXPECT_DOUBLE_EQ ((double) d["tail_db"], 10.0);
    EXPECT_TRUE (d["decay_s"].isVoid());
}
}
