#pragma once

#include "analysis/AnalysisEngine.h"
#include "analysis/CaptureBuffer.h"
#include "analysis/ShadowRender.h"
#include "discovery/CrashPedal.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"
#include "tests/support/Scratch.h"

#include <functional>
#include <memory>

namespace dorvel::testing
{
// One rack's parts wired as RackProcessor wires them: a chain over the formats,
// its undo stack, the analysis engine, the session state, the scanner, and the
// tool dispatcher whose context holds them, with the crash record, the renderer,
// the capture ring and the activity log that a rig asks for. The tool tests' rigs
// and the benchmarks build their racks here, so that a new part of the rack is
// wired in this one place as in the processor.
//
// The owner adds its formats, may make and fill the chain first (`makeChain`),
// then calls `wire`; `unwire` (also run at destruction) takes the parts down,
// the dispatcher first.
struct RackParts
{
    struct Wiring
    {
        juce::File scannerFolder;            // the scanner's cache folder; the scratch folder when none
        juce::File scannerPath;              // the scanner executable; none by default
        juce::File crashFolder;              // when set, a crash record there that the chain and renderer note their loads in
        bool shadowRenderer = false;         // the rack's own renderer over the formats
        CaptureRenderer* renderer = nullptr; // a renderer of the rig's own instead
        bool captureRing = false;            // the capture ring, prepared at 48 kHz
        bool activity = false;               // the activity log
        std::function<void()> onProjectChanged;
    };

    RackParts() = default;
    ~RackParts() { unwire(); }

    void makeChain() { chain = std::make_unique<RackChain> (formats); }

    void wire (Wiring wiring)
    {
        if (chain == nullptr)
            makeChain();
        if (wiring.crashFolder != juce::File())
        {
            pedal = std::make_unique<CrashPedal> (wiring.crashFolder);
            chain->setLoadRecorder (pedal.get());
        }
        undoStack = std::make_unique<UndoStack> (*chain);
        if (wiring.shadowRenderer)
        {
            shadow = std::make_unique<ShadowRender> (formats);
            if (pedal != nullptr)
                shadow->setCrashPedal (pedal.get());
        }
        session = std::make_unique<SessionState> (*chain, *undoStack, SessionState::Hooks {});
        scanner = std::make_unique<PluginScanner> (formats, wiring.scannerFolder != juce::File() ? wiring.scannerFolder : scratch.file());
        if (wiring.captureRing)
            ring.prepare (48000.0);
        auto* renderer = wiring.renderer != nullptr ? wiring.renderer : static_cast<CaptureRenderer*> (shadow.get());
        dispatcher = std::make_unique<ToolDispatcher> (RackContext { formats, *scanner, *chain, *undoStack, analysis,
                                                                     wiring.scannerPath, session.get(),
                                                                     std::move (wiring.onProjectChanged),
                                                                     wiring.activity ? &log : nullptr, pedal.get(),
                                                                     wiring.captureRing ? &ring : nullptr, renderer });
    }

    void unwire()
    {
        dispatcher.reset();
        session.reset();
        if (shadow != nullptr)
            shadow->setCrashPedal (nullptr);
        shadow.reset();
        undoStack.reset();
        if (chain != nullptr)
            chain->setLoadRecorder (nullptr);
        chain.reset();
        pedal.reset();
    }

    ScratchFolder scratch;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<CrashPedal> pedal;
    std::unique_ptr<RackChain> chain;
    std::unique_ptr<UndoStack> undoStack;
    std::unique_ptr<SessionState> session;
    std::unique_ptr<PluginScanner> scanner;
    std::unique_ptr<ShadowRender> shadow;
    AnalysisEngine analysis { 0 };
    CaptureBuffer ring;
    ActivityLog log;
    std::unique_ptr<ToolDispatcher> dispatcher;
};
}
