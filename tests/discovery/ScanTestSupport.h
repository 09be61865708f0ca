#pragma once

#include "tests/support/Scratch.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <string>

namespace dorvel
{
// A child of a folder: folder / "name" / "deeper".
inline juce::File operator/ (const juce::File& folder, const juce::String& name) { return folder.getChildFile (name); }
}

namespace dorvel::testing
{
// Ignores SIGCHLD for its life, as some hosts do: the system then reaps every child
// itself and no wait can learn how one ended.
struct IgnoredChildSignal
{
    struct sigaction previous {};

    IgnoredChildSignal()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction (SIGCHLD, &ignore, &previous);
    }
    ~IgnoredChildSignal() { ::sigaction (SIGCHLD, &previous, nullptr); }

    IgnoredChildSignal (const IgnoredChildSignal&) = delete;
    IgnoredChildSignal& operator= (const IgnoredChildSignal&) = delete;
};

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

// A VST3 plug-in by identifier and name, as the crash pedal is told of a load.
inline juce::PluginDescription describe (const juce::String& id, const juce::String& name)
{
    juce::PluginDescription d;
    d.fileOrIdentifier = id;
    d.name = name;
    d.pluginFormatName = "VST3";
    return d;
}

// A folder that looks like a Linux VST3 bundle (nothing in it loads).
inline juce::File makeFakeBundle (const juce::File& parent, const juce::String& name)
{
    auto bundle = parent.getChildFile (name);
    writeBytes (bundle.getChildFile ("Contents/x86_64-linux/" + bundle.getFileNameWithoutExtension() + ".so"), "not code");
    return bundle;
}
}
