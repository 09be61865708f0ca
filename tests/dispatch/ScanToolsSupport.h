#pragma once

#include "tests/dispatch/ChainToolsSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/MessageThread.h"

#include <gtest/gtest.h>

#include <atomic>

// Racks that scan with the real dorvel_scanner child: fixture bundles installed in
// a scratch home's ".vst3" folder, where the VST3 format looks for plug-ins.
namespace dorvel::testing
{
// One rack's tools over its own scanner on a shared cache folder.
struct ScanRack
{
    ScanRack (juce::AudioPluginFormatManager& formats, const juce::File& cacheFolder)
        : scanner (formats, cacheFolder),
          chain (formats),
          undo (chain),
          dispatcher (RackContext { formats, scanner, chain, undo, analysis, {}, nullptr, {}, nullptr, nullptr, nullptr,
                                    nullptr })
    {
    }

    juce::var call (const juce::String& tool, const juce::String& arguments = "{}")
    {
        return dispatcher.call (tool, json (arguments));
    }

    // Polls without arguments, as callers do, until the scan is over.
    juce::var waitForScan()
    {
        juce::var last;
        EXPECT_TRUE (pumpUntil (
            [&] {
                last = resultOf (call ("scan_plugins"));
                return ! (bool) last["scan_in_progress"];
            },
            120000));
        return last;
    }

    PluginScanner scanner;
    RackChain chain;
    UndoStack undo;
    AnalysisEngine analysis { 0 };
    ToolDispatcher dispatcher;
};

// A scratch home with its ".vst3" folder, the real scanner, and the VST3 format
// (with the test format posing as "AudioUnit" when asked for).
struct ScanRig
{
    explicit ScanRig (bool withAudioUnits = false)
    {
        vst3Folder.createDirectory();
        formats.addFormat (new juce::VST3PluginFormat());
        if (withAudioUnits)
            formats.addFormat (new TestPluginFormat ("AudioUnit"));
        rack = std::make_unique<ScanRack> (formats, cacheFolder);
    }

    // Installs a fixture bundle; answers its plugin_id.
    juce::String install (const char* bundle)
    {
        const auto target = vst3Folder.getChildFile (bundle);
        EXPECT_TRUE (fixtureBundle (bundle).copyDirectoryTo (target));
        return target.getFullPathName();
    }

    ScratchFolder scratch;
    ScopedEnv home { "HOME", (scratch / "home").getFullPathName().toStdString() };
    ScopedEnv scannerPath { "DORVEL_SCANNER_PATH", juce::String (DORVEL_SCANNER_BINARY).toStdString() };
    ScopedEnv armed { fixtures::disarmVariable, std::nullopt };
    juce::File vst3Folder = scratch / "home/.vst3";
    juce::File cacheFolder = scratch / "data";
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<ScanRack> rack;
};

// Holds every scanner child at its start until opened (the scan thread waits there).
struct ChildGate
{
    explicit ChildGate (PluginScanner& scanner)
    {
        scanner.onChildStarted = [this] (int pid, const juce::String&) {
            lastPid.store (pid);
            ++started;
            open.wait (-1);
        };
    }

    juce::WaitableEvent open { true };
    std::atomic<int> lastPid { 0 }, started { 0 };
};

}
