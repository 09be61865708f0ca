#pragma once

#include <cmath>

namespace dorvel::analysis
{
// Rounds halves away from zero (2.5 -> 3, -2.5 -> -3). The framework's roundToInt
// rounds halves to even, which would make figures such as a 0.05 step drift.
inline long long roundHalfAway (double x) noexcept { return std::llround (x); }

// The value rounded to `decimals` places, halves away from zero (0.25 -> 0.3 at one
// place). The value is scaled by a whole power of ten, which is exact for such
// halves, where dividing by 0.1 would not be. Non-finite values pass through.
inline double roundToDecimals (double value, int decimals) noexcept
{
    if (! std::isfinite (value))
        return value;
    const auto scale = std::pow (10.0, decimals);
    return std::round (value * scale) / scale;
}

// Ten times the decimal logarithm of a power floored at `floor`.
inline double powerDb (double power, double floor = 1.0e-12) noexcept
{
    return 10.0 * std::log10 (power > floor ? power : floor);
}
}
