// What callers pay to poll scan_plugins during a scan: the call without
// arguments through ToolDispatcher::call over a known list of 2000 types, 50 of
// them crash suspects (and some on each of the scanner's lists). The aim is
// under 10 ms per call.
//
//   scan_tool_bench [--benchmark_min_time=1]

#include "analysis/AnalysisEngine.h"
#include "discovery/CrashPedal.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/RackChain.h"
#include "rack/UndoStack.h"
#include "tests/support/RackRig.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
using namespace dorvel;
using namespace dorvel::testing;

// With these values types / suspects is 40, so the suspects are i = 3, 43, ... up to 1963: exactly
// 50. Keep the division whole if either number changes, or the count drifts.
constexpr int types = 2000;
constexpr int suspects = 50;

// The framework runs before the rack's parts are made and until they are gone.
struct Framework
{
    juce::ScopedJuceInitialiser_GUI gui;
};

// Framework stands first among the bases because C++ builds bases in that order and destroys them
// in reverse.
struct Rig : Framework, RackParts
{
    Rig()
    {
        folder.createDirectory();
        Wiring wiring;
        wiring.scannerFolder = folder;
        wiring.crashFolder = folder.getChildFile ("crash");
        wire (std::move (wiring));
        const char* names[] { "Pro-Q", "Bus Compressor", "Plate Reverb", "Tape Echo", "Saturator", "Utility" };
        juce::StringArray blacklisted, timedOut;
        CrashPedal::Entries entries;
        for (int i = 0; i < types; ++i)
        {
            juce::PluginDescription d;
            d.name = juce::String (names[i % 6]) + " " + juce::String (i);
            d.manufacturerName = "Maker " + juce::String (i % 40);
            d.pluginFormatName = i % 3 == 0 ? "AudioUnit" : "VST3";
            // The index keeps each identifier distinct: i = 3 gives "AudioUnit:aufx,P3,Mk3", i = 4
            // a path ending in "Plugin 4.vst3".
            d.fileOrIdentifier = i % 3 == 0 ? "AudioUnit:aufx,P" + juce::String (i) + ",Mk" + juce::String (i % 40)
                                            : "/Library/Audio/Plug-Ins/VST3/Plugin " + juce::String (i) + ".vst3";
            d.category = "Fx";
            d.uniqueId = i;
            scanner->knownList().addType (d);
            // Remainders 7 and 9 pick 20 types each. Neither set meets the suspects, whose
            // remainder modulo 20 is 3.
            if (i % 100 == 7)
                blacklisted.add (d.fileOrIdentifier);
            if (i % 100 == 9)
                timedOut.add (d.fileOrIdentifier);
            if (i % (types / suspects) == 3)
                entries[d.fileOrIdentifier] = { 2, "2026-01-02T03:04:05Z", d.name, false, {} };
        }
        // Both lists, one identifier to a line, must be on disk before load() is called, as
        // nothing else here hands them to the scanner.
        folder.getChildFile (PluginScanner::blacklistFile).replaceWithText (blacklisted.joinIntoString ("\n") + "\n");
        folder.getChildFile (PluginScanner::timedOutFile).replaceWithText (timedOut.joinIntoString ("\n") + "\n");
        scanner->load();
        pedal->writeSuspects (entries);
    }

    ~Rig()
    {
        // The parts are unwired while their folder still exists; deleting it comes after.
        unwire();
        folder.deleteRecursively();
    }

    // This initialiser runs before the constructor's body, which already uses the folder. The Uuid
    // keeps runs apart.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("dorvel-scan-bench-" + juce::Uuid().toString());
};

void scanPluginsListing (benchmark::State& state)
{
    // Filling the list happens outside the loop, so it is not timed.
    Rig rig;
    const juce::var noArguments (new juce::DynamicObject());
    int rows = 0;
    for (auto _ : state)
    {
        const auto answer = rig.dispatcher->call ("scan_plugins", noArguments);
        rows = answer["result"]["plugins"].size();
        benchmark::DoNotOptimize (rows);
    }
    // The row count shows that the timed calls really returned a list.
    state.counters["rows"] = rows;
}
}

BENCHMARK (scanPluginsListing)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
