#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace dorvel::scanner
{
// What the scanner writes where a person or the rack reads it.
struct Io
{
    std::function<void (const juce::String&)> out; // standard output
    std::function<void (const juce::String&)> err; // standard error
};

inline constexpr const char* usageLine =
    "usage: dorvel_scanner <format> <fileOrIdentifier> [--no-hub] [--switches] [--out <file>]";

// The last line of the --out file, with the exit status after it: a host that could
// not wait for the scanner (one that ignores SIGCHLD or reaps children itself) reads
// the status here. PluginScanner reads the same words.
inline constexpr const char* exitLinePrefix = "scanner exit status: ";

// Examines one plug-in: `arguments` as the program got them (its path first), then the
// format name, the file or identifier and the options. `addFormats` fills the format
// manager once the options are read (so DORVEL_NO_HUB is set before any plug-in code
// loads). Answers the exit status: 0 types found, 1 none, 2 usage error or unknown
// format, 3 when the plug-in threw while it was examined.
int run (const juce::StringArray& arguments,
         const std::function<void (juce::AudioPluginFormatManager&)>& addFormats,
         const Io& io);

// The switch listing of the first type (one JSON object), as --switches writes it.
juce::var switchListing (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& first,
                         const juce::String& fileOrIdentifier);
}
