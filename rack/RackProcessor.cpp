/*
 * Connects the plug-in host to a chain of hosted plug-ins. The audio callbacks clean and measure
 * the input, run the chain and then apply the listening-comparison stages, leaving peaks and flags
 * in atomics. A periodic tick picks those up and does the slower work: latency, project notices,
 * hand edits, slot recovery and analysis wake. Tool calls from the hub and from the rack's own
 * chat meet in one function that hands them to the dispatcher. Session state is compared by hash,
 * so the host is told only of real changes, and session texts must be refreshed before a change is
 * announced.
 */
#include "rack/RackProcessor.h"

#include "chat/ChatConfig.h"
#include "chat/HostedChatEngine.h"
#include "rack/SafeJson.h"
#include "dispatch/SessionHub.h"
#include "rack/BlockScan.h"
#include "rack/Clock.h"
#include "rack/ComponentLog.h"
#include "rack/DataDirectory.h"
#include "rack/Diagnostics.h"
#include "rack/FileLog.h"
#include "rack/OnMessageThread.h"
#include "rack/Platform.h"
#include "window/RackEditor.h"

#include <juce_audio_processors/format_types/juce_VST3HostedEventHandlers.h>

#include <cmath>
#include <cstdlib>

namespace dorvel
{
namespace
{
    constexpr juce::uint32 firstClientStatusDelayMs = 5000;
    constexpr juce::uint32 clientStatusPeriodMs = 900000;
    constexpr juce::uint32 duckReleaseMs = 4000;
    constexpr juce::uint32 latencyNoticeQuietMs = 60000;
    constexpr juce::uint32 projectNotifyDebounceMs = 500;
    // This one is 64-bit because it is compared with differences of clock::epochMs(); the 32-bit
    // periods around it go with clock::millisecondCounter().
    constexpr juce::int64 chatWakeMs = 600000;
    constexpr juce::uint32 settleMs = 600;
    // Tested with "less than", so an editor last seen exactly 2000 ms ago still counts as recent.
    constexpr juce::uint32 editorRecentMs = 2001;
    constexpr juce::uint32 safeModeWindowMs = 3000;
    constexpr int commandTimeMs = 120000;

    const char* const latencySentence = "Latency changed - stop and start playback to realign.";

    constexpr ComponentLog log { "RackProcessor" };

    // Runs a call the host makes; nothing it throws reaches the host, which
    // would end the whole session.
    template <typename Call>
    void withinHostCall (const char* what, Call&& call) noexcept
    {
        try
        {
            call();
        }
        catch (const std::exception& e)
        {
            // Building or writing the log text can itself throw, and an exception leaving this
            // noexcept function would end the process, so the logging has its own catch-all.
            try { log (juce::String (what) + " threw: " + e.what()); } catch (...) {}
        }
        catch (...)
        {
            try { log (juce::String (what) + " threw"); } catch (...) {}
        }
    }

    using platform::environment;

    // -1 means that no test override is set; any value from 0 up is used as a host type.
    std::atomic<int> hostTypeForTests { -1 };

    juce::String hostDescription (juce::PluginHostType::HostType type)
    {
        juce::PluginHostType host;
        host.type = type;
        return host.getHostDescription();
    }

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        // The var returned below takes a counted reference to the object, so nobody has to delete
        // it.
        auto* o = new juce::DynamicObject();
        for (const auto& [key, value] : members)
            o->setProperty (key, value);
        return juce::var (o);
    }

    // Raises a stored maximum without a lock. When another thread changes the value first,
    // compare_exchange_weak reloads `current` and the loop decides again. If readPeakDb resets the
    // store to 0 in between, a peak of 0.3 is therefore still written instead of being lost.
    void raise (std::atomic<float>& stored, float peak) noexcept
    {
        // Written as a negated comparison so that NaN is turned away together with zero and
        // negative values.
        if (! (peak > 0.0f))
            return;
        auto current = stored.load (std::memory_order_relaxed);
        while (peak > current && ! stored.compare_exchange_weak (current, peak, std::memory_order_relaxed))
        {
        }
    }
}

// Static, so every rack in the process shares one choice, and each editor gets a reference to the
// same flag.
std::atomic<bool> RackProcessor::matchLoudnessChoice { true };

//==============================================================================
void useHostTypeForTests (std::optional<juce::PluginHostType::HostType> type)
{
    hostTypeForTests.store (type ? static_cast<int> (*type) : -1);
}

// The test override is looked up on every call, ahead of the cached value, so it can be set or
// withdrawn at any time. The real host type is worked out once per process.
juce::PluginHostType::HostType processHostType()
{
    const auto forTests = hostTypeForTests.load();
    if (forTests >= 0)
        return static_cast<juce::PluginHostType::HostType> (forTests);
    static const auto type = juce::PluginHostType().type;
    return type;
}

