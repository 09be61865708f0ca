/*
 * Answers the modifier-flag query with 0 or a value forced by a test, and refuses the
 * quality-of-service change.
 */
#include "rack/MacSystemStandIn.h"

#include <atomic>

namespace dorvel
{
namespace
{
    std::atomic<bool> flagsForced { false };
    std::atomic<juce::uint64> forcedFlags { 0 };
}

juce::uint64 macsystem::combinedSessionModifierFlags() noexcept
{
    if (flagsForced.load (std::memory_order_acquire))
        return forcedFlags.load (std::memory_order_acquire);
    return 0; // no keyboard state of the window session to ask here
}

bool macsystem::setCurrentThreadToDefaultQualityOfService() noexcept
{
    return false;
}

void macsystem::forceModifierFlagsForTesting (std::optional<juce::uint64> flags) noexcept
{
    if (flags.has_value())
    {
        // The value goes in before the flag: a reader that sees the flag with acquire order then
        // also sees this value.
        forcedFlags.store (*flags, std::memory_order_release);
        flagsForced.store (true, std::memory_order_release);
    }
    else
    {
        flagsForced.store (false, std::memory_order_release);
    }
}
}
