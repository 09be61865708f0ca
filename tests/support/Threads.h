#pragma once

#include <juce_core/juce_core.h>

namespace dorvel::testing
{
// How many of this process's threads carry the name, as Linux keeps it: cut to 15 bytes.
inline int threadsNamed (const juce::String& name)
{
    int count = 0;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        if (task.getChildFile ("comm").loadFileAsString().trim() == name.substring (0, 15))
            ++count;
    return count;
}
}