// Decides whether this process may take part in the hub. A non-empty DORVEL_NO_HUB wins over
// everything else, then the host type decides, and DORVEL_FORCE_HUB counts only for a host that
// would otherwise be refused, and only with the exact value "1".
bool hubAllowed()
{
    if (environment ("DORVEL_NO_HUB").isNotEmpty())
        return false;

    const auto host = processHostType();
    if (SessionHub::shouldStartHub (host, {}))
        return true;
    if (environment ("DORVEL_FORCE_HUB") == "1")
        return true;

    // The refusal is logged once per process, however many racks the host creates; exchange lets
    // just one caller see false.
    static std::atomic<bool> told { false };
    if (! told.exchange (true))
        log ("no hub: " + hostDescription (host) + " loads the plugin only to inspect it");
    return false;
}

//==============================================================================
RackProcessor::RackProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      pluginScanner (formatManager, PluginScanner::defaultCacheDir()),
      crashPedal (PluginScanner::defaultCacheDir()),
      liveChain (formatManager),
      undoStack (liveChain, UndoStack::defaultMaxEntries, UndoStack::defaultMaxBytes),
      analysis (AnalysisEngine::nextInstancePhase()),
      shadowRender (formatManager),
      session (liveChain, undoStack, sessionHooks()),
      dispatcher (RackContext { formatManager, pluginScanner, liveChain, undoStack, analysis,
                                PluginScanner::findScannerExecutable(), &session, [this] { markProjectChanged(); },
                                &activityLog, &crashPedal, &captureBuffer, &shadowRender }),
      nextClientStatusMs (clock::millisecondCounter() + firstClientStatusDelayMs),
      editorWindows (liveChain),
      bridge (dispatcher, liveChain, uiHooks())
{
    threadLog.note ("constructor");

    FileLog::install (juce::String ("Sonivane ") + version + " " + getWrapperTypeDescription (wrapperType) + " in "
                      + hostDescription (processHostType()) + " on " + juce::SystemStats::getOperatingSystemName());

    formatManager.addDefaultFormats();
    pluginScanner.load();

    metersAlwaysArmed = environment ("DORVEL_ARM_METERS") == "1";

    // Crash report collection and the terminate handler are set up only where the hub is allowed,
    // so a host that merely inspects the plug-in doesn't trigger them. The flag set with the
    // handler makes the destructor release it only if this instance installed it.
    const bool hub = hubAllowed();
    if (hub)
    {
        auto folders = CrashPedal::systemCrashReportDirs();
        if (! folders.empty())
            crashPedal.setCrashReports (std::move (folders), {});
        crashPedal.collectLeftovers();
        CrashPedal::installTerminateHandler (PluginScanner::defaultCacheDir());
        terminateHandlerInstalled = true;
    }

    liveChain.setLoadRecorder (&crashPedal);
    shadowRender.setCrashPedal (&crashPedal);

    liveChain.setMovedPluginLookup ([this] (const juce::PluginDescription& saved) { return locateMovedPlugin (saved); });
    liveChain.setHoldReasonHook ([this] (const juce::PluginDescription& d) { return holdReasonFor (d); });

    // An empty hubInstanceId from here on means that the rack can't be reached from outside.
    // Client status, the chat engine, renaming and track updates all test it, so registration has
    // to come before them.
    if (hub)
        hubInstanceId = SessionHub::get().registerAsyncInstance (
            instanceName, [this] (const juce::String& tool, const juce::var& arguments, ToolReply reply, StillWanted wanted) {
                hubToolHandler (tool, arguments, std::move (reply), std::move (wanted));
            });

    if (hubInstanceId.isNotEmpty())
    {
        clientStatus = std::make_unique<ClientStatus>();
        clientStatus->setNoticeDismissalFile (sonivaneDataDirectory().getChildFile ("notice-dismissed.txt"));
    }

    // Needs the hub id from above: without one the chat session is still created, but with no
    // engine.
    reloadChatEngine();
    ticker.start (timerPeriodMs);
}

RackProcessor::~RackProcessor()
{
    try
    {
        threadLog.note ("destructor");
        ticker.stop();
        // The hosted plug-ins (their instances, windows and the capture renderer's
        // copies) are destroyed on this thread next, which each must take for its
        // message thread first; see timerCallback.
        juce::serveHostedVST3EventHandlersOnThisThread();
        crashPedal.clearMarker();
        shadowRender.shutdown();
        chatSession.reset();
        if (hubInstanceId.isNotEmpty())
            SessionHub::get().unregisterInstance (hubInstanceId);
    }
    catch (...)
    {
    }

    // These lines stand outside the try block so that they run even if a step above threw. They
    // detach the chain and the capture renderer from crashPedal, and drop a hook that captures
    // this object, before the members are destroyed.
    liveChain.setLoadRecorder (nullptr);
    liveChain.setHoldReasonHook (nullptr);
    shadowRender.setCrashPedal (nullptr);
    if (terminateHandlerInstalled)
        CrashPedal::releaseTerminateHandler();
}

// Does early the two steps that can't wait for the destructor: the ticker stops and the crash
// marker is cleared. The destructor does both again, so they have to tolerate being repeated.
void RackProcessor::deletionDeferredToMessageThread()
{
    threadLog.note ("deletion deferred to the message thread");
    ticker.stop();
    crashPedal.clearMarker();
}

