/*
 * Measures how far and how fast a signal's level falls after its notes end. Level frames are first
 * spread into an envelope of 10 ms steps in dB, with NaN where nothing was measured. endsOf
 * searches a reference envelope for note ends and gives them as absolute step numbers, so read can
 * look up the same moments in another signal's envelope. read takes the median over the usable
 * ends, and the last two functions turn readings into report values.
 */
#include "analysis/Space.h"

#include "analysis/Change.h"
#include "analysis/Rounding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dorvel
{
namespace
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    // A run of levels in dB, one per 10 ms step; values[0] belongs to absolute step start. The
    // range methods expect from and to to lie inside values.
    struct Envelope
    {
        juce::int64 start = 0;
        std::vector<double> values;

        int size() const noexcept { return (int) values.size(); }
        bool finite (int i) const noexcept { return std::isfinite (values[(size_t) i]); }

        double percentile (double p) const
        {
            std::vector<double> v;
            for (auto x : values)
                if (std::isfinite (x))
                    v.push_back (x);
            // NaN makes every ordinary comparison false, so callers have to write their tests with
            // that in mind.
            if (v.empty())
                return nan;
            std::sort (v.begin(), v.end());
            return Change::percentile (v, p);
        }

        // 10 log10 of the mean power of steps from..to (inclusive).
        double meanLevel (int from, int to) const
        {
            // Averages power, not decibels: steps of 0 and -20 dB give about -3 dB, not -10. A
            // single NaN step makes the result NaN, so callers check allFinite first.
            double sum = 0.0;
            for (int i = from; i <= to; ++i)
                sum += std::pow (10.0, values[(size_t) i] / 10.0);
            return 10.0 * std::log10 (sum / (double) (to - from + 1));
        }

        bool allFinite (int from, int to) const
        {
            for (int i = from; i <= to; ++i)
                if (! finite (i))
                    return false;
            return true;
        }
    };

    // Each frame fills ten steps at a place set by its index, so the order of the frames does not
    // matter. Frames 7 and 9 give start 70 and 30 values, of which the middle ten stay NaN.
    Envelope envelopeOf (const std::vector<LevelFrame>& frames)
    {
        Envelope e;
        if (frames.empty())
            return e;
        auto lowest = frames.front().index, highest = frames.front().index;
        for (const auto& f : frames)
        {
            lowest = std::min (lowest, f.index);
            highest = std::max (highest, f.index);
        }
        e.start = 10 * lowest;
        e.values.assign ((size_t) ((highest - lowest) * 10 + 10), nan);
        for (const auto& f : frames)
        {
            const juce::int64 d = f.samples, c = f.channels;
            if (d <= 0 || c <= 0)
                continue;
            for (int k = 0; k < 10; ++k)
            {
                // Splits d samples into ten parts that add up to exactly d: 1102 samples give 111,
                // then 110, and so on. A frame with fewer than ten samples has empty parts, hence
                // the divisor of at least 1.
                const auto nk = (d * (k + 1) + 9) / 10 - (d * k + 9) / 10;
                const auto power = (double) f.subEnergy[k] / (double) std::max<juce::int64> (1, nk * c);
                // Silence becomes a finite -120 dB, which keeps it distinct from an unmeasured
                // step.
                e.values[(size_t) ((f.index - lowest) * 10 + k)] = std::max (-120.0, analysis::powerDb (power));
            }
        }
        return e;
    }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return Change::percentile (v, 50.0);
    }

    juce::var roundedOrNull (const std::optional<double>& v, int decimals)
    {
        return v.has_value() ? juce::var (analysis::roundToDecimals (*v, decimals)) : juce::var();
    }

    // The decay value of one end, or none when the fit is not trustworthy.
    std::optional<double> decayAt (const Envelope& e, int d, const Space::End& end, double note, double tailLevel,
                                   double floor)
    {
        const auto n = e.size();
        const auto limit = (int) std::min<juce::int64> (d + std::min<juce::int64> (50, end.length), n);
        // A result of 0 enters the median as no audible decay, whereas an empty optional leaves
        // this end out of it.
        if (d + 5 >= limit)
            return 0.0;

        // Sums for a straight line of level in dB against seconds, from 50 ms after the end and up
        // to 500 ms. It stops at the first step that is unmeasured, near the signal's floor or 60
        // dB below the note.
        double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0, syy = 0.0, lastX = 0.0;
        int m = 0;
        for (int k = 5; d + k < limit; ++k)
        {
            const auto y = e.values[(size_t) (d + k)];
            if (! std::isfinite (y) || y < floor || y < note - 60.0)
                break;
            const auto x = k * 0.01;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
            syy += y * y;
            lastX = x;
            ++m;
        }
        if (m < 3)
            return 0.0;

        const auto sxxC = sxx - sx * sx / m;
        const auto sxyC = sxy - sx * sy / m;
        const auto slope = sxxC > 0.0 ? sxyC / sxxC : 0.0;
        const auto r = -slope;
        const auto span = lastX - 0.05;
        // The squared error left around the fitted line, from the centred sums; m is at least 3
        // here, so m - 2 below is never 0.
        const auto sse = (syy - sy * sy / m) + r * sxyC;
        if (r * span <= 0.0)
            return std::nullopt;
        // The fall along the line must be at least twice the typical scatter around it.
        if (r * span < 2.0 * std::sqrt (std::max (0.0, sse) / (m - 2)))
            return std::nullopt;
        // A first 50 ms quieter than the later tail means the level rose again, so the line
        // describes no decay.
        if (e.meanLevel (d, d + 4) < tailLevel)
            return std::nullopt;
        // The time to fall 60 dB: 120 dB per second gives 0.5 s, and anything slower than 6 dB per
        // second is held at 10 s.
        return std::min (10.0, 60.0 / r);
    }
}

