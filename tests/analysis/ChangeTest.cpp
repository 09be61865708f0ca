#include "analysis/Change.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorvel
{
namespace
{
    // A frame at `db` (one channel, 4800 samples) with the given grid index.
    LevelFrame frameAt (juce::int64 index, double db)
    {
        LevelFrame f;
        f.index = index;
        f.samples = 4800;
        f.channels = 1;
        f.energy = 4800.0 * std::pow (10.0, db / 10.0);
        return f;
    }

    std::vector<LevelFrame> frames (juce::int64 firstIndex, const std::vector<double>& dbs)
    {
        std::vector<LevelFrame> out;
        for (size_t i = 0; i < dbs.size(); ++i)
            out.push_back (frameAt (firstIndex + (juce::int64) i, dbs[i]));
        return out;
    }

    Change::Bands bandsAt (float db)
    {
        Change::Bands b;
        b.fill (db);
        return b;
    }
}

TEST (Change, PercentileIsNearestRank)
{
    const std::vector<double> ten { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    EXPECT_EQ (Change::percentile (ten, 50.0), 5.0);
    EXPECT_EQ (Change::percentile (ten, 95.0), 10.0);
    EXPECT_EQ (Change::percentile (ten, 10.0), 1.0);
    EXPECT_EQ (Change::percentile (ten, 0.0), 1.0);
    std::vector<double> twenty;
    for (int i = 1; i <= 20; ++i)
        twenty.push_back (i);
    EXPECT_EQ (Change::percentile (twenty, 95.0), 19.0); // exact rank stays exact
}

TEST (Change, LevelChangeMatchesFramesByIndex)
{
    // +6 dB everywhere.
    auto c = Change::levelChange (frames (0, { -20, -21, -22, -23, -24, -25 }),
                                  frames (0, { -14, -15, -16, -17, -18, -19 }));
    EXPECT_EQ (c.frames, 6);
    for (const auto& v : { c.median, c.p10, c.p90, c.p95, c.mean })
    {
        ASSERT_TRUE (v.has_value());
        EXPECT_NEAR (*v, 6.0, 1e-9);
    }

    // Four pairs: counted, no figures.
    c = Change::levelChange (frames (0, { -20, -20, -20, -20 }), frames (0, { -10, -10, -10, -10 }));
    EXPECT_EQ (c.frames, 4);
    EXPECT_FALSE (c.median.has_value());
    const auto v = Change::toVar (c);
    EXPECT_TRUE (v["median"].isVoid());
    EXPECT_EQ ((int) v["frames"], 4);
    EXPECT_EQ (juce::JSON::toString (v, true),
               R"({"median": null, "p10": null, "p90": null, "p95": null, "mean": null, "frames": 4})");

    // Input frames 0..5 against output frames 3..10: only 3, 4, 5 have partners;
    // frame 4's input is below -60 dB and is left out. The order of the vectors
    // does not matter.
    auto before = frames (0, { -20, -20, -20, -20, -61, -20 });
    std::reverse (before.begin(), before.end());
    c = Change::levelChange (before, frames (3, { -10, -10, -10, -10, -10, -10, -10, -10 }));
    EXPECT_EQ (c.frames, 2);

    // Unequal deltas: 1..10 dB.
    std::vector<double> after;
    for (int i = 1; i <= 10; ++i)
        after.push_back (-30.0 + i);
    c = Change::levelChange (frames (100, std::vector<double> (10, -30.0)), frames (100, after));
    EXPECT_NEAR (*c.p10, 1.0, 1e-9);
    EXPECT_NEAR (*c.median, 5.0, 1e-9);
    EXPECT_NEAR (*c.p90, 9.0, 1e-9);
    EXPECT_NEAR (*c.p95, 10.0, 1e-9);
    EXPECT_NEAR (*c.mean, 5.5, 1e-9);
}

TEST (Change, BandsDeltaRelativeToLoudness)
{
    // A gain stage: bands and loudness rise together, the tone does not change.
    auto d = Change::bandsDelta (bandsAt (-30.0f), -20.0, bandsAt (-24.0f), -14.0);
    ASSERT_TRUE (d.isArray());
    ASSERT_EQ (d.size(), 31);
    EXPECT_NEAR ((double) d[0], 0.0, 1e-6);

    // The loudness gate, including values that are not numbers.
    const auto nan = std::nan ("");
    struct Gate
    {
        double before, after;
        bool measured;
    };
    for (const auto& g : { Gate { -70.0, -70.0, true }, Gate { -70.1, -20.0, false }, Gate { -20.0, -70.1, false },
                           Gate { nan, -20.0, false }, Gate { -20.0, nan, false } })
    {
        const auto bands = Change::bandsDelta (bandsAt (-30.0f), g.before, bandsAt (-30.0f), g.after);
        const auto side = Change::sideBandsDelta (bandsAt (-50.0f), bandsAt (-30.0f), g.before, bandsAt (-50.0f),
                                                  bandsAt (-30.0f), g.after);
        EXPECT_EQ (bands.isArray(), g.measured) << g.before << " " << g.after;
        EXPECT_EQ (side.isArray(), g.measured) << g.before << " " << g.after;
    }

    // Both bands at -120 under a -20 loudness: below the -80 floor on both sides.
    d = Change::bandsDelta (bandsAt (-120.0f), -20.0, bandsAt (-120.0f), -20.0);
    EXPECT_TRUE (d[5].isVoid());
    // A band that sinks into the floor counts at the floor: -30 -> -120 reads -50.
    d = Change::bandsDelta (bandsAt (-30.0f), -20.0, bandsAt (-120.0f), -20.0);
    EXPECT_NEAR ((double) d[5], -50.0, 1e-6);
}

// The loudness moves by the mid's share of mid plus side power: uncorrelated
// channels (side as loud as mid) lose 3 dB, a mono image (no side) none.
TEST (Change, MonoMixLoudnessTakesTheMidsShareOfThePower)
{
    struct Case
    {
        const char* what;
        Change::Bands mid, side;
        double expected;
    };
    for (const auto& c : { Case { "uncorrelated", bandsAt (-30.0f), bandsAt (-30.0f), -23.0103 },
                           Case { "mono", bandsAt (-30.0f), bandsAt (-300.0f), -20.0 },
                           Case { "side 10 dB below", bandsAt (-30.0f), bandsAt (-40.0f), -20.0 - 10.0 * std::log10 (1.1) } })
        EXPECT_NEAR (Change::monoMixLoudness (-20.0, c.mid, c.side), c.expected, 1e-3) << c.what;
}

TEST (Change, SideBandsFloorFortyDecibelsBelowTheBand)
{
    // Side 60 dB below its band on both sides: both under their floors, null.
    auto d = Change::sideBandsDelta (bandsAt (-90.0f), bandsAt (-30.0f), -20.0, bandsAt (-90.0f),
                                     bandsAt (-30.0f), -20.0);
    EXPECT_TRUE (d[0].isVoid());
    // Widening: side from 60 dB below (floored at -70) to 10 dB below the band.
    d = Change::sideBandsDelta (bandsAt (-90.0f), bandsAt (-30.0f), -20.0, bandsAt (-40.0f), bandsAt (-30.0f),
                                -20.0);
    EXPECT_NEAR ((double) d[0], 30.0, 1e-6);
}
}