//==============================================================================
std::unique_ptr<ChatEngine> RackProcessor::makeChatEngine()
{
    // A rack without a hub id gets no engine and no log line. The two refusals below are written
    // to the chat log because there the configuration is the cause.
    if (hubInstanceId.isEmpty())
        return nullptr;

    auto config = ChatConfig::load();
    if (config.error.isNotEmpty())
    {
        chatLog::write ("this rack has no chat: " + config.error);
        return nullptr;
    }
    if (config.engine != "hosted")
    {
        chatLog::write ("this rack has no chat: only the hosted engine exists in this build");
        return nullptr;
    }

    auto engine = std::make_unique<HostedChatEngine> (std::move (config), hubInstanceId, nullptr, nullptr, commandTimeMs);
    engine->setAsyncTools ([this] (const juce::String& tool, const juce::var& arguments, ToolReply reply, StillWanted wanted) {
        chatToolHandler (tool, arguments, std::move (reply), std::move (wanted));
    });
    engine->trackNameProvider = [this] { return trackNameProvider(); };
    return engine;
}

void RackProcessor::reloadChatEngine()
{
    reloadChatEngineWith (nullptr);
}

// Swaps the chat engine and carries the conversation over. The old session is stopped before its
// state is taken, so the saved state is that of a session at rest. With a null argument the engine
// comes from makeChatEngine, which may also answer null; the session is created either way.
void RackProcessor::reloadChatEngineWith (std::unique_ptr<ChatEngine> given)
{
    juce::var saved;
    if (chatSession != nullptr)
    {
        chatSession->stop();
        saved = chatSession->saveState();
    }

    auto engine = given != nullptr ? std::move (given) : makeChatEngine();
    // The old session is destroyed only once the new one is in place.
    chatSession = std::make_unique<ChatSession> (std::move (engine), &activityLog, [this] { chatChanged(); });

    // On the first call there was no earlier session, `saved` is still void and nothing is
    // restored.
    if (SafeJson::isObject (saved))
        chatSession->restoreState (saved);
}

//==============================================================================
const juce::String RackProcessor::getName() const { return "Sonivane"; }
double RackProcessor::getTailLengthSeconds() const { return liveChain.tailLengthSeconds(); }
bool RackProcessor::acceptsMidi() const { return false; }
bool RackProcessor::producesMidi() const { return false; }
bool RackProcessor::hasEditor() const { return true; }
int RackProcessor::getNumPrograms() { return 1; }
int RackProcessor::getCurrentProgram() { return 0; }
void RackProcessor::setCurrentProgram (int) {}
const juce::String RackProcessor::getProgramName (int) { return "Sonivane"; }
void RackProcessor::changeProgramName (int, const juce::String&) {}

juce::AudioProcessorEditor* RackProcessor::createEditor()
{
    // The raw pointer goes to the caller, as the framework expects of createEditor. The status
    // callbacks test for a missing clientStatus on each call and answer a void var for a rack
    // outside the hub.
    return new RackEditor (*this, RackEditor::Parts {
        bridge, dispatcher, liveChain, trimStage, duckStage, matchLoudnessChoice,
        [this] { return diagnostics(); },
        [this] { return clientStatus != nullptr ? clientStatus->openUpdate() : juce::var(); },
        [this] (const juce::String& id) { return clientStatus != nullptr ? clientStatus->dismissNotice (id) : juce::var(); },
        {} });
}

//==============================================================================
void RackProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    withinHostCall ("prepareToPlay", [&] { prepareUnguarded (sampleRate, maximumExpectedSamplesPerBlock); });
}

void RackProcessor::prepareUnguarded (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    threadLog.note ("prepareToPlay", juce::String (sampleRate) + " Hz, " + juce::String (maximumExpectedSamplesPerBlock)
                                         + " samples");
    liveChain.setPlayHead (getPlayHead());
    // At least one channel is prepared even if the host reports no inputs and no outputs.
    const int channels = juce::jmax (1, getTotalNumInputChannels(), getTotalNumOutputChannels());
    liveChain.prepare (sampleRate, maximumExpectedSamplesPerBlock, channels);
    threadLog.armFirstBlock();

    // The analysis copes with a refused allocation itself (it sleeps until the next
    // wake); a capture ring that cannot get its memory stays unprepared.
    analysis.prepare (sampleRate, channels, AnalysisEngine::defaultWindowSeconds, true);
    try
    {
        captureBuffer.prepare (sampleRate);
    }
    catch (const std::bad_alloc&)
    {
        log ("not enough memory for the capture ring at " + juce::String (sampleRate) + " Hz; it stays unprepared");
    }

    // The stages ramp over 20 ms and 8 ms, at least one sample each: at 48000 Hz that gives 960
    // and 384 samples. A rate that is zero, negative or not finite gives a length of 0, so no
    // nonsense value is rounded to an integer.
    const bool validRate = sampleRate > 0.0 && std::isfinite (sampleRate);
    trimStage.rampLength = validRate ? juce::jmax (1, (int) std::lround (0.02 * sampleRate)) : 0;
    duckStage.rampLength = validRate ? juce::jmax (1, (int) std::lround (0.008 * sampleRate)) : 0;

    // Hosts may prepare on another thread. In that case the latency isn't published here but by
    // followLatency on the next tick.
    if (onMessageThread())
        publishLatency();
}

