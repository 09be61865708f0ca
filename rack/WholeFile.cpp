#include "rack/WholeFile.h"

#include "rack/Platform.h"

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
}
