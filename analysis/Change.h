#pragma once

#include "analysis/LevelWindow.h"

#include <juce_core/juce_core.h>

#include <array>
#include <optional>
#include <vector>

namespace dorvel
{
// How the level changed between two signals, frame by frame, in dB.
struct LevelChange
{
    std::optional<double> median, p10, p90, p95, mean; // present from 5 matched pairs on
    juce::int32 frames = 0;                              // matched frame pairs
};

// What a processing stage did to the sound: level changes from matched level frames
// and tone changes per third-octave band with the loudness change taken out.
namespace Change
{
    using Bands = std::array<float, 31>;

    // Nearest-rank percentile (p in percent) of ascending, non-empty values.
    double percentile (const std::vector<double>& sorted, double p);

    // Frames are matched by their index; a pair whose before frame is below -60 dB
    // is left out.
    LevelChange levelChange (const std::vector<LevelFrame>& before, const std::vector<LevelFrame>& after);

    juce::var toVar (const LevelChange& change);

    // 31 band changes relative to each signal's loudness, or null when either
    // loudness is below -70 or not a number.
    juce::var bandsDelta (const Bands& before, double beforeLoudness, const Bands& after, double afterLoudness);

    // A loudness measured on the channel powers, moved to the mono mix that the
    // bands are measured on: by the share of the power (mid plus side, band by
    // band) that the mid holds. So the bands' changes take out the level change
    // of their own mix, and an image that collapses to mono, which keeps its
    // mid and loses its side, does not read as a change in every band. The
    // loudness as it is when the bands hold no power.
    double monoMixLoudness (double loudness, const Bands& mid, const Bands& side);

    // The same for the side signal, floored 40 dB below each band's own level.
    juce::var sideBandsDelta (const Bands& beforeSide, const Bands& before, double beforeLoudness,
                              const Bands& afterSide, const Bands& after, double afterLoudness);
}
}