void RackProcessor::releaseResources()
{
    threadLog.note ("releaseResources", "skipped=" + juce::String ((juce::int64) liveChain.missedBlocks())
                                            + " unprepared=" + juce::String ((juce::int64) liveChain.unpreparedBlocks()));
    liveChain.release();
}

void RackProcessor::reset()
{
    liveChain.restartDryPathsAtNextBlock();
}

void RackProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    juce::AudioProcessor::setNonRealtime (isNonRealtime);
    threadLog.markNonRealtime (isNonRealtime);
    // The chain answers its previous mode, so the level guard is asked to release only on the step
    // from realtime to offline and not when a host repeats the same setting.
    const bool wasNonRealtime = liveChain.setNonRealtime (isNonRealtime);
    if (isNonRealtime && ! wasNonRealtime)
        liveChain.levelGuard().requestRelease (true, clock::epochMs());
}

bool RackProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto in = layout.getMainInputChannelSet();
    const auto out = layout.getMainOutputChannelSet();
    // Both main buses are required; the chain then judges the pair of channel counts.
    if (in.isDisabled() || out.isDisabled())
        return false;
    return RackChain::isLayoutSupported (in.size(), out.size());
}

//==============================================================================
// The steps before the chain, the same for both callbacks.
void RackProcessor::beforeChain (juce::AudioBuffer<float>& buffer)
{
    threadLog.markBlock();
    float peak = 0.0f;
    // Has to come first: the analysis, the input meter and the capture below all read the buffer
    // as this call leaves it, and `peak` is filled here.
    RackChain::prepareInput (buffer, getTotalNumInputChannels(), peak);
    analysis.pushInput (buffer);
    raise (inputPeak, peak);
    // The chain need not clean and measure the same samples again.
    liveChain.noteCleanInput (peak);

    // Values for a host without a play head or position: it counts as playing, with tempo 0 and
    // sample position -1. followLatency reads the stored playing flag, so such a host can still
    // get the latency notice.
    bool playing = true;
    double bpm = 0.0;
    juce::int64 hostSample = -1;
    juce::AudioPlayHead::PositionInfo position;
    if (auto* head = getPlayHead())
    {
        if (auto info = head->getPosition())
        {
            position = *info;
            playing = info->getIsPlaying();
            bpm = info->getBpm().orFallback (0.0);
            hostSample = info->getTimeInSamples().orFallback (-1);
        }
    }
    hostPlaying.store (playing);
    captureBuffer.write (buffer, playing, bpm, hostSample, &position);
}

void RackProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    beforeChain (buffer);
    liveChain.process (buffer, midi, nullptr);
    // The analysis takes the chain's output before the two stages below, so a trim or duck made
    // for listening doesn't shift its measurements.
    analysis.pushOutput (buffer);

    bool changed = false;
    if (liveChain.isNonRealtime())
    {
        // In an offline render the stages rest, so a listening comparison left on doesn't change
        // the rendered audio.
        trimStage.rest();
        duckStage.rest();
    }
    else
    {
        changed = trimStage.process (buffer);
        // The call stands to the left of "||" on purpose: the other way round, a trim that changed
        // the buffer would keep the duck stage from running for that block.
        changed = duckStage.process (buffer) || changed;
    }
    // The chain's own measure of its output serves while the stages left it alone.
    const auto known = liveChain.lastOutputPeak();
    // A negative known peak means that the chain has no measure for this block. Then, or when a
    // stage altered the samples, the buffer is scanned.
    raise (outputPeak, ! changed && known >= 0.0f ? known : blockscan::peak (buffer));
}

void RackProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    beforeChain (buffer);
    liveChain.processBypassed (buffer);
    analysis.pushOutput (buffer);
    // The trim and duck stages don't run on this path, and the output is measured by scanning the
    // buffer.
    raise (outputPeak, blockscan::peak (buffer));
}

//==============================================================================
int RackProcessor::publishLatency()
{
    const int latency = liveChain.latencyForHost();
    // The analysis gets the figure on every call, while the host is told only when it differs from
    // what it already has.
    analysis.setOutputLatency (latency);
    if (latency != getLatencySamples())
        setLatencySamples (latency);
    return latency;
}

// Keeps the analysis, slot meters and capture renderer awake while a chat turn runs, while an
// editor is open, and for ten minutes after the last chat or tool activity. A busy chat renews the
// time stamp on each pass, so the ten minutes count from the end of the turn. A negative stamp
// means there has been no activity yet.
void RackProcessor::updateAnalysisWake()
{
    bool awake = false;
    const auto now = clock::epochMs();
    if (chatSession != nullptr && chatSession->busy())
    {
        lastChatActivityMs = now;
        awake = true;
    }
    else
    {
        awake = getActiveEditor() != nullptr || (lastChatActivityMs >= 0 && now - lastChatActivityMs < chatWakeMs);
    }

    analysis.setAwake (awake);
    // metersAlwaysArmed, set by DORVEL_ARM_METERS=1, affects the slot meters only; the analysis
    // can still sleep.
    liveChain.slotMeters().setArmed (awake || metersAlwaysArmed);
    shadowRender.followAnalysis (awake);
}

