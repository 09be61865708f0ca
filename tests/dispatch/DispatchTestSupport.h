#pragma once

#include "analysis/AnalysisEngine.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"
#include "tests/rack/ChainTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestPluginFormat.h"

#include <memory>

namespace dorvel::testing
{
// A tool dispatcher over a chain of test-format plug-ins, with its undo stack,
// session, scanner and analysis engine; it counts the project changes it reports
// and keeps an activity log.
struct DispatcherRig
{
    DispatcherRig()
    {
        addTestFormats (formats);
        chain = std::make_unique<RackChain> (formats);
        undoStack = std::make_unique<UndoStack> (*chain);
        session = std::make_unique<SessionState> (*chain, *undoStack, SessionState::Hooks {});
        scanner = std::make_unique<PluginScanner> (formats, scratch.file());
        dispatcher = std::make_unique<ToolDispatcher> (RackContext { formats, *scanner, *chain, *undoStack, analysis, {}, *session,
                                                                     [this] { ++projectChanges; }, &log, nullptr, nullptr, nullptr });
    }

    ~DispatcherRig()
    {
        dispatcher.reset();
        session.reset();
        undoStack.reset();
        chain.reset();
    }

    // Creates and appends a slot; answers its uid.
    juce::uint64 add (const ScriptHandle& script) { return appendScript (*chain, script); }

    ScratchFolder scratch;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<RackChain> chain;
    std::unique_ptr<UndoStack> undoStack;
    std::unique_ptr<SessionState> session;
    std::unique_ptr<PluginScanner> scanner;
    AnalysisEngine analysis { 0 };
    ActivityLog log;
    int projectChanges = 0;
    std::unique_ptr<ToolDispatcher> dispatcher;
};
}
