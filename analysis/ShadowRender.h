#pragma once

#include "analysis/AnalysisEngine.h"
#include "analysis/CaptureBuffer.h"
#include "analysis/CaptureRenderer.h"
#include "analysis/OfflinePlayHead.h"
#include "analysis/OfflineRender.h"
#include "analysis/SlotTaps.h"
#include "rack/ChainSnapshot.h"
#include "rack/RackChain.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace dorvel
{
class CrashPedal;

// Measures what the rack does to real material without touching the live chain.
// It keeps a private copy of the rack (a second chain with its own analysis engine
// and offline play head), makes it equal to the live chain for each job through
// chain snapshots, renders a captured clip through it with per-slot taps and answers
// the analysis snapshot extended with what the render found. The copy is kept
// between jobs, so a second measurement of an unchanged rack re-applies nothing.
//
// One job at a time: a render or a work item (a parameter-probe step). Jobs run on
// the worker "Sonivane capture render", or, with DORVEL_MEASURE_ON_MESSAGE_THREAD=1
// or when no worker can be started, in timer slices of at most 20 ms on the message
// thread. Every job ends by completion, `cancel`, "nobody is waiting", the 90 s
// limit or shutdown; `onDone` comes exactly once, on the message thread.
//
// Threads: the message thread runs everything but the job body. The worker touches
// only its job and the private copy; the message thread reads a job's results only
// after the job's `workerDone` (a release store read with acquire), joins the worker
// before it drops a job, and never drops a copy that a worker may still use (an
// ended job waits as `retired`; at shutdown an `Orphan` takes over what does not
// stop). `busy`, `inSlice`, `pendingReason` and `shutdownPending` catch re-entry from
// plug-ins that run a nested message loop; `alive` notices a destruction inside
// `onIdle` or `onDone`.
class ShadowRender : public CaptureRenderer,
                     public juce::Timer
{
public:
    static constexpr int workerStackBytes = 8 * 1024 * 1024;
    static constexpr juce::uint32 jobLimitMs = 90001; // 90 s, by the millisecond counter
    static constexpr int jobLimitSeconds = 90;
    static constexpr int shutdownWaitMs = 250;
    static constexpr int sliceMs = 20;
    static constexpr int workerTimerMs = 10;
    static constexpr int sliceTimerMs = 1;
    static constexpr int orphanTimerMs = 50;

    // Error texts.
    static constexpr const char* closingText = "the capture measurement was cancelled: the rack is closing";
    static constexpr const char* alreadyRunningText = "a capture measurement is already running";
    static constexpr const char* emptyCaptureText = "the capture is empty";
    static constexpr const char* noSnapshotText = "analysis snapshot unavailable";
    static constexpr const char* notWantedText = "the capture measurement was cancelled: nobody is waiting for it any more";
    static constexpr const char* chainChangedText = "the chain changed during this call; read chain_state and try again";
    static constexpr const char* holdText =
        "skipped: it crashed the host shortly after it was loaded last time, so the capture passes it through unchanged";
    static constexpr const char* transportText =
        "capture transport is incomplete: timeline, musical position, bar start, time signature or tempo was not "
        "supplied by the host or fell outside the retained metadata; transport-synced processing may differ";

    using CaptureRenderer::Annotate;
    using CaptureRenderer::Done;
    using CaptureRenderer::Edit;
    using CaptureRenderer::StillWanted;
    using CaptureRenderer::Work;

    // The private copy of the rack.
    struct Shadow
    {
        explicit Shadow (juce::AudioPluginFormatManager&);
        ~Shadow();

        RackChain chain;
        AnalysisEngine engine;
        OfflinePlayHead playHead;

        JUCE_DECLARE_NON_COPYABLE (Shadow)
    };

    // The thread that runs one job's body.
    class Worker : public juce::Thread
    {
    public:
        explicit Worker (std::function<void()> body);
        ~Worker() override;
        void run() override;

    private:
        std::function<void()> body;

        JUCE_DECLARE_NON_COPYABLE (Worker)
    };

    // One render or work item.
    struct Job
    {
        Job() = default;
        ~Job();

        RackChain* liveChain = nullptr;
        Clip clip;
        juce::uint64 stateFingerprint = 0;
        juce::uint64 paramFingerprint = 0;
        juce::StringArray restoreErrors;
        double prepareMs = 0.0, stateSnapshotMs = 0.0, restoreMs = 0.0, flushMs = 0.0, analysisMs = 0.0;
        double renderStartMs = 0.0, renderEndMs = 0.0;
        double workerRaisedAt = -1.0;
        double messageThreadMs = 0.0;
        SlotTaps taps;
        std::unique_ptr<OfflineRender::SectionRender> section; // null for a work item
        juce::var snapshot;
        juce::var slotsReport;
        std::atomic<bool> cancel { false };
        std::atomic<bool> workerDone { false };
        juce::String error;
        std::unique_ptr<Worker> worker;
        Done onDone;
        StillWanted stillWanted;
        Annotate annotate;
        Work work;
        juce::uint32 startMs = 0;

        JUCE_DECLARE_NON_COPYABLE (Job)
    };

    // What is left of a job whose worker did not stop when the rack closed: it waits
    // for the worker, joins it, then deletes the job, the private copy and itself.
    class Orphan : private juce::Timer
    {
    public:
        Orphan (std::unique_ptr<Job>, std::unique_ptr<Shadow>);
        ~Orphan() override;

        // Orphans that have not yet cleaned up, in this process.
        static int liveCount() noexcept;

    private:
        void timerCallback() override;

        std::unique_ptr<Job> job;
        std::unique_ptr<Shadow> shadow;

        JUCE_DECLARE_NON_COPYABLE (Orphan)
    };

    // How a worker thread is started, and how it is raised to normal priority (both
    // replaceable, so that a failing start and the raising can be tested here).
    struct ThreadHooks
    {
        std::function<bool (Worker&, juce::Thread::Priority)> start;
        std::function<bool()> raiseToNormal;
    };

    explicit ShadowRender (juce::AudioPluginFormatManager&);
    ~ShadowRender() override;

    // The processor's crash pedal, or null; handed on to the private chain.
    void setCrashPedal (CrashPedal*);
    CrashPedal* crashPedal() const noexcept { return pedal; }

    // The private chain's hold hook: "" loads the plug-in; a text keeps it as a
    // crash-held placeholder with that status.
    juce::String holdFor (const juce::PluginDescription&) const;

    // The analysis woke or went to sleep; asleep and idle, the private copy goes.
    void followAnalysis (bool awake);
    bool followsAwake() const noexcept { return awakeNow; }

    // A capture measurement on the calling thread: the result object, or void with
    // `error`. Exceptions from the render itself reach the caller.
    juce::var measure (RackChain& live, const Clip& clip, juce::String& error) override;
    // The same with `edit` applied to the private copy first (never to the live
    // chain); a non-empty answer of the edit is the error.
    juce::var measureWith (RackChain& live, const Clip& clip, const Edit& edit, juce::String& error) override;

    // Starts a render on the worker; false with `error` when refused. `onDone` comes
    // exactly once, on the message thread. `stillWanted`, `annotate` and `edit` may be empty.
    bool start (RackChain& live, Clip clip, Done onDone, juce::String& error, StillWanted stillWanted = {},
                Annotate annotate = {}, Edit edit = {}) override;

    // Starts a work item: `work` runs on the worker (or the message thread in that
    // mode) with the job's cancel flag, then `onDone` gets void and "" or the error.
    bool startWork (Work work, Done onDone, juce::String& error, StillWanted stillWanted = {}) override;

    // Ends the running job with this reason.
    void cancel (const juce::String& reason) override;

    // The rack is closing: ends the running job and lets no new one start.
    void shutdown();

    // Called when the renderer becomes free. The dispatcher sets and clears it.
    std::function<void()> onIdle;
    void setIdleHook (std::function<void()> hook) override { onIdle = std::move (hook); }

    // Read-outs of the renderer's state (message thread).
    bool isIdle() const noexcept override { return ! busy && job == nullptr && retired == nullptr && ! inSlice; }
    bool hasJob() const noexcept { return job != nullptr; }
    bool hasRetiredJob() const noexcept { return retired != nullptr; }
    bool hasShadow() const noexcept { return shadow != nullptr; }
    bool rendersOnMessageThread() const noexcept { return onMessageThread; }
    bool isClosing() const noexcept { return closing; }
    const Shadow* privateCopy() const noexcept { return shadow.get(); }

    void setThreadHooks (ThreadHooks);

    // How long shutdown waits for a render to stop before an orphan takes it over;
    // tests lengthen it where a busy machine may be slow to run a render that stops.
    int shutdownWaitLimitMs = shutdownWaitMs;

private:
    std::unique_ptr<Job> begin (RackChain& live, Clip& clip, juce::String& error);
    // The steps of `begin`; a step that fails says why in `error` and returns false.
    void makePrivateCopy();
    ChainSnapshot captureLive (RackChain& live, Job&);
    void followHolds();
    bool mirror (const ChainSnapshot& captured, Job&, juce::String& error);
    bool applyEdit (juce::String& error);
    std::unique_ptr<Job> beginGuarded (RackChain& live, Clip& clip, juce::String& error);
    static bool renderGuarded (Job&, Shadow&, int budget);
    static bool renderSome (Job&, Shadow&, int budget);
    static bool runGuarded (Job&, Shadow*, int budget);
    void launch();
    static void runBody (Job&, Shadow*, const std::function<bool()>& raise);
    void timerCallback() override;
    void endJob (const juce::String& reason);
    bool reap();
    bool notifyIdle();
    juce::var finish (Job&);
    void addDegradedSlots (juce::StringArray& list) const;
    void releaseNow();
    void finishShutdown();

    juce::var measureChecked (RackChain& live, const Clip& clip, const Edit* edit, juce::String& error);
    juce::String refusal (bool needsClip, const Clip* clip) const;
    void forgetPrivateSlot (juce::uint64 privateUid);
    static void joinWorker (Job&);
    void retire (std::unique_ptr<Job>);

    const Edit* edit = nullptr;
    juce::AudioPluginFormatManager& formatManager;
    CrashPedal* pedal = nullptr;
    juce::StringArray liveIdentifiers;
    std::unique_ptr<Shadow> shadow;
    double preparedRate = 0.0;
    ChainSnapshot lastCapture;
    bool haveLastCapture = false;
    ChainSnapshot mirrored;
    std::map<juce::uint64, juce::uint64> uidMap;
    bool busy = false;
    bool inSlice = false;
    bool closing = false;
    juce::String pendingReason;
    bool shutdownPending = false;
    bool onMessageThread = false;
    std::unique_ptr<Job> job;
    std::unique_ptr<Job> retired;
    std::shared_ptr<bool> alive;
    bool awakeNow = true;
    ThreadHooks threads;

    JUCE_DECLARE_NON_COPYABLE (ShadowRender)
};
}
