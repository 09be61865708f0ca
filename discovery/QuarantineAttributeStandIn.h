#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// The system marks files that came from the internet with the extended attribute
// "com.apple.quarantine", and refuses to load plug-ins that carry it until the user
// allows them. This machine has no such attribute; a user extended attribute of the
// same name on the file or bundle stands in for it. Read with getxattr: no command,
// no shell, and it follows symbolic links like the system's loader does.
namespace quarantineAttribute
{
    // The name of the stand-in attribute.
    inline constexpr const char* name = "user.com.apple.quarantine";

    // Whether the file or folder at this absolute path carries the attribute. False
    // when nothing is there or the file system keeps no extended attributes.
    bool isPresent (const juce::File& file);

    // Sets or removes the attribute (for tests and tools). True on success.
    bool set (const juce::File& file, const juce::String& value);
    bool remove (const juce::File& file);
}
}
