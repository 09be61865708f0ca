#pragma once

#include "analysis/CaptureRenderer.h"
#include "discovery/PresetLibrary.h"
#include "dispatch/AsyncTools.h"
#include "rack/ChainSnapshot.h"
#include "rack/SlotInfo.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace dorvel
{
class ActivityLog;
class AnalysisEngine;
class CaptureBuffer;
class CrashPedal;
class PluginScanner;
class RackChain;
class SessionState;
class UndoStack;

// What a rack hands its tool layer. The rack outlives the dispatcher, which keeps
// only these references; the pointers may be null.
struct RackContext
{
    juce::AudioPluginFormatManager& formatManager;
    PluginScanner& scanner;
    RackChain& chain;
    UndoStack& undo;
    AnalysisEngine& analysis;
    juce::File scannerPath;
    SessionState* session = nullptr;
    std::function<void()> onProjectChanged; // the host is to be told that the project changed
    ActivityLog* activity = nullptr;
    CrashPedal* crashPedal = nullptr;
    CaptureBuffer* capture = nullptr;
    CaptureRenderer* shadow = nullptr; // the rack's shadow renderer
};

// The rack's tools: every action the assistant, a hub client or the page asks
// for arrives as a tool name and a JSON arguments object and leaves as one tool
// answer, {"ok": true, "result": ...} or {"ok": false, "error": text}.
//
// Around the handlers it keeps the rack revision (raised by every applied
// change, checked against a writer's "expect_revision"), the chain as it stood
// after the last change (the "before" of the next undo step, so that a write
// captures the chain once), the project-state refresh, the activity entries and
// the notes of changes made outside the tools.
//
// Message thread only.
class ToolDispatcher
{
public:
    // A tool handler: the arguments are always an object.
    using Handler = std::function<juce::var (ToolDispatcher&, const juce::var& arguments)>;

    static constexpr const char* closingText = "the capture measurement was cancelled: the rack is closing";
    static constexpr const char* notWantedText = "the capture measurement was cancelled: nobody is waiting for it any more";
    static constexpr const char* chainChangedText = "the chain changed during this call; read chain_state and try again";
    static constexpr const char* notStoppedText = "the previous capture render has not stopped yet; measure again later";
    static constexpr const char* noCaptureText =
        "no capture yet: nothing has played through this rack since it was opened; ask the user to play the section once";
    static constexpr const char* rackChangedText =
        "the rack changed while its presets were heard; call chain_state and audition again";
    // The most preset names an unknown-name answer lists (rack presets and a plug-in's presets).
    static constexpr int presetNamesListed = 20;

    explicit ToolDispatcher (RackContext);
    ~ToolDispatcher();

    const RackContext& context() const noexcept { return rack; }

    // The rack revision: 1 at construction, raised by every applied change
    // through a tool, every project restore and every change noticed from outside.
    juce::uint64 revision() const noexcept { return rackRevision; }

    // Tests only: sets the revision, as a rack that has seen that many changes would stand.
    void setRevisionForTesting (juce::uint64 value) noexcept { rackRevision = value; }

    //==============================================================================
    // Entries.

    // Runs one call: the revision check of a write, the handler, then for a
    // successful write the project-state refresh, activity, level-guard release,
    // slot-meter restart and a new revision; every successful answer carries
    // "revision" (a capture measurement keeps the one its render started at).
    // Exceptions from the project-state refresh reach the caller.
    juce::var call (const juce::String& tool, const juce::var& arguments);

    // Replies exactly once: at once, or later through the render queue for the
    // calls that `answersLater` names while a renderer exists. A throw anywhere in
    // the call is answered with the handler-threw text.
    void callAsync (const juce::String& tool, const juce::var& arguments, ToolReply reply, StillWanted stillWanted);

    // The tool table, under one slot-use guard: "unknown tool: <name>" for a name
    // it does not hold; a throwing handler answers "tool <name> threw: <what>".
    juce::var dispatch (const juce::String& tool, const juce::var& arguments);

    //==============================================================================
    // Answers.

    static juce::var ok (const juce::var& result);
    static juce::var fail (const juce::String& text);
    // The answer with "revision" added to an object result that has none.
    juce::var answered (const juce::var& answer) const;
    // A failure for a queued call that ends without a render; the closing text when empty.
    static juce::var closedAnswer (const juce::String& text);

    void bumpRevision();

    //==============================================================================
    // Classification.

    static bool changesChain (const juce::String& tool, const juce::var& arguments);
    static bool isCaptureMeasure (const juce::String& tool, const juce::var& arguments);
    bool answersLater (const juce::String& tool, const juce::var& arguments) const;

    // The tool catalogue, the compiled-in resource's bytes as they are.
    static juce::String schemaJson();
    // The seventeen names of the tool table, in table order.
    static const juce::StringArray& toolNames();

    //==============================================================================
    // Undo steps of writing handlers.

    // Remembers the chain as the next undo step's "before".
    void rememberChain();
    // Pushes the step for a change about to be made, reusing the remembered
    // chain while it still describes the chain.
    void pushStep (const juce::String& label);
    // Whether the step is still on the undo list and none of the (non-zero)
    // uids left the chain.
    bool unchangedSince (juce::uint64 step, const std::vector<juce::uint64>& uids) const;
    // The "expect_step" check of undo and redo: "" when it passes or is absent.
    static juce::String staleStep (const juce::var& arguments, juce::uint64 nextStep, const juce::String& kind);

    // The protocol of a handler about to change the chain: pushes the step,
    // makes it the call's step and checks it with the slots it touches. False,
    // with the step taken back, when the chain moved meanwhile: the handler then
    // answers `chainChangedText`.
    bool beginStep (const juce::String& label, const std::vector<juce::uint64>& uids);
    // The same check after each slow part of the change.
    bool stepHolds (const std::vector<juce::uint64>& uids);

    // The undo step the running call made (0 = none); a handler sets it after its push.
    juce::uint64 callStep() const noexcept { return currentStep; }
    void setCallStep (juce::uint64 step) noexcept { currentStep = step; }

    //==============================================================================
    // Changes made outside the tools.

    // A project restore replaced the chain.
    void noteExternalChange();
    // A hand edit in a plug-in window (uid 0 = not known).
    void noteManualEdit (juce::uint64 uid);
    // The chain bypassed a slot that kept putting out invalid audio.
    void noteAutoBypass (juce::uint64 uid);
    void noteChangeFromOutside (juce::uint64 uid, const juce::String& tool, const juce::String& label,
                                const juce::String& source);

    //==============================================================================
    // Scanning.

    // Reloads the known-plugin list when its files changed, unless this rack's
    // own scan is running (it saves when it is done).
    void refreshPluginList();
    // The progress with "running": this rack's scan runs, or another rack of this
    // process scans the same cache folder.
    juce::var scanStatus() const;
    // The names of the plug-in formats this build hosts ("VST3"; "AudioUnit" on macOS).
    juce::StringArray hostedFormats() const;
    // Whether a scan has ever finished in this rack's cache folder.
    bool pluginsScanned() const;

    //==============================================================================
    // Lenient argument readers: false when the key is absent or unusable; never throw.

    static bool intArg (const juce::var& arguments, const juce::Identifier& key, int& out);
    static bool doubleArg (const juce::var& arguments, const juce::Identifier& key, double& out);
    static bool stringArg (const juce::var& arguments, const juce::Identifier& key, juce::String& out);
    // A consent flag ("force"): set only by a JSON true, so that 1, "yes" or
    // "true" never stand for a user's agreement.
    static bool trueArg (const juce::var& arguments, const juce::Identifier& key);
    // A flag read as a boolean: true for JSON true or a non-zero number; absent = false.
    static bool flagArg (const juce::var& arguments, const juce::Identifier& key);

    //==============================================================================
    // The probe cache of describe_plugin (DescribeTools.cpp).

    // The probe cache file of a plug-in version: "Measured" in the data directory.
    static juce::File probeCacheFile (const juce::PluginDescription&);
    // The cached probe result, when the file exists and holds a JSON object; else void.
    static juce::var cachedProbe (const juce::PluginDescription&);

    //==============================================================================
    // Tests only: replaces the handler of a name the table holds; false for any other name.
    bool setHandlerForTesting (const juce::String& tool, Handler);

    // Tests reach the handlers and their helpers through one seam of their own
    // (tests/support/ToolDispatcherTestSeam.h), never through this surface.
    friend struct ToolDispatcherTestSeam;

private:
    // Everything below is the handlers' own: the seventeen tool handlers and the
    // helpers they share, reached only through `dispatch`.

    // The background scan (ScanJob.h).
    class ScanJob;

    // One text of the activity of a write.
    struct Change
    {
        juce::String label;
        int slot = -1;
        juce::uint64 uid = 0;
    };

    // A call that waits for the renderer.
    struct PendingCapture
    {
        juce::String tool;
        juce::var arguments;
        ToolReply reply;
        StillWanted stillWanted; // may be empty
        juce::uint32 enqueuedMs = 0;
    };

    // One capture measurement being prepared, rendered and answered. Shared while a
    // queued render runs: the worker's annotate hook writes the classifier fields,
    // which the message thread reads only after the render's completion arrived.
    struct CaptureRequest
    {
        CaptureRequest();

        Clip clip;
        bool classify = true;
        juce::uint64 startRevision = 0;
        double startMs = 0.0;
        double copyMs = 0.0;
        juce::String captureId;
        juce::var frozen;
        juce::String reuseKey;
        juce::uint64 fingerprint = 0;
        bool classifiedOnWorker = false;
        double classifyMs = 0.0;
    };

    // A capture kept under an id, so that later measurements and auditions hear the same audio.
    struct FrozenCapture
    {
        juce::String id;
        Clip clip;
        juce::String inputHash;
        juce::uint32 frozenAt = 0;
    };

    // One audition of a slot's presets: the baseline render of the chain as it is,
    // then one render per name with only that slot's preset changed in the copy.
    struct Audition
    {
        int slot = -1;
        juce::uint64 uid = 0;
        juce::String plugin;
        std::vector<PresetRef> presetList;
        juce::Array<juce::var> names;
        CaptureRequest request;
        juce::var baseline;
        juce::Array<juce::var> entries;
        int next = 0;

        // The entry of the next name and, when its preset can be loaded, the hook
        // that loads it into the copy.
        CaptureRenderer::Edit nextPreset (juce::var& entry) const;
        // Fills the entry from a render (or its error) and appends it.
        void heard (juce::var& entry, const juce::var& result, const juce::String& error);
        // Whether a render heard the same rack as the baseline: not stale, and the
        // same parameters. A render compared with another rack's baseline would
        // report a difference the preset did not make.
        bool sameRack (const juce::var& result) const;
        juce::var answer() const;
    };

    static constexpr const char* silentNote = "input silent or not enough audio yet";
    // How many frozen captures the rack keeps.
    static constexpr int frozenKept = 4;
    // How long a queued call waits behind a renderer busy with a job the queue did not start.
    static constexpr juce::uint32 queueWaitLimitMs = 90000;
    static constexpr int maxCaptureSeconds = 30;
    // The most parameter names `load_plugin` lists unless asked for all of them.
    static constexpr int namesListed = 40;

    // The longest one plug-in may take in the scanner before it counts as hung.
    static constexpr int scanTimeoutMs = 60000;
    // How long closing the rack waits for a scan to stop before it says so in the log.
    static constexpr int scanStopWaitMs = 5000;

    //==============================================================================
    // The chain as remembered for the next undo step, and the chain_state cache.

    // The chain as remembered for the next step, and whether it is valid.
    const ChainSnapshot& rememberedChain() const noexcept { return remembered; }
    bool rememberedValid() const noexcept { return rememberedIsValid; }

    // The cached chain_state answer; a revision rise alone never rebuilds it,
    // and an answer once handed out is never changed.
    const juce::var& cachedChainState() const noexcept { return chainStateCache; }
    void cacheChainState (const juce::var& answer);

    //==============================================================================
    // Scanning.

    // {"done", "total"} of this rack's scan (the last one's figures once it ended; 0 and 0 before any).
    juce::var scanProgressVar() const;
    // Whether this rack's scan thread runs.
    bool scanRunning() const;
    // The kind of effect a plug-in's name suggests: "eq", "dynamics", "limiter",
    // "de-esser", "delay", "reverb", "saturation", "other" or "instrument".
    static juce::String categoryGuess (const juce::PluginDescription&);

    //==============================================================================
    // Plug-in lookup and the guards before a load (shared by every tool that
    // loads a plug-in, for a slot or only for a look at it).

    // The first known plug-in whose file-or-identifier or identifier string is
    // exactly `pluginId`; none for an empty id.
    std::optional<juce::PluginDescription> findDescription (const juce::String& pluginId) const;
    // The known plug-in that the call's "plugin_id" names, when the rack can host it:
    // a failure answer, or void with `description` set.
    juce::var hostablePlugin (const juce::var& arguments, juce::PluginDescription& description) const;
    // Why the rack cannot host the plug-in (blacklisted, quarantined, AUv3), or "".
    juce::String cannotHost (const juce::PluginDescription&) const;
    // The crash record's refusal of a suspect loaded without "force": true, or "".
    // A suspect let through is forgiven once it survives.
    juce::String refuseSuspect (const juce::PluginDescription&, const juce::var& arguments) const;
    // What a slot holding a held-back or missing plug-in tells the caller, or "".
    juce::String missingPluginError (int index) const;
    // The live instance of a slot hosting the same plug-in, or null; `placeholderIndex`
    // is the first placeholder of it (-1 when none).
    juce::AudioPluginInstance* chainInstanceOf (const juce::PluginDescription&, int& placeholderIndex) const;
    juce::String cannotInstantiate (int placeholderIndex, const juce::String& error) const;
    // A prepared instance outside the chain, under the crash record's watch, or null with `error`.
    std::unique_ptr<juce::AudioPluginInstance> temporaryInstance (const juce::PluginDescription&, juce::String& error);

    // An instance to read a known plug-in through: the chain's own, or one made
    // for the reader alone, released and destroyed with this (or by `release`).
    struct ReadingInstance
    {
        juce::AudioPluginInstance* instance = nullptr;
        std::unique_ptr<juce::AudioPluginInstance> temporary;

        ReadingInstance() = default;
        ~ReadingInstance() { release(); }
        void release();

        JUCE_DECLARE_NON_COPYABLE (ReadingInstance)
    };
    // The hostable plug-in that "plugin_id" names and an instance to read it through:
    // the chain's, else (after the suspect guard) a temporary one. A failure answer,
    // or void with `description` and `reading` set.
    juce::var readingInstance (const juce::var& arguments, juce::PluginDescription& description, ReadingInstance& reading);

    //==============================================================================
    // The chain_state object, answered from its cache while nothing it shows changed.
    juce::var chainStateVar();

    // The numbers in a parameter name (each maximal run of digits, as canonical
    // decimal text so that no run overflows); duplicates count once.
    static std::set<juce::String> nameNumbers (const juce::String& name);
    // Sends again, with host notification, the current value of every two-step
    // switch whose name holds the same numbers as a parameter that was set
    // ("Band 3 On" after "Band 3 Gain"), so that plug-ins which drop a band when
    // only its gain moves keep it. Answers the indices re-asserted.
    static std::vector<int> reassertBandSwitches (juce::AudioPluginInstance&, const std::vector<int>& indicesSet);

    //==============================================================================
    // The chain tools' handlers; the arguments are always an object.
    juce::var chainState (const juce::var& arguments);
    juce::var chainEdit (const juce::var& arguments);
    juce::var getParams (const juce::var& arguments);
    juce::var setParams (const juce::var& arguments);
    juce::var loadPlugin (const juce::var& arguments);
    juce::var loadHeldSlot (const juce::var& arguments);
    juce::var undoTool (const juce::var& arguments);
    juce::var redoTool (const juce::var& arguments);
    juce::var saveRackPreset (const juce::var& arguments);
    juce::var listRackPresets (const juce::var& arguments);
    juce::var loadRackPreset (const juce::var& arguments);
    juce::var scanPlugins (const juce::var& arguments);
    juce::var listPresets (const juce::var& arguments);
    juce::var loadPreset (const juce::var& arguments);

    //==============================================================================
    // describe_plugin and its parameter probe runs (DescribeTools.cpp, ProbeRun.cpp).

    // One probe run on a temporary instance of a plug-in (ProbeRun.h).
    struct Probe;

    // The card of a known plug-in. With `probeOut` (the render queue's call) a probe
    // that has to be measured is made into it and the answer comes without
    // "measured"; without it a probe runs inline on this thread.
    juce::var describePlugin (const juce::var& arguments, std::shared_ptr<Probe>* probeOut);
    // A new run on its own temporary instance, or null with `error` (no instance).
    std::shared_ptr<Probe> startProbe (const juce::PluginDescription&, juce::String& error);
    // The probe result: the cached one, or a whole run done inline; void with `error` when none.
    juce::var probeOf (const juce::PluginDescription&, juce::String& error);
    // Starts the run's next step on the renderer; its completion (message thread) goes on
    // step by step and finally replies. False with `error` when no step was started.
    bool continueProbe (std::shared_ptr<Probe>, const juce::var& answerSoFar, ToolReply reply,
                        StillWanted stillWanted, juce::String& error);
    // The answer of a probe whose measurement failed: "could not measure: <error>" in
    // a successful card, or a failure for the two cancellation texts.
    static juce::var unmeasured (const juce::var& answer, const juce::String& error);

    // The activity texts of one successful write; `before` is the slot list
    // taken before the call, the chain is read as it is now.
    std::vector<Change> activityChanges (const juce::String& tool, const juce::var& arguments,
                                         const juce::var& answer, const std::vector<SlotInfo>& before) const;
    static juce::String gainText (double db);
    static juce::String panText (double pan);


    size_t pendingCount() const noexcept { return pending.size(); }
    bool isRenderBusy() const noexcept { return renderBusy; }

    //==============================================================================
    // Measuring and auditions.

    juce::var measure (const juce::var& arguments);
    juce::var measureCapture (const juce::var& arguments);
    // Checks the capture arguments and fills the request's clip: void, or a failure answer.
    juce::var prepareCapture (const juce::var& arguments, CaptureRequest&);
    juce::var finishCapture (CaptureRequest&, const juce::var& result, const juce::String& error);
    // The last capture answer, brought up to date, when it still answers these arguments; else void.
    juce::var reusedCapture (const juce::var& arguments) const;
    static juce::String keyFor (const juce::String& captureId, const juce::var& arguments);
    static juce::String reuseKeyFor (const juce::var& arguments);
    static juce::String clipHash (const Clip&);
    juce::var captureVar() const;
    juce::var frozenVar (const FrozenCapture&) const;
    // The likely sound source of the clip's last 3 s (any thread); notes silence on `result`.
    static juce::var classifyClip (const Clip&, juce::DynamicObject* result);

    juce::var auditionPresets (const juce::var& arguments);
    juce::var prepareAudition (const juce::var& arguments, Audition&);
    // Starts the next render of a queued audition: true once a render started or
    // the call was answered.
    bool continueAudition (const std::shared_ptr<Audition>&, const ToolReply&, const StillWanted&, juce::var& answer);
    // Region levels (sub .. air) of a side object over the band centres.
    static std::array<double, 7> regionsOf (const juce::var& side, const juce::var& centres);
    static juce::var differenceOf (const juce::var& preset, const juce::var& baseline);

    const std::deque<FrozenCapture>& frozenCaptures() const noexcept { return frozen; }

    // What the cached chain_state answer was built from.
    struct ChainStateKey
    {
        juce::uint64 fingerprint = 0;
        juce::uint64 revision = 0;
        bool canUndo = false, canRedo = false;
        juce::String undoLabel, redoLabel;
        juce::uint64 undoStep = 0, redoStep = 0;
        juce::String restore; // the restore object as JSON text: compared by value
        bool guardActive = false, guardReleasing = false;
        float guardTrimDb = 0.0f;
        juce::uint64 guardTriggered = 0, guardNonFinite = 0;
        double captureSeconds = -1.0;

        bool operator== (const ChainStateKey&) const;
    };

    // The steps of `call`, in its order. The "expect_revision" check of a write:
    // void, or the refusal.
    juce::var revisionRefusal (const juce::String& tool, const juce::var& arguments, bool write) const;
    // The project-state refresh of a write; true when it remembered the chain.
    bool refreshProject (const juce::String& tool, bool succeeded, bool nothingApplied);
    // A successful write's activity entries, level-guard release, slot-meter
    // restart and new revision; true when the revision rose.
    bool recordWrite (const juce::String& tool, const juce::var& arguments, const juce::var& answer,
                      const std::vector<SlotInfo>& before, bool nothingApplied);
    // A successful answer of `result` with the level guard and the revision it goes out at.
    juce::var stampedAnswer (const juce::String& tool, const juce::var& arguments, const juce::var& result,
                             bool raised) const;
    // Remembers the chain after a write that raised the revision and whose refresh did not.
    void rememberAfterWrite (const juce::String& tool);
    // The undo stack's restored snapshot after an undo or redo that restored without warnings.
    std::optional<ChainSnapshot> restoredBy (const juce::String& tool) const;

    // The steps of `chain_edit` (ChainTools.cpp): read and check every edit, then
    // make them under one undo step. The readers answer "" or the refusal.
    struct ChainEditRequest;
    juce::String readChainEdit (const juce::var& arguments, ChainEditRequest&) const;
    juce::String readBypassEdit (const juce::var& bypass, int numSlots, ChainEditRequest&) const;
    juce::String readJoinStep (const juce::var& arguments, ChainEditRequest&) const;
    // False when the chain moved meanwhile (the step is taken back).
    bool applyChainEdit (const ChainEditRequest&);

    ChainStateKey chainStateKeyNow() const;
    juce::var buildChainState() const;
    juce::var historyAnswer (bool isUndo, const juce::var& arguments);
    // Common to both parameter tools: the slot checks; a failure answer, or void with `slot` and `instance` set.
    juce::var checkParamSlot (const juce::var& arguments, int& slot, juce::AudioPluginInstance*& instance) const;
    // After a load_rack_preset rebuild threw: takes the step back when the chain is
    // as the step found it, else puts the chain back first (keeping the step when that fails too).
    void undoFailedRebuild (juce::uint64 step);
    void installChainTools();
    // Starts a scan job; a failure answer, or void when it runs.
    juce::var startScan (const juce::StringArray& auIds, const juce::StringArray& vst3Ids, bool withIds,
                         const juce::String& format, bool full);
    // Asks a running scan to stop (its child is killed) and waits for its thread.
    void stopScan();

    void stampHandEdits();
    // Serves the render queue: one outer loop at a time.
    void runCaptures();
    void sweepQueue();
    // Handles the call taken off the queue; true when a render started.
    void serveCall (PendingCapture&);
    // True when its render started (or the dispatcher went away and answered it);
    // false with the answer to give.
    bool serveCapture (PendingCapture&, juce::var& answer);
    void captureRendered (const std::shared_ptr<CaptureRequest>&, const ToolReply&, const juce::var& result,
                          const juce::String& error);
    void auditionRendered (const std::shared_ptr<Audition>&, const ToolReply&, const StillWanted&, juce::var entry,
                           bool isBaseline, const juce::var& result, const juce::String& error);
    void installMeasureTools();
    // Answers a queued call from a render's completion, then serves the queue: a
    // reply that queues the next call leaves the serving to this one loop.
    void deliverFromCompletion (const ToolReply&, const juce::var& answer);
    juce::var callCaught (const juce::String& tool, const juce::var& arguments);
    juce::String pluginNameOf (juce::uint64 uid) const;
    bool probeNeedsRender (const juce::var& arguments) const;
    void installDescribeTool();
    // Serves a queued describe_plugin: true when a probe step was started (the
    // queue then waits for the run), false when the call was answered.
    bool serveProbe (PendingCapture&);

    // State, in order.
    juce::uint64 rackRevision = 1;
    ChainSnapshot remembered;
    bool rememberedIsValid = false;
    juce::uint64 rememberedGeneration = 0;
    juce::var chainStateCache;
    ChainStateKey chainStateCacheKey;
    juce::uint64 currentStep = 0;
    std::deque<PendingCapture> pending;
    bool renderBusy = false;
    bool closing = false;
    bool servingQueue = false;
    bool queueChanged = false; // the queue was asked to run while it was being served
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    std::deque<FrozenCapture> frozen;
    juce::uint32 frozenCounter = 0;
    juce::String lastCaptureKey;
    juce::uint64 lastCaptureRevision = 0;
    juce::uint64 lastCaptureFingerprint = 0;
    juce::var lastCaptureAnswer;
    RackContext rack;
    std::map<juce::String, Handler> handlers;
    std::unique_ptr<ScanJob> scanJob; // the last scan; replaced only once its thread ended

    JUCE_DECLARE_NON_COPYABLE (ToolDispatcher)
};
}
