#pragma once

#include <juce_events/juce_events.h>

namespace dorvel
{
// True on the framework's message thread; false on every other thread and
// while no message manager exists.
inline bool onMessageThread() noexcept
{
    return juce::MessageManager::existsAndIsCurrentThread();
}
}
