#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace dorvel
{
// Stands in for the two macOS system services the rack asks about: the keyboard's
// modifier flags of the combined session state (CoreGraphics' event source) and the
// calling thread's quality-of-service class (pthread's QoS calls). This system has
// neither, so the flags read as "no key held" and the QoS change as "not available".
// Tests can force the flags to exercise the safe-mode key decision.
namespace macsystem
{
    // Flag bits as the event source reports them.
    constexpr juce::uint64 shiftKeyFlag = 0x20000;
    constexpr juce::uint64 alternateKeyFlag = 0x80000;

    // The modifier flags held right now (0 here, unless a test forced a value).
    juce::uint64 combinedSessionModifierFlags() noexcept;

    // Sets the calling thread's quality of service to the default class with relative
    // priority 0; true on success. Not available here: always false.
    bool setCurrentThreadToDefaultQualityOfService() noexcept;

    // Forces the answer of combinedSessionModifierFlags until reset (nullopt restores
    // the real answer). For tests.
    void forceModifierFlagsForTesting (std::optional<juce::uint64> flags) noexcept;
}
}
