/*
 * Renders a captured clip through a private copy of the live plug-in chain and reports what the
 * analysis engine measured, so the live instances are not the ones that render. Each capture job
 * passes through begin, which mirrors the live chain into the copy and resets its instances, then
 * through render steps, then through finish, which completes the report. The steps run inside
 * measureChecked, on a worker thread, or in timer slices on the message thread; the worker hands
 * its results over through `workerDone`. The copy outlives a job, so uidMap and mirrored describe
 * what it holds now and are cleared together with it. Callbacks may destroy the renderer, so code
 * that goes on after one first checks a copy of the `alive` token.
 */
#include "analysis/ShadowRender.h"

#include "analysis/Rounding.h"
#include "discovery/CrashPedal.h"
#include "rack/Clock.h"
#include "rack/OnMessageThread.h"
#include "rack/Platform.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>

namespace dorvel
{
namespace
{
    double nowMs() noexcept { return juce::Time::getMillisecondCounterHiRes(); }

    // One decimal place for the report, halves away from zero: 12.25 ms becomes 12.3.
    double tenth (double ms) { return analysis::roundToDecimals (ms, 1); }

    // An infinite rate would pass the test against zero, so finiteness is asked separately; NaN
    // already fails the comparison.
    bool usableClip (const Clip& clip) noexcept
    {
        return clip.audio.getNumSamples() > 0 && clip.sampleRate > 0.0 && std::isfinite (clip.sampleRate);
    }

    // What a plug-in threw, as the job's error: `what`, with ": " and the exception's text when it has one.
    template <typename Call>
    std::optional<juce::String> thrownText (const juce::String& what, Call&& call)
    {
        // An empty optional means the call returned normally. A caught exception always gives a
        // value, even when it carried no text, so callers test the optional and not the string.
        try
        {
            call();
            return std::nullopt;
        }
        catch (const std::exception& e)
        {
            const auto detail = juce::String::fromUTF8 (e.what());
            return detail.isEmpty() ? what : what + ": " + detail;
        }
        catch (...)
        {
            return what;
        }
    }

    // addDegradedSlots recognises slots that are already listed by the opening "slot N (", so the
    // wording here and the search there must change together.
    juce::String slotPrefix (const SlotInfo& info)
    {
        return "slot " + juce::String (info.index) + " (" + info.description.name + "): ";
    }

