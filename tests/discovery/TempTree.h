#pragma once

#include <juce_core/juce_core.h>

namespace dorvel::testing
{
// A scratch folder removed with the object; files and folders are made by relative path.
class TempTree
{
public:
    TempTree()
        : root (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("dorvel-presets-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64())))
    {
        root.createDirectory();
    }

    ~TempTree() { root.deleteRecursively (false); }

    juce::File operator[] (const juce::String& relative) const { return root.getChildFile (relative); }

    juce::File folder (const juce::String& relative) const
    {
        auto f = root.getChildFile (relative);
        f.createDirectory();
        return f;
    }

    juce::File file (const juce::String& relative, const juce::MemoryBlock& content) const
    {
        auto f = root.getChildFile (relative);
        f.getParentDirectory().createDirectory();
        f.replaceWithData (content.getData(), content.getSize());
        return f;
    }

    juce::File file (const juce::String& relative, const juce::String& text) const
    {
        return file (relative, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

    const juce::File root;
};
}
