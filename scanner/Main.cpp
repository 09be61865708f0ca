// The scanner program: examines one plug-in per run (see ScannerMain.h), writing to
// standard output and standard error.

#include "rack/Platform.h"
#include "scanner/ScannerMain.h"

#include <cstdio>

int main (int argc, char** argv)
{
    const dorvel::scanner::Io io {
        [] (const juce::String& text) {
            std::fwrite (text.toRawUTF8(), 1, text.getNumBytesAsUTF8(), stdout);
            std::fflush (stdout);
        },
        [] (const juce::String& text) {
            std::fwrite (text.toRawUTF8(), 1, text.getNumBytesAsUTF8(), stderr);
            std::fflush (stderr);
        }
    };

    return dorvel::scanner::run (dorvel::platform::commandLineArguments (argc, argv),
                                 [] (juce::AudioPluginFormatManager& formats) { formats.addDefaultFormats(); },
                                 io);
}
