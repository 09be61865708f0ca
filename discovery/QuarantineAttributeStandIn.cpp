/*
 * Tests, writes and deletes one extended attribute on a file through the system's xattr calls;
 * errors come back only as false.
 */
#include "discovery/QuarantineAttributeStandIn.h"

#include <sys/xattr.h>

namespace dorvel
{
bool quarantineAttribute::isPresent (const juce::File& file)
{
    if (! file.exists())
        return false;
    // With size 0 the call only reports the value's length, so an attribute with an empty value
    // also counts as present.
    return ::getxattr (file.getFullPathName().toRawUTF8(), name, nullptr, 0) >= 0;
}

bool quarantineAttribute::set (const juce::File& file, const juce::String& value)
{
    const auto bytes = value.toStdString();
    return ::setxattr (file.getFullPathName().toRawUTF8(), name, bytes.data(), bytes.size(), 0) == 0;
}

bool quarantineAttribute::remove (const juce::File& file)
{
    return ::removexattr (file.getFullPathName().toRawUTF8(), name) == 0;
}
}