std::vector<Space::End> Space::endsOf (const std::vector<LevelFrame>& frames)
{
    std::vector<End> ends;
    const auto e = envelopeOf (frames);
    const auto n = e.size();
    const auto p95 = e.percentile (95.0);
    // Written as a negation so that a NaN percentile, from an envelope without any measured step,
    // also returns here.
    if (! (p95 > -80.0) || n < 15)
        return ends;

    for (int i = 10; i + 5 <= n;)
    {
        int j = i + 1;
        if (e.allFinite (i - 10, i + 4))
        {
            const auto before = e.meanLevel (i - 10, i - 1);
            const auto after = e.meanLevel (i, i + 4);
            // The 100 ms before must be loud for this signal and the next 50 ms at least 6 dB
            // lower: -20 dB followed by -26 dB qualifies.
            if (before >= p95 - 30.0 && before > -80.0 && after <= before - 6.0)
            {
                auto t = e.values[(size_t) i];
                // t follows the lowest level so far. After -40 dB a step at -35 dB continues the
                // fall, while one at -33 dB ends it.
                for (j = i + 1; j < n && e.finite (j) && e.values[(size_t) j] <= t + 6.0; ++j)
                    t = std::min (t, e.values[(size_t) j]);
                if (j - i >= 20)
                    ends.push_back ({ i + e.start, (juce::int64) (j - i) });
            }
        }
        // Resumes where the fall stopped, so one fall cannot yield two ends.
        i = j;
    }
    return ends;
}

Space::Reading Space::read (const std::vector<LevelFrame>& frames, const std::vector<End>& ends)
{
    Reading out;
    const auto e = envelopeOf (frames);
    const auto n = (juce::int64) e.size();
    const auto floor = e.percentile (5.0) + 6.0;

    std::vector<double> tails, decays;
    for (const auto& end : ends)
    {
        const auto d64 = end.start - e.start;
        // The end needs 10 steps before it and 20 after it in this signal too, whose envelope may
        // cover a different range.
        if (d64 < 10 || d64 + 20 > n)
            continue;
        const auto d = (int) d64;
        if (! e.allFinite (d - 10, d + 19))
            continue;

        const auto note = e.meanLevel (d - 10, d - 1);
        const auto tailLevel = e.meanLevel (d + 10, d + 19);
        // The tail is the level 100 to 200 ms after the end relative to the note: -20 dB followed
        // by -45 dB gives -25.
        tails.push_back (std::max (-60.0, tailLevel - note));

        // Without 12 dB between note and floor there is too little fall to fit, so only the tail
        // is kept.
        if (floor <= note - 12.0)
            if (const auto decay = decayAt (e, d, end, note, tailLevel, floor))
                decays.push_back (*decay);
    }

    // Counts the ends that gave a tail, even when fewer than three leave both medians unset; the
    // decay needs three values of its own.
    out.noteEnds = (juce::int32) tails.size();
    if (tails.size() >= 3)
    {
        out.tailDb = median (tails);
        if (decays.size() >= 3)
            out.decaySeconds = median (decays);
    }
    return out;
}

juce::var Space::toVar (const Reading& reading)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("tail_db", roundedOrNull (reading.tailDb, 1));
    o->setProperty ("decay_s", roundedOrNull (reading.decaySeconds, 2));
    o->setProperty ("note_ends", (int) reading.noteEnds);
    return juce::var (o);
}

juce::var Space::changeVar (const Reading& before, const Reading& after)
{
    auto* o = new juce::DynamicObject();
    juce::var tail, decay;
    // Two tails at the floor would subtract to 0 and look like no change, although their real
    // levels are unknown.
    if (before.tailDb && after.tailDb && ! (*before.tailDb <= -60.0 && *after.tailDb <= -60.0))
        tail = analysis::roundToDecimals (*after.tailDb - *before.tailDb, 1);
    if (before.decaySeconds && after.decaySeconds)
        decay = analysis::roundToDecimals (*after.decaySeconds - *before.decaySeconds, 2);
    o->setProperty ("tail_db", tail);
    o->setProperty ("decay_s", decay);
    return juce::var (o);
}
}