void RackProcessor::timerCallback()
{
    // Our message loop moves between the host's thread (while our editor is
    // attached) and a thread of our own; a hosted plug-in with its window open
    // keeps the thread that last served its events as its message thread, and
    // locking or destroying it from the new one would wait for the old one for
    // ever. A tick is the first chance after a move to serve it here.
    juce::serveHostedVST3EventHandlersOnThisThread();
    pollClientStatus();
    endStaleComparison();
    followLatency();
    sendHeldProjectNotice();
    updateAnalysisWake();
    if (chatSession != nullptr)
        chatSession->pollActivity (true); // the chat's view of the rack's activity
    recoverSlots();
    handEdits();
    liveChain.updateTailSeconds();
    crashPedal.tick (clock::epochMs(), liveChain.renderedSeconds());
    threadLog.flush();
    followHostTrack();
    // The count is compared before it is incremented: starting from 0, the twentieth tick sees 19,
    // resets the counter and runs the slower jobs.
    if (tickCount++ == 19)
    {
        tickCount = 0;
        everyTwentiethTick();
    }
}

void RackProcessor::pollClientStatus()
{
    if (clientStatus == nullptr)
        return;
    clientStatus->poll();
    const auto now = clock::millisecondCounter();
    // The next check is put 15 minutes ahead only when checkClientStatus answers true. After false
    // the time stays in the past and the next tick tries again.
    if (clock::reached (now, nextClientStatusMs) && clientStatus->checkClientStatus())
        nextClientStatusMs = now + clientStatusPeriodMs;
}

void RackProcessor::endStaleComparison()
{
    // The listening comparison ends when the rack moved on.
    if (trimStage.active
        && (trimStage.forBypass ? ! liveChain.isRackBypassed() : dispatcher.revision() != trimStage.revisionAtSet))
    {
        trimStage.active = false;
        trimStage.gainDb.store (0.0f);
    }
    // A duck that nobody lifts is let go after four seconds, so the output can't stay lowered.
    if (duckStage.down.load()
        && clock::elapsed (clock::millisecondCounter(), duckStage.sinceMs.load()) >= duckReleaseMs)
        duckStage.down.store (false);
}

void RackProcessor::followLatency()
{
    // The latency, and a sentence when it changed while the host played.
    const int latency = publishLatency();
    const int previous = lastLatency;
    // Stored before the early return, so a change made while the host is stopped is taken in
    // silently and not announced once playback starts. The first tick has no earlier figure to
    // compare with (below 0) and says nothing.
    lastLatency = latency;
    if (previous < 0 || previous == latency || ! hostPlaying.load() || liveChain.isNonRealtime())
        return;

    const auto now = clock::millisecondCounter();
    // One notice per minute at most. The separate flag lets the first one through, since no time
    // of an earlier notice exists to measure from.
    if (! latencyNoticeShown || clock::elapsed (now, latencyNoticeMs) >= latencyNoticeQuietMs)
    {
        latencyNoticeShown = true;
        latencyNoticeMs = now;
        if (chatSession != nullptr && wrapperType != wrapperType_Standalone)
            chatSession->notice (latencySentence);
    }
}

void RackProcessor::sendHeldProjectNotice()
{
    // A project notice held back while a chat turn ran or within 500 ms of the last.
    if (! projectNotifyPending || (chatSession != nullptr && chatSession->busy()))
        return;
    const auto hash = projectHash();
    const auto now = clock::millisecondCounter();
    if (clock::elapsed (now, lastProjectNotifyMs) >= projectNotifyDebounceMs)
    {
        // The hold ends even if nothing is sent: when a change was undone in the meantime, the
        // hash equals the last one told and the host hears nothing.
        projectNotifyPending = false;
        if (hash != lastProjectHash)
            tellHost (hash, now);
    }
}

void RackProcessor::recoverSlots()
{
    // Slots passed dry for their layout, and slots that put out invalid audio.
    liveChain.logUnrenderableSlots();
    // Called here without using its answer; diagnostics() shows the same notice text.
    liveChain.renderDryNotice();
    bool bypassedAny = false;
    for (const auto& entry : liveChain.recoverInvalidAudio())
    {
        if (entry.bypassed)
        {
            dispatcher.noteAutoBypass (entry.uid);
            bypassedAny = true;
        }
    }
    // The refresh is made once for all bypassed slots, and the project is marked only if it
    // reports a change.
    if (bypassedAny && session.refreshForManualEdit())
        markProjectChanged();
}

void RackProcessor::followHostTrack()
{
    // exchange reads and clears the flag in one step, so a host change arriving during the refresh
    // sets it again for the next tick.
    if (hostTrackChanged.exchange (false))
        session.refreshForHostChange();
    if (hubInstanceId.isEmpty())
        return;
    const auto trackName = trackInfo.name();
    if (trackName != hubTrackName)
    {
        hubTrackName = trackName;
        SessionHub::get().setInstanceTrack (hubInstanceId, trackName);
    }
}

