#pragma once

#include "analysis/AnalysisEngine.h"
#include "analysis/ShadowRender.h"
#include "discovery/CrashPedal.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/RackChain.h"
#include "rack/SafeJson.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"
#include "tests/rack/ChainTestSupport.h"
#include "tests/support/RackRig.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestPluginFormat.h"

#include <gtest/gtest.h>

#include <memory>

namespace dorvel::testing
{
// JSON text as a call carries it, read as the rack reads outside input.
inline juce::var json (const juce::String& text)
{
    juce::var value;
    const auto result = SafeJson::parse (text, value);
    EXPECT_TRUE (result.wasOk()) << text << ": " << result.getErrorMessage();
    return value;
}

// A tool dispatcher over a chain of test-format plug-ins, with its undo stack,
// session, scanner and analysis engine (and, when asked, a renderer and a crash
// record that the chain notes its loads in); it counts the project changes it
// reports and keeps an activity log.
struct DispatcherRig : RackParts
{
    explicit DispatcherRig (bool withRenderer = false, bool withCrashPedal = false)
    {
        addTestFormats (formats);
        Wiring wiring;
        if (withCrashPedal)
            wiring.crashFolder = scratch.file().getChildFile ("crash");
        wiring.shadowRenderer = withRenderer;
        wiring.activity = true;
        wiring.onProjectChanged = [this] { projectChanged(); };
        wire (std::move (wiring));
    }

    // The dispatcher goes before the counters its project-changed hook writes.
    ~DispatcherRig() { unwire(); }

    // Creates and appends a slot; answers its uid.
    juce::uint64 add (const ScriptHandle& script, const juce::String& format = "VST3")
    {
        return appendScript (*chain, script, format);
    }

    // One call as a client sends it: the tool and its arguments as JSON text.
    juce::var call (const juce::String& tool, const juce::String& arguments = "{}")
    {
        return dispatcher->call (tool, json (arguments));
    }

    ToolDispatcher& tools() { return *dispatcher; }

    // Makes the script's plug-in known to the scanner, as a scan would; answers its plugin_id.
    juce::String know (const ScriptHandle& script, const juce::String& format = "VST3")
    {
        const auto d = script.description (format);
        scanner->knownList().addType (d);
        return d.fileOrIdentifier;
    }

    void projectChanged()
    {
        ++projectChanges;
        if (throwOnProjectChange)
            throw std::runtime_error ("the host refused the notice");
    }

    int projectChanges = 0;
    bool throwOnProjectChange = false;
};
}
