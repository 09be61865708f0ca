#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

namespace dorvel
{
// A child of a folder: folder / "name" / "deeper".
inline juce::File operator/ (const juce::File& folder, const juce::String& name) { return folder.getChildFile (name); }
}

namespace dorvel::testing
{
// A fresh folder under the temporary folder, removed with everything in it.
class ScratchFolder
{
public:
    ScratchFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("dorvel-scan-test-" + juce::Uuid().toString()))
    {
        folder.createDirectory();
    }

    ~ScratchFolder() { folder.deleteRecursively(); }

    const juce::File& get() const noexcept { return folder; }
    juce::File operator/ (const juce::String& name) const { return folder.getChildFile (name); }

private:
    juce::File folder;
};

inline std::string bytesOf (const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

inline void writeBytes (const juce::File& f, const std::string& bytes)
{
    f.getParentDirectory().createDirectory();
    f.replaceWithData (bytes.data(), bytes.size());
}

// A file's text lines, split at CR LF or LF, without a trailing empty line.
inline juce::StringArray linesOf (const juce::File& f)
{
    juce::StringArray lines;
    lines.addLines (f.loadFileAsString());
    while (! lines.isEmpty() && lines[lines.size() - 1].isEmpty())
        lines.remove (lines.size() - 1);
    return lines;
}

// A folder that looks like a Linux VST3 bundle (nothing in it loads).
inline juce::File makeFakeBundle (const juce::File& parent, const juce::String& name)
{
    auto bundle = parent.getChildFile (name);
    writeBytes (bundle.getChildFile ("Contents/x86_64-linux/" + bundle.getFileNameWithoutExtension() + ".so"), "not code");
    return bundle;
}
}