void RackProcessor::everyTwentiethTick()
{
    session.poll (clock::millisecondCounter());
    dispatcher.refreshPluginList();
}

// Tells edits made by hand from parameters that a plug-in moves by itself. A touch counts at once.
// A mere value change counts only after 600 ms of quiet, with no gesture open and a plug-in window
// seen within the last two seconds; otherwise it is dropped. The rest runs only if the session
// finds its contents changed.
void RackProcessor::handEdits()
{
    auto& edits = liveChain.manualEdits();
    const auto now = clock::millisecondCounter();

    if (liveChain.anyEditorOpen())
    {
        edits.editorSeenAtMs.store (now);
        edits.editorSeen.store (true);
    }

    const bool touched = edits.touched.exchange (false);
    bool counts = touched;
    const auto changedAt = edits.changedAtMs.load();
    // A change stamped after this tick read the counter is not settled yet.
    const auto age = static_cast<juce::int32> (now - changedAt);
    if (changedAt != 0 && age >= static_cast<juce::int32> (settleMs) && edits.gestures.load() == 0)
    {
        // Zero stands for "no change pending", so each settled change is judged once, whatever the
        // verdict.
        edits.changedAtMs.exchange (0);
        const bool editorRecent = edits.editorSeen.load()
                                  && clock::elapsed (now, edits.editorSeenAtMs.load()) < editorRecentMs;
        counts = touched || editorRecent;
    }

    if (! counts)
        return;

    const auto uid = edits.lastUid.load();
    if (! session.refreshForManualEdit())
        return;
    dispatcher.noteManualEdit (uid);
    markProjectChanged();
    liveChain.levelGuard().requestRelease (false, clock::epochMs());
    liveChain.slotMeters().reset();
}

//==============================================================================
juce::uint64 RackProcessor::projectHash() const
{
    const auto conversation = static_cast<juce::uint64> (session.conversationText().hashCode64());
    const auto rack = static_cast<juce::uint64> (session.rackText().hashCode64());
    // The factor keeps the two halves from cancelling out. With plain XOR, two equal text hashes
    // would always give 0 and swapped texts the same result; with it, 5 and 5 give 5 ^ 5000015 =
    // 5000010. Overflow wraps, which is well defined for unsigned numbers.
    return conversation ^ (rack * 1000003u);
}

void RackProcessor::tellHost (juce::uint64 hash, juce::uint32 now)
{
    // Recorded before the host is called, so if the host triggers another check from inside
    // updateHostDisplay, that check already compares with the new hash.
    projectNotified = true;
    lastProjectHash = hash;
    lastProjectNotifyMs = now;
    updateHostDisplay (ChangeDetails {}.withNonParameterStateChanged (true).withProgramChanged (wrapperType == wrapperType_AudioUnit));
}

// Limits how often the host is told. For different changes at 0, 200 and 400 ms, the first is told
// at once, the other two only set the pending flag, and sendHeldProjectNotice sends one notice for
// both on a tick from 500 ms on. Returning to the hash last told also cancels a pending notice.
void RackProcessor::noticeProjectChange()
{
    const auto hash = projectHash();
    const auto now = clock::millisecondCounter();
    if (projectNotified)
    {
        if (hash == lastProjectHash)
        {
            projectNotifyPending = false;
            return;
        }
        if (clock::elapsed (now, lastProjectNotifyMs) < projectNotifyDebounceMs)
        {
            projectNotifyPending = true;
            return;
        }
    }
    tellHost (hash, now);
}

void RackProcessor::markProjectChanged()
{
    // The latency goes first, so the host already has the current figure when it hears of the
    // change.
    publishLatency();
    noticeProjectChange();
}

void RackProcessor::chatChanged()
{
    // The session can call back while it is being built or destroyed. The pointer is null during
    // the first construction and also during reset(), which clears it before deleting the session.
    if (chatSession == nullptr)
        return;
    if (! session.setConversation (chatSession->saveState()))
        return;
    // The host hears of the conversation only between turns.
    if (chatSession->busy())
        return;
    noticeProjectChange();
}

void RackProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    withinHostCall ("getStateInformation", [&]
    {
        threadLog.note ("getStateInformation");
        session.getState (destination);
    });
}

void RackProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    withinHostCall ("setStateInformation", [&]
    {
        threadLog.note ("setStateInformation", juce::String (sizeInBytes) + " bytes");
        session.setState (data, sizeInBytes, safeModeRequested());
    });
}