    std::atomic<int> liveOrphans { 0 };
}

//==============================================================================
ShadowRender::Shadow::Shadow (juce::AudioPluginFormatManager& formats)
    : chain (formats), engine (AnalysisEngine::nextInstancePhase())
{
}

ShadowRender::Shadow::~Shadow()
{
    // The instances' play heads lead to `playHead`, which goes first.
    chain.setPlayHead (nullptr);
}

//==============================================================================
ShadowRender::Worker::Worker (std::function<void()> jobBody)
    : juce::Thread ("Sonivane capture render", (size_t) workerStackBytes), body (std::move (jobBody))
{
}

ShadowRender::Worker::~Worker()
{
    // Joined before it goes (a framework thread destroyed while it runs would be
    // waited for without end, or killed).
    jassert (! isThreadRunning());
}

void ShadowRender::Worker::run()
{
    if (body)
        body();
}

//==============================================================================
ShadowRender::Job::~Job()
{
    jassert (worker == nullptr || ! worker->isThreadRunning());
}

//==============================================================================
ShadowRender::Orphan::Orphan (std::unique_ptr<Job> j, std::unique_ptr<Shadow> s)
    : job (std::move (j)), shadow (std::move (s))
{
    // An orphan owns itself: it is created with new and held by nobody, and its own timer deletes
    // it once the worker has finished. The timer therefore has to start in the constructor.
    liveOrphans.fetch_add (1);
    startTimer (orphanTimerMs);
}

ShadowRender::Orphan::~Orphan()
{
    liveOrphans.fetch_sub (1);
}

int ShadowRender::Orphan::liveCount() noexcept
{
    return liveOrphans.load();
}

// Polls for the end of the worker. The acquire load pairs with the release store in runBody, so
// what the worker wrote is visible before anything is destroyed.
void ShadowRender::Orphan::timerCallback()
{
    if (job != nullptr && ! job->workerDone.load (std::memory_order_acquire))
        return;
    stopTimer();
    if (job != nullptr)
        joinWorker (*job);
    // The job goes before the shadow because its section was built on the shadow's chain, engine
    // and play head.
    job.reset();
    shadow.reset();
    delete this;
}

//==============================================================================
ShadowRender::ShadowRender (juce::AudioPluginFormatManager& formats)
    : formatManager (formats), alive (std::make_shared<bool> (true))
{
    // Only the exact value "1" selects message-thread rendering. launch also sets the flag when a
    // worker cannot be started.
    const auto* mode = std::getenv ("DORVEL_MEASURE_ON_MESSAGE_THREAD");
    onMessageThread = mode != nullptr && juce::String (mode) == "1";
}

ShadowRender::~ShadowRender()
{
    *alive = false;
    // The alive flag is already false here, which tells every frame holding a token not to touch
    // members again. It also tells finishShutdown that it was called from the destructor.
    closing = true;
    onIdle = nullptr;
    if ((busy || inSlice) && job != nullptr)
        job->cancel.store (true);
    // An exception leaving a destructor would end the process, so whatever a completion callback
    // throws during shutdown stops here.
    try
    {
        finishShutdown();
    }
    catch (...)
    {
    }
    stopTimer();
}

void ShadowRender::setThreadHooks (ThreadHooks hooks)
{
    threads = std::move (hooks);
}

void ShadowRender::setCrashPedal (CrashPedal* crashPedal)
{
    // An existing copy gets the new recorder at once; a copy made later picks it up in
    // makePrivateCopy.
    pedal = crashPedal;
    if (shadow != nullptr)
        shadow->chain.setLoadRecorder (crashPedal);
}

// Gives the reason a plug-in must not be loaded into the copy, or an empty string when it may be.
// The answer depends on liveIdentifiers, so captureLive has to refresh that list first.
juce::String ShadowRender::holdFor (const juce::PluginDescription& description) const
{
    if (pedal == nullptr)
        return {};
    const auto suspect = pedal->suspect (description.fileOrIdentifier);
    if (! suspect.has_value())
        return {};
    // A plug-in held only at restores runs in the live chain now: the copy runs it too.
    if (suspect->restoreOnly && liveIdentifiers.contains (description.fileOrIdentifier))
        return {};
    return holdText;
}

void ShadowRender::followAnalysis (bool awake)
{
    awakeNow = awake;
    // The copy is dropped only when no job needs it; during a job this call leaves it in place.
    if (! awake && shadow != nullptr && isIdle())
        releaseNow();
}

//==============================================================================
juce::String ShadowRender::refusal (bool needsClip, const Clip* clip) const
{
    // Closing is tested before the busy state, so a caller hears the lasting reason and not one
    // that suggests trying again.
    if (closing)
        return closingText;
    if (! isIdle())
        return alreadyRunningText;
    if (needsClip && (clip == nullptr || ! usableClip (*clip)))
        return emptyCaptureText;
    return {};
}

juce::var ShadowRender::measure (RackChain& live, const Clip& clip, juce::String& error)
{
    return measureChecked (live, clip, nullptr, error);
}

juce::var ShadowRender::measureWith (RackChain& live, const Clip& clip, const Edit& editFunction, juce::String& error)
{
    return measureChecked (live, clip, editFunction ? &editFunction : nullptr, error);
}

// Renders the whole clip before it returns. The job lives in a local and never in `job`, so a
// cancel from a nested message loop finds no job and is kept in pendingReason, while a shutdown
// sets shutdownPending; the loop below watches both.
juce::var ShadowRender::measureChecked (RackChain& live, const Clip& clip, const Edit* editFunction,
                                        juce::String& error)
{
    jassert (dorvel::onMessageThread());
    error.clear();
    if (auto refused = refusal (true, &clip); refused.isNotEmpty())
    {
        error = refused;
        return {};
    }

    const auto began = nowMs();
    // While busy is set, endJob and shutdown only record their request instead of tearing down the
    // copy this call is using.
    busy = true;
    edit = editFunction;
    std::unique_ptr<Job> local;

    // The tail runs on every way out, a plug-in's exception from the render
    // included: the exception still reaches the caller, but the renderer never
    // stays busy for good.
    struct Tail
    {
        ShadowRender& r;
        std::unique_ptr<Job>& job;
        // Holding the shared flag itself lets the check work even after the renderer has been
        // destroyed.
        std::shared_ptr<bool> token;
        juce::String outcome;
        bool dead = false;
        bool ran = false;

        void run()
        {
            ran = true;
            // The job is destroyed first because finishShutdown releases the copy its section was
            // built on. busy is cleared before the hooks run, so that they find the call over.
            job.reset();
            r.busy = false;
            r.edit = nullptr;
            if (r.shutdownPending)
            {
                r.pendingReason.clear();
                r.finishShutdown();
                outcome = closingText;
            }
            else if (r.pendingReason.isNotEmpty())
            {
                outcome = r.pendingReason;
                r.pendingReason.clear();
            }
            // finishShutdown can itself lead to the renderer being destroyed, so the token is read
            // before notifyIdle touches a member.
            if (*token)
                dead = ! r.notifyIdle();
            else
                dead = true;
        }

        ~Tail()
        {
            // run() is called explicitly on the normal path; this covers an exception from the
            // render. A second exception during unwinding would terminate the program, hence the
            // catch below.
            if (ran)
                return;
            try
            {
                run();
            }
            catch (...)
            {
            }
        }
    } tail { *this, local, alive, {}, false, false };

    // begin moves the clip into the job, and the caller's clip is const, so the job gets a copy.
    auto copy = clip;
    juce::String beginError;
    local = beginGuarded (live, copy, beginError);

    juce::var result;
    if (local != nullptr && ! shutdownPending && pendingReason.isEmpty())
    {
        // A few blocks at a time, so that a cancel or shutdown from a nested
        // message loop stops the render early.
        bool done = false;
        while (! done && ! shutdownPending && pendingReason.isEmpty())
            done = renderSome (*local, *shadow, 64);
        // done stays false when the loop ended on a cancel or shutdown, so a partial render is
        // never turned into a report.
        if (done)
        {
            // The time is stored before finish because finish writes it into the report.
            local->messageThreadMs = nowMs() - began;
            result = finish (*local);
        }
    }

    // After this the renderer may be gone. Only locals are read from here on, and a dead renderer
    // returns at once with neither result nor error text.
    tail.run();
    if (tail.dead)
        return {};
    // A cancel or shutdown takes precedence over a preparation error, which may be no more than
    // its consequence.
    if (tail.outcome.isNotEmpty())
    {
        error = tail.outcome;
        return {};
    }
    if (beginError.isNotEmpty())
    {
        error = beginError;
        return {};
    }
    if (result.getDynamicObject() == nullptr)
    {
        error = noSnapshotText;
        return {};
    }
    return result;
}

// Prepares the job on the message thread and then hands it to launch. A false return always comes
// with an error text and without a call to onDone, since the callbacks are attached only after
// preparation has succeeded.
bool ShadowRender::start (RackChain& live, Clip clip, Done onDone, juce::String& error, StillWanted stillWanted,
                          Annotate annotate, Edit editFunction)
{
    jassert (dorvel::onMessageThread());
    error.clear();
    if (auto refused = refusal (true, &clip); refused.isNotEmpty())
    {
        error = refused;
        return false;
    }

    const auto began = nowMs();
    busy = true;
    // Points at this function's own parameter, so it is cleared right after beginGuarded and must
    // not be used by the later render.
    edit = editFunction ? &editFunction : nullptr;
    juce::String beginError;
    auto begun = beginGuarded (live, clip, beginError);
    busy = false;
    edit = nullptr;

    // The preparation can run a nested message loop in which the rack closes or cancels; such
    // requests were only recorded, and are carried out now that nothing is using the copy.
    if (shutdownPending)
    {
        // The job's section refers to the copy, so the job goes before finishShutdown releases it.
        begun.reset();
        pendingReason.clear();
        finishShutdown();
        error = closingText;
        return false;
    }
    if (pendingReason.isNotEmpty())
    {
        begun.reset();
        error = pendingReason;
        pendingReason.clear();
        return false;
    }
    if (begun == nullptr)
    {
        error = beginError;
        return false;
    }

    begun->onDone = std::move (onDone);
    begun->stillWanted = std::move (stillWanted);
    begun->annotate = std::move (annotate);
    begun->startMs = clock::millisecondCounter();
    begun->messageThreadMs = nowMs() - began;
    job = std::move (begun);
    launch();
    return true;
}

// Runs an arbitrary measurement with the same cancel, time limit and completion handling as a
// render. The job has no section, which is how runGuarded, runBody and the completion code tell it
// from a capture render.
bool ShadowRender::startWork (Work work, Done onDone, juce::String& error, StillWanted stillWanted)
{
    jassert (dorvel::onMessageThread());
    error.clear();
    if (auto refused = refusal (false, nullptr); refused.isNotEmpty())
    {
        error = refused;
        return false;
    }

    auto item = std::make_unique<Job>();
    item->clip.sampleRate = 48000.0;
    item->clip.bpm = 120.0;
    item->work = std::move (work);
    item->onDone = std::move (onDone);
    item->stillWanted = std::move (stillWanted);
    item->startMs = clock::millisecondCounter();
    job = std::move (item);
    launch();
    return true;
}

void ShadowRender::cancel (const juce::String& reason)
{
    endJob (reason);
}

void ShadowRender::shutdown()
{
    closing = true;
    onIdle = nullptr;
    // With a call or slice still on the stack the copy is in use, so the shutdown is left to that
    // frame, which checks shutdownPending when it regains control.
    if (! busy && ! inSlice)
    {
        finishShutdown();
        return;
    }
    shutdownPending = true;
    if (job != nullptr)
        job->cancel.store (true);
}

//==============================================================================
std::unique_ptr<ShadowRender::Job> ShadowRender::beginGuarded (RackChain& live, Clip& clip, juce::String& error)
{
    std::unique_ptr<Job> begun;
    const auto thrown = thrownText ("a plugin threw while the capture was prepared",
                                    [&] { begun = begin (live, clip, error); });
    if (! thrown)
        return begun;
    error = *thrown;
    begun.reset();
    // A plug-in that threw half-way through leaves the copy in no known state:
    // the next job builds it again.
    if (job == nullptr && retired == nullptr)
        releaseNow();
    return nullptr;
}

void ShadowRender::forgetPrivateSlot (juce::uint64 privateUid)
{
    // The map runs from live uid to private uid, so entries are found by value. With its entry
    // gone the live slot has no twin, and the next mirror builds it anew.
    for (auto it = uidMap.begin(); it != uidMap.end();)
        it = it->second == privateUid ? uidMap.erase (it) : std::next (it);
}

// The order matters: captureLive refreshes liveIdentifiers, followHolds consults them and removes
// entries from uidMap, and mirror then matches slots by that map. The edit comes last so that it
// acts on the live settings.
std::unique_ptr<ShadowRender::Job> ShadowRender::begin (RackChain& live, Clip& clip, juce::String& error)
{
    auto made = std::make_unique<Job>();
    made->clip = std::move (clip);
    made->liveChain = &live;
    const auto& material = made->clip;
    const auto rate = material.sampleRate;

    makePrivateCopy();
    auto& chain = shadow->chain;

    // Preparing is needed only when the rate changes. A new copy has preparedRate 0, which no
    // usable clip has, so it is prepared on its first job.
    if (preparedRate != rate)
    {
        const auto t = nowMs();
        OfflineRender::prepare (chain, shadow->engine, shadow->playHead, material);
        made->prepareMs = nowMs() - t;
        preparedRate = rate;
    }
    // The tempo can differ between clips of one rate, so this runs for every job, outside the
    // branch above.
    shadow->playHead.configure (material.bpm, rate);

    const auto captured = captureLive (live, *made);
    followHolds();
    if (! mirror (captured, *made, error) || ! applyEdit (error))
        return nullptr;

    const auto section = OfflineRender::sectionFor (material, 0.0, 0.0);
    if (section.length <= 0)
    {
        error = emptyCaptureText;
        return nullptr;
    }
    // The engine is sized by duration: 96000 samples at 48000 Hz make 2.0 s.
    shadow->engine.prepareSection (rate, 2, (double) section.length / rate);

    // The render clock starts before the reset, so the reset lies inside the total; finish
    // subtracts it again to get the plain render time.
    made->renderStartMs = nowMs();
    chain.resetInstances();
    made->flushMs = nowMs() - made->renderStartMs;

    // The section is given the job's own clip and taps. They live in the heap-allocated Job, so
    // their addresses hold while ownership moves from here to `job` and perhaps to `retired`.
    made->section = std::make_unique<OfflineRender::SectionRender> (chain, shadow->engine, shadow->playHead,
                                                                    made->clip, section, &made->taps);
    return made;
}

void ShadowRender::makePrivateCopy()
{
    if (shadow != nullptr)
        return;
    shadow = std::make_unique<Shadow> (formatManager);
    shadow->chain.setLoadRecorder (pedal);
    shadow->chain.setHoldReasonHook ([this] (const juce::PluginDescription& d) { return holdFor (d); });
    // Exceptions have to reach thrownText, which turns them into the job's error text.
    shadow->chain.setLetPluginExceptionsThrough (true);
    preparedRate = 0.0;
    uidMap.clear();
    mirrored = ChainSnapshot {};
}

ChainSnapshot ShadowRender::captureLive (RackChain& live, Job& made)
{
    {
        const auto t = nowMs();
        // The fingerprints are taken before the capture, so a change that slips in during it makes
        // the live chain differ from them at the end and the result is marked stale.
        made.stateFingerprint = live.stateFingerprint();
        made.paramFingerprint = live.paramFingerprint();
        lastCapture = ChainSnapshot::capture (live, haveLastCapture ? &lastCapture : nullptr);
        haveLastCapture = true;
        made.stateSnapshotMs = nowMs() - t;
    }

    // Placeholders and held slots are left out: holdFor lifts a restore-only hold just for
    // plug-ins that are really running in the live chain.
    liveIdentifiers.clear();
    for (const auto& info : live.slots())
        if (! info.placeholder && ! info.crashHeld)
            liveIdentifiers.addIfNotAlreadyThere (info.description.fileOrIdentifier);
    return lastCapture;
}

// Holds may have changed since the copy was made: a slot held back last time
// is loaded now, and a slot now suspect is replaced by a held placeholder. A
// plug-in the copy could not load while the live chain runs it is tried again,
// rather than passed through for as long as the copy lives.
void ShadowRender::followHolds()
{
    for (const auto& info : shadow->chain.slots())
    {
        // A recorded state means the live slot held a working plug-in at the last mirror. Without
        // one the live slot had nothing to run either, and there is no point in trying the load
        // again.
        const auto* kept = mirrored.find (info.uid);
        const auto liveRanIt = kept != nullptr && kept->state != nullptr;
        if (info.crashHeld)
        {
            if (liveRanIt && holdFor (info.description).isEmpty())
                forgetPrivateSlot (info.uid);
        }
        else if (info.placeholder)
        {
            if (liveRanIt)
                forgetPrivateSlot (info.uid);
        }
        else if (! info.placeholder && holdFor (info.description).isNotEmpty())
        {
            forgetPrivateSlot (info.uid);
        }
    }
}

bool ShadowRender::mirror (const ChainSnapshot& captured, Job& made, juce::String& error)
{
    auto& chain = shadow->chain;
    // The live snapshot in the copy's uids; a live slot without a twin matches no
    // private slot, so the restore makes it anew.
    auto target = captured;
    for (auto& s : target.slots)
    {
        const auto twin = uidMap.find (s.uid);
        // The top bit keeps an unmatched live uid from equalling a private one by chance: live uid
        // 5 becomes 0x8000000000000005, while a private slot 5 may exist.
        s.uid = twin != uidMap.end() ? twin->second : (s.uid | (juce::uint64 { 1 } << 63));
    }

    {
        const auto t = nowMs();
        bool failed = false;
        made.restoreErrors = ChainSnapshot::restore (chain, target, mirrored, &failed);
        made.restoreMs = nowMs() - t;
        // The mapping below pairs slots by position, so a count that differs cannot be mapped. The
        // copy is then in an unknown state and is discarded for the next job to rebuild.
        if (failed || chain.uids().size() != target.slots.size())
        {
            releaseNow();
            error = chainChangedText;
            return false;
        }
    }

    // Both records are rebuilt from the uids the copy has now. Captured slots 7 and 9 with private
    // slots 1 and 2 give the map 7 to 1 and 9 to 2, and mirrored is relabelled 1 and 2 so that
    // lookups by private uid work.
    mirrored = target;
    uidMap.clear();
    const auto privateUids = chain.uids();
    for (size_t i = 0; i < privateUids.size(); ++i)
    {
        uidMap[captured.slots[i].uid] = privateUids[i];
        mirrored.slots[i].uid = privateUids[i];
    }
    return true;
}

bool ShadowRender::applyEdit (juce::String& error)
{
    if (edit == nullptr || ! *edit)
        return true;
    // The edit works on the private chain. An empty answer means success; other text becomes the
    // job's error and stops it.
    const auto answer = (*edit) (shadow->chain);
    // The private plug-ins no longer hold the live settings: the next job
    // applies every slot's state and values again.
    mirrored.invalidateBlocks();
    haveLastCapture = false;
    if (answer.isEmpty())
        return true;
    error = answer;
    return false;
}

//==============================================================================
bool ShadowRender::renderSome (Job& j, Shadow& copy, int budget)
{
    // Returns false while blocks remain and true once the section is finished and its results are
    // stored in the job. The analysis is read only after the last step.
    if (! j.section->step (budget))
        return false;

    j.renderEndMs = nowMs();
    j.snapshot = copy.engine.snapshot();
    j.slotsReport = j.taps.toVar();
    j.analysisMs = nowMs() - j.renderEndMs;
    // The annotation runs on the thread that renders, which is the worker unless slices are used.
    if (auto* object = j.snapshot.getDynamicObject(); object != nullptr && j.annotate)
        j.annotate (j.clip, *object);
    return true;
}

bool ShadowRender::renderGuarded (Job& j, Shadow& copy, int budget)
{
    bool done = false;
    if (auto thrown = thrownText ("a plugin threw while the capture rendered",
                                  [&] { done = renderSome (j, copy, budget); }))
    {
        // A throw counts as the end of the job: returning true stops the loops that call this, and
        // the error text tells a failure from a finished render.
        j.error = *thrown;
        return true;
    }
    return done;
}

bool ShadowRender::runGuarded (Job& j, Shadow* copy, int budget)
{
    // Work without a section runs to its end in one call, whatever the budget. It can stop early
    // only by watching the cancel flag it is given.
    if (j.section == nullptr || copy == nullptr)
    {
        if (j.work)
            if (auto thrown = thrownText ("a plugin threw while it was measured", [&] { j.work (j.cancel); }))
                j.error = *thrown;
        return true;
    }
    return renderGuarded (j, *copy, budget);
}

// The worker's whole body. It is static and gets plain pointers, since the renderer may be
// destroyed while it runs; the job and the copy are kept alive by whoever owns them.
void ShadowRender::runBody (Job& j, Shadow* copy, const std::function<bool()>& raise)
{
    if (j.section == nullptr)
    {
        JUCE_AUTORELEASEPOOL
        {
            runGuarded (j, copy, 1);
        }
        // The release store comes last, so a thread that sees it with an acquire load also sees
        // the results and the error.
        j.workerDone.store (true, std::memory_order_release);
        return;
    }

    // A render starts at low priority and is raised to normal only when it falls
    // behind real time after its first second, so it does not compete with the
    // host's audio while it keeps up.
    const auto t0 = nowMs();
    const auto rate = j.clip.sampleRate;
    bool done = false;
    while (! done && ! j.cancel.load())
    {
        JUCE_AUTORELEASEPOOL
        {
            done = renderGuarded (j, *copy, 1);
        }
        // Once raised, the thread is not checked again. When raise fails, workerRaisedAt stays
        // negative and the next step tries again.
        if (done || j.workerRaisedAt >= 0.0)
            continue;
        const auto passed = nowMs() - t0;
        // Rendered audio is expressed in milliseconds to compare it with time passed: 48000
        // samples at 48000 Hz are 1000 ms, so after 1500 ms the render is behind and asks for
        // normal priority.
        const auto renderedMs = (double) j.section->samplesRendered() / rate * 1000.0;
        if (passed >= 1000.0 && renderedMs < passed && raise())
            j.workerRaisedAt = passed;
    }
    j.workerDone.store (true, std::memory_order_release);
}

void ShadowRender::launch()
{
    if (onMessageThread)
    {
        startTimer (sliceTimerMs);
        return;
    }

    // The worker captures these raw pointers and not `this`. Moving the owning unique_ptr to
    // `retired` or into an orphan leaves the objects where they are.
    auto* running = job.get();
    auto* copy = shadow.get();
    std::function<bool()> raise = threads.raiseToNormal;
    if (! raise)
        raise = [] { return platform::raiseCurrentThreadToNormal(); };

    // The framework's low priority schedules like normal on Linux: a render lowers its
    // own thread to a class it can leave again when it falls behind.
    const bool render = running->section != nullptr;
    running->worker = std::make_unique<Worker> ([running, copy, raise, render] {
        if (render)
            (void) platform::lowerCurrentThread();
        runBody (*running, copy, raise);
    });
    const auto priority = render ? juce::Thread::Priority::low : juce::Thread::Priority::normal;
    const auto started = threads.start ? threads.start (*running->worker, priority)
                                       : running->worker->startThread (priority);
    if (! started)
    {
        // Without a thread the job still runs, in timer slices. The flag stays set, so later jobs
        // go straight to slices.
        running->worker.reset();
        onMessageThread = true;
        startTimer (sliceTimerMs);
        return;
    }
    startTimer (workerTimerMs);
}

void ShadowRender::joinWorker (Job& j)
{
    if (j.worker == nullptr)
        return;
    // Its body has finished (`workerDone`); only the thread's own end remains.
    j.worker->waitForThreadToExit (-1);
    // Resetting the worker marks the job as joined, which makes a second call harmless.
    j.worker.reset();
}

//==============================================================================
void ShadowRender::timerCallback()
{
    // A plug-in may run a nested message loop inside a slice, and the timer can fire there; a
    // second slice must not enter the same render.
    if (inSlice)
        return;
    // False means the idle hook destroyed the renderer, so no member may be touched.
    if (! reap())
        return;

    if (job == nullptr)
    {
        // With no job but a retired one still running, the timer has to go on so that a later tick
        // can join it.
        if (retired != nullptr)
            notifyIdle();
        else
            stopTimer();
        return;
    }

    // stillWanted is foreign code that may destroy the renderer or end the job, so both are
    // checked again after it.
    const auto token = alive;
    if (job->stillWanted && ! job->stillWanted())
    {
        if (*token)
            endJob (notWantedText);
        return;
    }
    if (! *token || job == nullptr)
        return;

    if (clock::elapsed (clock::millisecondCounter(), job->startMs) >= jobLimitMs)
    {
        endJob (job->section != nullptr
                    ? "the capture render took longer than " + juce::String (jobLimitSeconds)
                          + " s and was stopped; measure fewer seconds"
                    : "the measurement took longer than " + juce::String (jobLimitSeconds) + " s and was stopped");
        return;
    }

    if (job->worker == nullptr && ! job->workerDone.load (std::memory_order_acquire))
    {
        inSlice = true;
        const auto sliceStart = nowMs();
        bool done = false;
        // One step at a time until the slice's time is used up, which lets the message thread
        // handle other events between slices.
        while (! done && ! job->cancel.load() && nowMs() - sliceStart < sliceMs)
            done = runGuarded (*job, shadow.get(), 1);
        if (done)
            job->workerDone.store (true, std::memory_order_release);
        // Cleared before the requests below are handled, because endJob only records a reason
        // while a slice is running.
        inSlice = false;
        job->messageThreadMs += nowMs() - sliceStart;

        if (shutdownPending)
        {
            finishShutdown();
            return;
        }
        if (pendingReason.isNotEmpty())
        {
            // endJob takes its reason by reference, so it gets a copy and the member can be
            // cleared beforehand.
            const auto reason = pendingReason;
            pendingReason.clear();
            endJob (reason);
            return;
        }
    }

    if (! job->workerDone.load (std::memory_order_acquire))
        return;

    const auto completionStart = nowMs();
    joinWorker (*job);
    // A retired job still needs the timer in order to be joined.
    if (retired == nullptr)
        stopTimer();
    // Taking the job out first leaves `job` empty by the time onDone runs, so the callback may
    // start the next one.
    auto ended = std::move (job);

    auto error = ended->error;
    juce::var result;
    if (error.isEmpty() && ended->section != nullptr)
    {
        result = finish (*ended);
        if (auto* object = result.getDynamicObject())
        {
            // finish wrote the time up to its own start; this replaces it with the total including
            // completion. With 40.0 ms before and 3.26 ms here, the report says 43.3.
            if (auto* timing = object->getProperty ("timing_ms").getDynamicObject())
                timing->setProperty ("message_thread", tenth (ended->messageThreadMs + nowMs() - completionStart));
        }
        else
        {
            error = noSnapshotText;
        }
    }
    if (error.isNotEmpty())
        result = juce::var();

    // onDone is the last action because it may destroy the renderer; nothing after it reads a
    // member.
    const auto onDone = std::move (ended->onDone);
    if (onDone)
        onDone (result, error);
}

// Keeps a cancelled job until its worker ends. There is room for one: a previous job that is done
// is joined and destroyed, and one still running becomes an orphan.
void ShadowRender::retire (std::unique_ptr<Job> ended)
{
    if (retired != nullptr)
    {
        if (retired->workerDone.load (std::memory_order_acquire))
        {
            joinWorker (*retired);
            retired.reset();
        }
        else
        {
            // Its worker still runs: it may not be destroyed, only left to finish.
            new Orphan (std::move (retired), nullptr);
        }
    }
    retired = std::move (ended);
}

// Ends the current job with a reason. Depending on what is running, the reason is kept for the
// frame that is using the job, the job is retired until its worker stops, or it is completed on
// the spot.
void ShadowRender::endJob (const juce::String& reason)
{
    if (job == nullptr)
    {
        if (busy && reason.isNotEmpty())
            pendingReason = reason;
        return;
    }

    job->cancel.store (true);
    if (inSlice)
    {
        pendingReason = reason;
        return;
    }

    auto ended = std::move (job);
    if (ended->worker != nullptr && ! ended->workerDone.load (std::memory_order_acquire))
    {
        // The callback is taken out before retire takes the job, and the timer is started before
        // the callback, which may destroy the renderer. The caller gets its answer now; the idle
        // notice follows from reap.
        auto onDone = std::move (ended->onDone);
        retire (std::move (ended));
        startTimer (workerTimerMs);
        if (onDone)
            onDone ({}, reason);
        return;
    }

    joinWorker (*ended);
    if (retired == nullptr)
        stopTimer();
    const auto onDone = std::move (ended->onDone);
    const auto token = alive;
    if (onDone)
        onDone ({}, reason);
    // The callback may have started another job, in which case the renderer is not idle and the
    // hook stays silent.
    if (*token && isIdle())
        notifyIdle();
}

// Joins a retired job whose worker has finished. The result is false only when the idle hook
// destroyed the renderer; true says nothing about whether a job was joined.
bool ShadowRender::reap()
{
    if (retired == nullptr || ! retired->workerDone.load (std::memory_order_acquire))
        return true;
    joinWorker (*retired);
    retired.reset();
    if (job == nullptr)
        stopTimer();
    if (isIdle())
        return notifyIdle();
    return true;
}

bool ShadowRender::notifyIdle()
{
    const auto token = alive;
    // The hook is called through a copy, so it can replace onIdle or destroy the renderer without
    // destroying the function that is running.
    const auto hook = onIdle;
    if (hook)
        hook();
    return *token;
}

//==============================================================================
juce::var ShadowRender::finish (Job& j)
{
    // The var shares its object by reference count, so properties set through this pointer appear
    // in the snapshot returned at the end.
    auto* object = j.snapshot.getDynamicObject();
    if (object == nullptr)
        return {};

    object->setProperty ("param_fingerprint",
                         juce::String::toHexString ((juce::int64) j.paramFingerprint).paddedLeft ('0', 16));

    juce::String staleReason;
    // The live chain is compared with the fingerprints taken at capture. The state is compared
    // first, so when both differ the report names the chain change. Work jobs have no live chain
    // and do not get here.
    if (j.liveChain != nullptr)
    {
        if (j.liveChain->stateFingerprint() != j.stateFingerprint)
            staleReason = "the chain changed while the capture rendered";
        else if (j.liveChain->paramFingerprint() != j.paramFingerprint)
            staleReason = "a parameter changed while the capture rendered";
    }
    object->setProperty ("stale", staleReason.isNotEmpty());
    if (staleReason.isNotEmpty())
        object->setProperty ("stale_reason", staleReason);
    object->setProperty ("slots", j.slotsReport);

    // The pre-roll counts as flushing, not rendering: a total of 500 ms with 120 ms of flush is
    // reported as 380 ms of render.
    const auto flush = j.flushMs + (j.section != nullptr ? j.section->preRollMilliseconds() : 0.0);
    auto* timing = new juce::DynamicObject();
    timing->setProperty ("prepare", tenth (j.prepareMs));
    timing->setProperty ("state_snapshot", tenth (j.stateSnapshotMs));
    timing->setProperty ("restore", tenth (j.restoreMs));
    timing->setProperty ("flush", tenth (flush));
    timing->setProperty ("render", tenth (j.renderEndMs - j.renderStartMs - flush));
    timing->setProperty ("analysis", tenth (j.analysisMs));
    timing->setProperty ("message_thread", tenth (j.messageThreadMs));
    if (j.workerRaisedAt >= 0.0)
        timing->setProperty ("worker_raised_at", tenth (j.workerRaisedAt));
    object->setProperty ("timing_ms", juce::var (timing));

    const auto rate = j.clip.sampleRate;
    const auto seconds = rate > 0.0 ? (double) j.clip.audio.getNumSamples() / rate : 0.0;
    object->setProperty ("rendered_s", tenth (seconds));
    // The speed includes reset and pre-roll: 480000 samples at 48000 Hz are 10 s, and 2500 ms for
    // them gives 4.0.
    const auto tookMs = j.renderEndMs - j.renderStartMs;
    if (tookMs > 0.0)
        object->setProperty ("rendered_faster_than_realtime_x", tenth (seconds / (tookMs / 1000.0)));

    auto problems = j.restoreErrors;
    // One note covers all segments without a musical position, hence the break.
    for (const auto& segment : j.clip.segments)
        if (! segment.hasMusicalPosition())
        {
            problems.add (transportText);
            break;
        }
    addDegradedSlots (problems);

    juce::Array<juce::var> skipped;
    if (shadow != nullptr)
    {
        const auto infos = shadow->chain.slots();
        for (const auto& info : infos)
            if (info.invalidAudio)
                problems.add (slotPrefix (info)
                              + "put out NaN or infinity while the capture rendered; passed through unchanged from then on");
        if (! mirrored.slots.empty())
            for (const auto& info : infos)
            {
                const auto* kept = mirrored.find (info.uid);
                // Only slots whose plug-in had a state in the live chain count as skipped; a slot
                // held back there too is no difference between the chains.
                if (! info.crashHeld || kept == nullptr || kept->state == nullptr)
                    continue;
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("slot", info.index);
                entry->setProperty ("name", info.description.name);
                entry->setProperty ("reason", "crash suspect");
                skipped.add (juce::var (entry));
            }
    }

    juce::Array<juce::var> restoreErrors, degraded;
    // Both properties carry the same list.
    for (const auto& p : problems)
    {
        restoreErrors.add (p);
        degraded.add (p);
    }
    object->setProperty ("restore_errors", restoreErrors);
    object->setProperty ("degraded", degraded);
    object->setProperty ("skipped", skipped);
    return j.snapshot;
}

void ShadowRender::addDegradedSlots (juce::StringArray& list) const
{
    if (shadow == nullptr)
        return;
    for (const auto& info : shadow->chain.slots())
    {
        if (! info.placeholder && info.status.isEmpty())
            continue;
        // A live placeholder is no loss of the copy's.
        const auto* kept = mirrored.find (info.uid);
        if (kept == nullptr || kept->state == nullptr)
            continue;
        // The bracket is part of the match: "slot 1 (" does not match an entry for slot 12, which
        // "slot 1" alone would.
        const auto opening = "slot " + juce::String (info.index) + " (";
        bool listed = false;
        for (const auto& entry : list)
            listed = listed || entry.startsWith (opening);
        // A slot that already has an entry, such as a restore error or the NaN note, is not
        // reported twice.
        if (listed)
            continue;

        const auto detail = info.status.isNotEmpty() ? ": " + info.status : juce::String();
        if (info.crashHeld)
            list.add (slotPrefix (info) + info.status);
        else if (info.placeholder)
            list.add (slotPrefix (info) + "could not be loaded to measure the capture" + detail);
        else
            list.add (slotPrefix (info) + "passes the capture through unchanged" + detail);
    }
}

// Drops the copy and all that describes it together: a map or snapshot left behind would make the
// next mirror skip settings that a fresh copy does not have. Must not run while a worker uses the
// copy.
void ShadowRender::releaseNow()
{
    shadow.reset();
    preparedRate = 0.0;
    uidMap.clear();
    mirrored = ChainSnapshot {};
    lastCapture = ChainSnapshot {};
    haveLastCapture = false;
}

void ShadowRender::finishShutdown()
{
    shutdownPending = false;
    stopTimer();
    const auto token = alive;
    // The destructor clears the flag before calling this, so a false token alone proves nothing.
    // Only a change from true to false during endJob means the renderer was destroyed by the
    // callback.
    const auto wasAlive = *token;
    endJob (closingText);
    if (wasAlive && ! *token)
        return;

    if (retired != nullptr)
    {
        // The worker checks cancel between steps, so it normally stops soon; the wait is bounded
        // because a plug-in may hang inside a block.
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) shutdownWaitLimitMs;
        while (! retired->workerDone.load (std::memory_order_acquire)
               && ! clock::reached (juce::Time::getMillisecondCounter(), until))
            juce::Thread::sleep (1);

        if (retired->workerDone.load (std::memory_order_acquire))
        {
            joinWorker (*retired);
            retired.reset();
        }
        else
        {
            juce::Logger::writeToLog ("Sonivane: a capture render did not stop within " + juce::String (shutdownWaitLimitMs)
                                      + " ms of the rack closing; its copy of the chain goes once it has");
            // Both refer to the closing rack.
            if (shadow != nullptr)
            {
                shadow->chain.setLoadRecorder (nullptr);
                shadow->chain.setHoldReasonHook (nullptr);
            }
            // The copy goes along with the job, since the worker is still rendering through it.
            // releaseNow then finds no shadow and clears just the records.
            new Orphan (std::move (retired), std::move (shadow));
        }
    }
    releaseNow();
}
}
