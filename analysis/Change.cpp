/*
 * Compares a signal before and after processing. Level frames are paired by index, and their dB
 * differences are reduced to percentiles and a mean. Band levels are taken relative to their own
 * signal's loudness, so a plain gain change cancels out. Both band functions compute floors and
 * leave each band to one shared helper, with a void var standing for no value.
 */
#include "analysis/Change.h"

#include <algorithm>
#include <cmath>

namespace dorvel
{
namespace
{
    juce::var optionalVar (const std::optional<double>& v)
    {
        return v.has_value() ? juce::var (*v) : juce::var();
    }

    // Not below -70 LUFS, and a number at all.
    bool measurable (double loudness) noexcept { return loudness >= -70.0; }

    juce::var entryVar (double after, double afterFloor, double afterLoudness, double before, double beforeFloor,
                        double beforeLoudness)
    {
        // Written as a negation so that two NaN levels also give void. Once one side is above its
        // floor, the other is raised to its own: with both loudnesses at -20 and floors at -80, a
        // band going from -90 to -50 reads +30, not +40.
        if (! (after > afterFloor || before > beforeFloor))
            return {};
        return (std::max (afterFloor, after) - afterLoudness) - (std::max (beforeFloor, before) - beforeLoudness);
    }
}

double Change::percentile (const std::vector<double>& sorted, double p)
{
    const auto n = (long long) sorted.size();
    // Ten values at 90 percent give rank 9, so index 8. The tiny subtraction keeps rounding error
    // in the product from pushing an exact rank up by one.
    const auto k = std::max (1LL, (long long) std::ceil ((double) n * p / 100.0 - 1.0e-9));
    return sorted[(size_t) (std::min (n, k) - 1)];
}

LevelChange Change::levelChange (const std::vector<LevelFrame>& before, const std::vector<LevelFrame>& after)
{
    std::vector<std::pair<juce::int64, double>> pairs;
    pairs.reserve (before.size());
    for (const auto& f : before)
        pairs.emplace_back (f.index, f.rmsDb());
    // The binary search below needs ascending indexes. Where an index repeats, the lower level
    // sorts first and is the one matched.
    std::sort (pairs.begin(), pairs.end());

    std::vector<double> deltas;
    for (const auto& f : after)
    {
        const auto it = std::lower_bound (pairs.begin(), pairs.end(), f.index,
                                          [] (const auto& pair, juce::int64 index) { return pair.first < index; });
        // Only the before level is gated, so a frame that the processing silenced still counts, as
        // a large drop.
        if (it == pairs.end() || it->first != f.index || it->second < -60.0)
            continue;
        deltas.push_back (f.rmsDb() - it->second);
    }

    LevelChange out;
    out.frames = (juce::int32) deltas.size();
    // The frame count is already set here, so a caller can see how many pairs matched even when
    // the statistics stay empty.
    if (deltas.size() < 5)
        return out;

    std::sort (deltas.begin(), deltas.end());
    out.p10 = percentile (deltas, 10.0);
    out.median = percentile (deltas, 50.0);
    out.p90 = percentile (deltas, 90.0);
    out.p95 = percentile (deltas, 95.0);
    double sum = 0.0;
    for (auto d : deltas)
        sum += d;
    out.mean = sum / (double) deltas.size();
    return out;
}

juce::var Change::toVar (const LevelChange& change)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("median", optionalVar (change.median));
    o->setProperty ("p10", optionalVar (change.p10));
    o->setProperty ("p90", optionalVar (change.p90));
    o->setProperty ("p95", optionalVar (change.p95));
    o->setProperty ("mean", optionalVar (change.mean));
    o->setProperty ("frames", (int) change.frames);
    return juce::var (o);
}

juce::var Change::bandsDelta (const Bands& before, double lb, const Bands& after, double la)
{
    if (! measurable (lb) || ! measurable (la))
        return {};
    const auto fb = std::max (-120.0, lb - 60.0), fa = std::max (-120.0, la - 60.0);
    juce::Array<juce::var> out;
    for (size_t i = 0; i < before.size(); ++i)
        out.add (entryVar (after[i], fa, la, before[i], fb, lb));
    return out;
}

double Change::monoMixLoudness (double loudness, const Bands& mid, const Bands& side)
{
    double m = 0.0, s = 0.0;
    for (size_t i = 0; i < mid.size(); ++i)
    {
        m += std::pow (10.0, (double) mid[i] / 10.0);
        s += std::pow (10.0, (double) side[i] / 10.0);
    }
    if (! std::isfinite (m) || ! std::isfinite (s) || m <= 0.0)
        return loudness;
    // The share is at most 1, so this never raises the loudness. Equal mid and side power gives a
    // share of 0.5, about 3 dB less.
    return loudness + 10.0 * std::log10 (m / (m + s));
}

juce::var Change::sideBandsDelta (const Bands& beforeSide, const Bands& before, double lb, const Bands& afterSide,
                                  const Bands& after, double la)
{
    if (! measurable (lb) || ! measurable (la))
        return {};
    juce::Array<juce::var> out;
    for (size_t i = 0; i < before.size(); ++i)
    {
        // A band at -30 with loudness -20 puts the side floor at -70; a band at -100 is first
        // lifted to -80, giving -120.
        const auto gb = std::max (-120.0, std::max (lb - 60.0, (double) before[i]) - 40.0);
        const auto ga = std::max (-120.0, std::max (la - 60.0, (double) after[i]) - 40.0);
        out.add (entryVar (afterSide[i], ga, la, beforeSide[i], gb, lb));
    }
    return out;
}
}
