/*
 * Supplies three clocks that read real time until a manual clock takes over. The manual values and
 * the switch are shared by the whole process, so only one ScopedManualClock should live at a time:
 * the end of any one returns every reader to real time.
 */
#include "rack/Clock.h"

#include <atomic>
#include <chrono>

namespace dorvel
{
namespace
{
    std::atomic<bool> manual { false };
    std::atomic<juce::uint32> manualCounter { 0 };
    std::atomic<juce::int64> manualEpoch { 0 };
    std::atomic<juce::int64> manualMonotonic { 0 };
}

juce::uint32 clock::millisecondCounter() noexcept
{
    if (manual.load (std::memory_order_acquire))
        return manualCounter.load (std::memory_order_acquire);
    return juce::Time::getMillisecondCounter();
}

juce::int64 clock::epochMs() noexcept
{
    if (manual.load (std::memory_order_acquire))
        return manualEpoch.load (std::memory_order_acquire);
    return juce::Time::currentTimeMillis();
}

juce::int64 clock::monotonicMs() noexcept
{
    if (manual.load (std::memory_order_acquire))
        return manualMonotonic.load (std::memory_order_acquire);
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

ScopedManualClock::ScopedManualClock (juce::uint32 counterStart, juce::int64 epochStart)
{
    manualCounter.store (counterStart);
    manualEpoch.store (epochStart);
    manualMonotonic.store (1'000'000);
    // Switched on last, with release order, so a thread that sees the switch through its acquire
    // load also sees the start values.
    manual.store (true, std::memory_order_release);
}

ScopedManualClock::~ScopedManualClock()
{
    manual.store (false, std::memory_order_release);
}

void ScopedManualClock::advance (juce::int64 ms) noexcept
{
    // Wraps at 32 bits as the real counter does: 4294967295 advanced by 2 gives 1, while the
    // 64-bit clocks go on.
    manualCounter.fetch_add (static_cast<juce::uint32> (ms));
    manualEpoch.fetch_add (ms);
    manualMonotonic.fetch_add (ms);
}

void ScopedManualClock::setCounter (juce::uint32 counter) noexcept { manualCounter.store (counter); }
void ScopedManualClock::setEpoch (juce::int64 epoch) noexcept { manualEpoch.store (epoch); }
}
