#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// The rack's clocks. Everything that measures a time window asks these instead of
// the framework, so that tests can move time by hand (including across the wrap of
// the 32-bit millisecond counter) without sleeping.
namespace clock
{
    // The framework's wrapping millisecond counter; compare with `elapsed` or `reached`.
    juce::uint32 millisecondCounter() noexcept;

    // Milliseconds since the epoch (wall clock).
    juce::int64 epochMs() noexcept;

    // A monotonic millisecond count that never wraps and never jumps backwards.
    juce::int64 monotonicMs() noexcept;

    // Milliseconds from `since` to `now` on the wrapping counter.
    inline juce::uint32 elapsed (juce::uint32 now, juce::uint32 since) noexcept { return now - since; }

    // True when `now` is at or past `deadline` on the wrapping counter (a signed
    // difference, so a deadline just after the wrap is not seen as long past).
    inline bool reached (juce::uint32 now, juce::uint32 deadline) noexcept
    {
        return static_cast<juce::int32> (now - deadline) >= 0;
    }
}

// Replaces the clocks for its lifetime; time moves only when told. Any thread may
// read the clocks meanwhile.
class ScopedManualClock
{
public:
    explicit ScopedManualClock (juce::uint32 counterStart = 1000,
                                juce::int64 epochStart = 1'700'000'000'000LL);
    ~ScopedManualClock();

    void advance (juce::int64 ms) noexcept;
    void setCounter (juce::uint32 counter) noexcept;
    void setEpoch (juce::int64 epochMs) noexcept;

    ScopedManualClock (const ScopedManualClock&) = delete;
    ScopedManualClock& operator= (const ScopedManualClock&) = delete;
};
}