// Built in the constructor's initialiser list, before the constructor body has run. The callbacks
// therefore capture only `this` and look members up when called, and those that use the chat
// session check that it exists.
SessionState::Hooks RackProcessor::sessionHooks()
{
    SessionState::Hooks h;
    h.instanceName = [this] { return instanceName; };
    h.applyInstanceName = [this] (const juce::String& n) { applyInstanceName (n); };
    h.chainRestored = [this] {
        if (chatSession != nullptr)
            chatSession->stopBecauseTheChainChanged();
        activityLog.clear();
        // Forgetting the earlier notice lets the next change through at once, without comparing it
        // with a hash from before the restore or waiting for the 500 ms.
        projectNotified = false;
        projectNotifyPending = false;
        publishLatency();
        liveChain.updateTailSeconds();
        liveChain.levelGuard().requestRelease (false, clock::epochMs());
        dispatcher.noteExternalChange();
    };
    h.restoreConversation = [this] (const juce::var& saved) {
        if (chatSession == nullptr)
            return;
        chatSession->restoreState (saved);
        // The session keeps the conversation as the chat writes it after restoring, not the raw
        // saved value, so both hold the same form.
        session.setConversation (chatSession->saveState());
    };
    h.setSafeMode = [this] (bool on) { safeModeRestoring.exchange (on); };
    h.trackInfo = [this] { return trackInfo.toVar(); };
    h.restoreTrackInfo = [this] (const juce::var& saved) {
        trackInfo.restore (saved);
        // When the track details differ from the saved ones even after the restore, the session's
        // copy is out of date, and the next tick refreshes it through the flag.
        if (juce::JSON::toString (saved, true) != juce::JSON::toString (trackInfo.toVar(), true))
            hostTrackChanged.store (true);
    };
    return h;
}

// The held keys count only within three seconds of the first restore, and a yes in that time is
// kept for later restores. With keys held at 10000 ms, a restore at 12500 still gets safe mode
// after they are let go; at 13000 the elapsed 3000 is no longer below the limit.
// DORVEL_SAFE_MODE=1 works at any time.
bool RackProcessor::safeModeRequested()
{
    const auto now = clock::millisecondCounter();
    if (! firstRestoreSeen.exchange (true))
        firstRestoreMs.store (now);

    const bool keys = platform::safeModeKeysHeld();
    const bool fromEnvironment = environment ("DORVEL_SAFE_MODE") == "1";
    const bool withinWindow = clock::elapsed (now, firstRestoreMs.load()) < safeModeWindowMs;

    const bool answer = fromEnvironment || (withinWindow && (keys || safeModeLatched.load()));
    if (withinWindow && answer)
        safeModeLatched.store (true);
    return answer;
}

void RackProcessor::updateTrackProperties (const TrackProperties& properties)
{
    threadLog.note ("updateTrackProperties");
    // The framework reports "none given" as an empty name and transparent black.
    std::optional<juce::String> name;
    if (properties.name.isNotEmpty())
        name = properties.name;
    std::optional<juce::uint32> colour;
    if (properties.colour != juce::Colours::transparentBlack)
        colour = properties.colour.getARGB();
    if (trackInfo.updateFromHost (name, colour))
        hostTrackChanged.store (true);
}

// An empty answer lets the plug-in load. Safe mode is asked first and holds back everything. A
// crash hold needs a suspect record to describe it; without one the question passes on to the scan
// blacklist.
juce::String RackProcessor::holdReasonFor (const juce::PluginDescription& description)
{
    if (safeModeRestoring.load())
        return "not loaded: safe mode";
    const auto& id = description.fileOrIdentifier;
    if (crashPedal.holdForRestore (id))
        if (const auto suspect = crashPedal.suspect (id))
            return CrashPedal::holdReason (*suspect);
    if (pluginScanner.isBlacklisted (id))
        return "not loaded: crashed the plugin scan";
    return {};
}

std::optional<juce::PluginDescription> RackProcessor::locateMovedPlugin (const juce::PluginDescription& saved)
{
    // A saved path that still exists is never replaced. If no registered format has the saved
    // name, the search goes on with an empty folder list and the known plug-ins alone.
    if (! PluginScanner::savedPathMissing (saved))
        return std::nullopt;

    juce::FileSearchPath searchPath;
    for (auto* format : formatManager.getFormats())
    {
        if (format->getName() == saved.pluginFormatName)
        {
            searchPath = format->getDefaultLocationsToSearch();
            break;
        }
    }
    return PluginScanner::findMovedPlugin (saved, pluginScanner.knownList().getTypes(), searchPath);
}

juce::var RackProcessor::linkStatus() const
{
    auto& hub = SessionHub::get();
    const bool running = hub.isListening();
    // Stays void while the hub is listening, so the page can take any text here as a fault to
    // show.
    juce::var problem;
    if (! running)
        problem = hubInstanceId.isNotEmpty() ? "Sonivane cannot reach this rack right now"
                                             : "this rack does not take connections from outside";
    return object ({ { "running", running }, { "port", hub.port() }, { "problem", problem } });
}

// Sets the name without touching the project, as restoring a session requires; setInstanceName is
// the variant for a user's change.
void RackProcessor::applyInstanceName (const juce::String& newName)
{
    instanceName = newName;
    if (hubInstanceId.isNotEmpty())
        SessionHub::get().renameInstance (hubInstanceId, newName);
}

void RackProcessor::setInstanceName (const juce::String& newName)
{
    if (newName == instanceName)
        return;
    applyInstanceName (newName);
    // The refresh must precede the mark: the project hash is made from the session's texts, and
    // with the old texts the new name would look like no change.
    session.refresh();
    markProjectChanged();
}

