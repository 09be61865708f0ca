#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// Writes lines to the process's log as "[<component>] <message>", the one
// shape of every component's log line. A file keeps one as `log`:
//     constexpr ComponentLog log { "RackChain" };
class ComponentLog
{
public:
    explicit constexpr ComponentLog (const char* componentName) noexcept : component (componentName) {}

    void operator() (const juce::String& line) const
    {
        juce::Logger::writeToLog ("[" + juce::String (component) + "] " + line);
    }

private:
    const char* component;
};
}
