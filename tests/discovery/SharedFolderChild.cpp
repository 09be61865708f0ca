// A stand-in host process for the tests of files that several hosts share in one data
// folder: it changes the shared files over and over, as a busy host would.
//
//   shared_folder_child cache <folder> <tag> <count>   load, add a type and a blacklist entry, save; <count> times
//   shared_folder_child log <file> <tag> <count>       log a line, then cut the log; <count> times

#include "discovery/PluginScanner.h"
#include "rack/FileLog.h"

#include <string>

int main (int argc, char** argv)
{
    if (argc < 5)
        return 2;
    const std::string mode = argv[1];
    const juce::File target (juce::String::fromUTF8 (argv[2]));
    const auto tag = juce::String::fromUTF8 (argv[3]);
    const auto count = juce::String (argv[4]).getIntValue();

    if (mode == "cache")
    {
        juce::AudioPluginFormatManager formats;
        for (int i = 0; i < count; ++i)
        {
            dorvel::PluginScanner scanner (formats, target);
            scanner.load();
            juce::PluginDescription d;
            d.pluginFormatName = "VST3";
            d.name = tag + " " + juce::String (i);
            d.fileOrIdentifier = "/plugins/" + tag + "-" + juce::String (i) + ".vst3";
            d.uniqueId = d.deprecatedUid = d.name.hashCode();
            scanner.knownList().addType (d);
            scanner.addToBlacklist ("/plugins/bad-" + tag + "-" + juce::String (i) + ".vst3");
            if (! scanner.save())
                return 3;
        }
        return 0;
    }

    if (mode == "log")
    {
        dorvel::ProcessLogger logger (target.getFullPathName());
        for (int i = 0; i < count; ++i)
        {
            logger.logMessage ("line " + tag + " " + juce::String (i));
            dorvel::FileLog::trim (target);
        }
        return 0;
    }
    return 2;
}
