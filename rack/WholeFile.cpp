#include "rack/WholeFile.h"

#include "rack/Platform.h"

#include <limits>

namespace dorvel
{
bool writeWholeText (const juce::File& target, const juce::String& text)
{
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out (temporary.getFile());
        if (out.failedToOpen())
            return false;
        if (! out.writeText (text, false, false, "\r\n"))
            return false;
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    return platform::replaceFile (temporary.getFile(), target);
}

bool readAtMost (const juce::File& file, juce::int64 limit, juce::MemoryBlock& out)
{
    out.reset();
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return false;
    const auto length = in.getTotalLength();
    if (length < 0 || length > limit || length > std::numeric_limits<int>::max())
        return false;
    if (length > 0)
    {
        out.setSize (static_cast<size_t> (length));
        if (in.read (out.getData(), static_cast<int> (length)) != static_cast<int> (length))
        {
            out.reset();
            return false;
        }
    }
    char extra;
    if (in.read (&extra, 1) > 0)
    {
        out.reset();
        return false;
    }
    return true;
}
}
