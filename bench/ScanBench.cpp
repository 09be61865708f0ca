// What one out-of-process scan costs beyond the plug-in's own load time: starting the
// scanner child, its output file, parsing the descriptions and writing the cache.
//
//   ScanOnePlugin/<i>     the whole scan of fixture i (child, output file, parse, stamp, log line)
//   ScanAndSave/<i>       the same plus writing the cache files, as a scan of one plug-in does
//   SaveCache             writing the cache files alone (once per scan, not per plug-in)
//   ScannerChild/<i>      the scanner child alone on fixture i (start, framework, load, write)
//   ScannerChildNoPlugin  the scanner child on a path that holds nothing (start and framework only)
//   RecordOutcome         reading one child's output, parsing it, the stamp and the log line
//
// The plug-in's own load is ScannerChild - ScannerChildNoPlugin; the cost beyond it is
// ScanOnePlugin minus that, plus SaveCache shared by all plug-ins of a scan. The aim is
// under 50 ms per plug-in.

#include "discovery/ChildProcessRunner.h"
#include "discovery/PluginScanner.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
const juce::File scannerBinary { DORVEL_SCANNER_BINARY };
const juce::File fixtureFolder { DORVEL_FIXTURE_PLUGIN_DIR };
const char* const fixtures[] = { "DorvelFixtureGain.vst3", "DorvelFixtureLatency.vst3" };

juce::File freshFolder()
{
    auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                 .getChildFile ("dorvel-scan-bench-" + juce::Uuid().toString());
    f.createDirectory();
    return f;
}

void scanFixture (benchmark::State& state, bool save)
{
    const auto folder = freshFolder();
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    dorvel::PluginScanner scanner (formats, folder);
    const auto id = fixtureFolder.getChildFile (fixtures[state.range (0)]).getFullPathName();

    for (auto _ : state)
    {
        scanner.scanIdentifiersOutOfProcess ("VST3", { id }, scannerBinary, 60000, false);
        if (save)
            benchmark::DoNotOptimize (scanner.save());
    }

    if (scanner.knownList().getNumTypes() != 1)
        state.SkipWithError ("the fixture was not found");
    folder.deleteRecursively();
}

void ScanOnePlugin (benchmark::State& state) { scanFixture (state, false); }
void ScanAndSave (benchmark::State& state) { scanFixture (state, true); }

void SaveCache (benchmark::State& state)
{
    const auto folder = freshFolder();
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    dorvel::PluginScanner scanner (formats, folder);
    for (auto* name : fixtures)
    {
        const auto id = fixtureFolder.getChildFile (name).getFullPathName();
        scanner.scanIdentifiersOutOfProcess ("VST3", { id }, scannerBinary, 60000, false);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize (scanner.save());
    folder.deleteRecursively();
}

void runChild (benchmark::State& state, const juce::String& id)
{
    const auto out = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("dorvel-scan-bench-" + juce::Uuid().toString() + ".txt");
    for (auto _ : state)
    {
        dorvel::ChildProcessRunner child;
        child.start ({ scannerBinary.getFullPathName(), "VST3", id, "--no-hub", "--out", out.getFullPathName() });
        child.waitForEnd (60000);
        out.deleteFile();
    }
}

void ScannerChild (benchmark::State& state)
{
    runChild (state, fixtureFolder.getChildFile (fixtures[state.range (0)]).getFullPathName());
}

void ScannerChildNoPlugin (benchmark::State& state)
{
    runChild (state, fixtureFolder.getChildFile ("Absent.vst3").getFullPathName());
}

void RecordOutcome (benchmark::State& state)
{
    const auto folder = freshFolder();
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    dorvel::PluginScanner scanner (formats, folder);
    const auto id = fixtureFolder.getChildFile (fixtures[0]).getFullPathName();

    juce::OwnedArray<juce::PluginDescription> found;
    formats.getFormat (0)->findAllTypesForFile (found, id);
    if (found.isEmpty())
    {
        state.SkipWithError ("the fixture was not found");
        return;
    }
    const auto output = folder.getChildFile ("output.txt");
    output.replaceWithText (found[0]->createXml()->toString (juce::XmlElement::TextFormat().singleLine()) + "\n");

    for (auto _ : state)
    {
        const auto text = output.loadFileAsString();
        juce::StringArray lines;
        lines.addLines (text);
        for (auto& line : lines)
            if (auto xml = juce::parseXML (line))
            {
                juce::PluginDescription d;
                if (d.loadFromXml (*xml))
                    scanner.knownList().addType (d);
            }
        scanner.recordStamp ("VST3", id);
        scanner.appendScanLog (id, "ok", 0, 1, text);
    }
    folder.deleteRecursively();
}
}

BENCHMARK (ScanOnePlugin)->DenseRange (0, 1)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (ScanAndSave)->DenseRange (0, 1)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (SaveCache)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (ScannerChild)->DenseRange (0, 1)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (ScannerChildNoPlugin)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (RecordOutcome)->Unit (benchmark::kMicrosecond)->UseRealTime();

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI framework;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