//==============================================================================
void RackProcessor::hubToolHandler (const juce::String& tool, const juce::var& arguments, ToolReply reply,
                                    StillWanted stillWanted)
{
    aiToolCall (tool, arguments, std::move (reply), std::move (stillWanted), true);
}

void RackProcessor::chatToolHandler (const juce::String& tool, const juce::var& arguments, ToolReply reply,
                                     StillWanted stillWanted)
{
    aiToolCall (tool, arguments, std::move (reply), std::move (stillWanted), false);
}

// The common path for tool calls from the hub and from the chat. Activity is stamped and the
// analysis woken before the tool runs, so the tool doesn't have to wait for the next tick. Only
// hub calls are offered to the page bridge first; if it answers, the dispatcher never sees the
// call.
void RackProcessor::aiToolCall (const juce::String& tool, const juce::var& arguments, ToolReply reply,
                                StillWanted stillWanted, bool pageCallsToo)
{
    const ActivitySource acting ("ai");
    lastChatActivityMs = clock::epochMs();
    updateAnalysisWake();
    if (pageCallsToo)
    {
        if (auto answer = bridge.devHubCall (tool, arguments))
        {
            if (reply)
                reply (*answer);
            return;
        }
    }
    dispatcher.callAsync (tool, arguments, std::move (reply), std::move (stillWanted));
}

juce::String RackProcessor::trackNameProvider() const
{
    return trackInfo.name();
}

// Reading also resets: each call reports the highest peak since the one before, so a second reader
// would take values from the first. A peak of 0.5 gives about -6 dB; silence, and anything below
// -120 dB, gives -120.
float RackProcessor::readPeakDb (std::atomic<float>& peak) noexcept
{
    const float old = peak.exchange (0.0f);
    if (! (old > 0.0f))
        return -120.0f;
    return std::max (-120.0f, 20.0f * std::log10 (old));
}

// Gives the page its view of the rack. The chat and client status hooks answer a void var when the
// object behind them is missing, so the page can call them at any time.
UiBridge::Hooks RackProcessor::uiHooks()
{
    UiBridge::Hooks h;
    h.instanceName = [this] { return instanceName; };
    h.setInstanceName = [this] (const juce::String& n) { setInstanceName (n); };
    h.trackInfo = [this] { return trackInfo.toVar(); };
    h.inputPeakDb = [this] { return readPeakDb (inputPeak); };
    h.outputPeakDb = [this] { return readPeakDb (outputPeak); };
    h.linkStatus = [this] { return linkStatus(); };
    h.restoreSummary = [this] { return session.restoreSummary(); };
    h.activity = [this] { return activityLog.toVar(); };
    h.openEditorUids = [this] { return editorWindows.openUids(); };
    h.openEditor = [this] (int slot) { return editorWindows.open (slot, instanceName, getActiveEditor()); };
    h.closeEditor = [this] (int slot) { editorWindows.close (slot); };
    h.chatState = [this] { return chatSession != nullptr ? chatSession->toVar() : juce::var(); };
    h.chatSend = [this] (const juce::String& text) { return chatSession != nullptr ? chatSession->send (text) : juce::var(); };
    h.chatStop = [this] { return chatSession != nullptr ? chatSession->stop() : juce::var(); };
    h.chatNew = [this] { return chatSession != nullptr ? chatSession->newConversation() : juce::var(); };
    h.chatOpen = [this] (const juce::String& id) {
        return chatSession != nullptr ? chatSession->openConversation (id) : juce::var();
    };
    h.chatDiagnostics = [this] { return chatSession != nullptr ? chatSession->diagnostics() : juce::var(); };
    h.chainChangedByPage = [this] {
        if (chatSession != nullptr)
            chatSession->stopBecauseTheChainChanged();
    };
    h.clientStatus = [this] { return clientStatus != nullptr ? clientStatus->toVar() : juce::var(); };
    return h;
}

// Gathers plain facts first and leaves the wording to diagnosticsText: version and host, one line
// per slot, the dry notice if there is one, held plug-ins, and the last part of the log.
juce::String RackProcessor::diagnostics()
{
    DiagnosticFacts facts;
    facts.version = version;
    facts.build = getWrapperTypeDescription (wrapperType);
    facts.host = hostDescription (processHostType());
    facts.system = diagnosticSystemText();
    for (const auto& slot : liveChain.slots())
        facts.chain.add (diagnosticSlotLine (slot.index, slot.description, slot.bypassed, slot.placeholder, slot.status));
    if (auto notice = liveChain.renderDryNotice(); notice.isNotEmpty())
        facts.notices.add (notice);
    for (const auto& [id, suspect] : crashPedal.suspects())
        facts.held.add (diagnosticHeldLine (suspect.name, suspect.count, CrashPedal::shortTime (suspect.lastAt)));
    facts.log = FileLog::tail (FileLog::defaultFile(), 200);
    return diagnosticsText (facts);
}
}

// The entry point the JUCE wrapper calls for each plug-in instance; the caller takes ownership of
// the returned object.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new dorvel::RackProcessor();
}
