#pragma once

#include "tests/support/Scratch.h"

namespace dorvel::testing
{
// A scratch folder in which files and folders are made by relative path.
class TempTree
{
public:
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
        if (content.isEmpty())
        {
            f.deleteFile(); // the framework deletes a file it is given no bytes to write
            f.create();
        }
        else
            f.replaceWithData (content.getData(), content.getSize());
        return f;
    }

    juce::File file (const juce::String& relative, const juce::String& text) const
    {
        return file (relative, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

private:
    ScratchFolder scratch;

public:
    const juce::File& root = scratch.file();
};
}
