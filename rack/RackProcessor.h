#pragma once

#include "analysis/AnalysisEngine.h"
#include "analysis/CaptureBuffer.h"
#include "analysis/ShadowRender.h"
#include "chat/ChatEngine.h"
#include "chat/ChatSession.h"
#include "chat/ClientStatus.h"
#include "discovery/CrashPedal.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/AsyncTools.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/CompareStages.h"
#include "rack/RackChain.h"
#include "rack/SessionState.h"
#include "rack/SharedTick.h"
#include "rack/ThreadLog.h"
#include "rack/TrackInfo.h"
#include "rack/UndoStack.h"
#include "window/HostedEditorWindows.h"
#include "window/UiBridge.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <optional>

namespace dorvel
{
// Whether this instance may read the system's crash reports and register with the
// session hub: not when DORVEL_NO_HUB is set, nor in a host that loads the plug-in
// only to inspect it (unless DORVEL_FORCE_HUB is "1"). Any thread.
bool hubAllowed();

// The host type this process runs in, read once per process.
juce::PluginHostType::HostType processHostType();

// Tests stand in for hosts this system cannot be loaded by (the Audio Unit
// validators); none = the real host type again.
void useHostTypeForTests (std::optional<juce::PluginHostType::HostType>);

// The plug-in instance that the host loads on one track. It owns every object of
// the rack, builds them in declaration order, wires them together with hooks
// (only the editor refers back to it) and releases them in reverse.
//
// Threads: the host builds and destroys it on the message thread (a host that
// destroys it elsewhere calls deletionDeferredToMessageThread first); the audio
// callback runs on the host's audio thread and never waits; preparation and state
// calls may come on any host thread and hand their work to the message thread; the
// 250 ms timer runs on the message thread, on the beat that every rack of the
// process shares (`SharedTick`).
class RackProcessor : public juce::AudioProcessor
{
public:
    static constexpr const char* version = DORVEL_VERSION;
    static constexpr int timerPeriodMs = 250;

    RackProcessor();
    ~RackProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    // The host destroys the plug-in away from the message thread and posts the
    // deletion there: stops the timer and clears the crash marker now.
    void deletionDeferredToMessageThread();

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    void reset() override;
    void setNonRealtime (bool isNonRealtime) noexcept override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;
    void updateTrackProperties (const TrackProperties&) override;
    bool isBusesLayoutSupported (const BusesLayout&) const override;

    //==============================================================================
    // The chat: a session always exists after construction; it has an engine only
    // while the rack is registered with the hub and the configuration names the
    // hosted engine.
    std::unique_ptr<ChatEngine> makeChatEngine();
    void reloadChatEngine();
    // As reloadChatEngine, with this engine instead of a fresh one.
    void reloadChatEngineWith (std::unique_ptr<ChatEngine>);

    // The diagnostics report the page copies.
    juce::String diagnostics();

    // Whether the page matches loudness in its comparisons: one choice per host
    // process, never saved.
    static std::atomic<bool> matchLoudnessChoice;

    //==============================================================================
    // Message thread: the latency to the analysis and, when it changed, to the host.
    int publishLatency();
    void updateAnalysisWake();

    // The host is told (debounced) that the project changed.
    void markProjectChanged();

    // Hub and engine entries.
    void hubToolHandler (const juce::String& tool, const juce::var& arguments, ToolReply, StillWanted);
    void chatToolHandler (const juce::String& tool, const juce::var& arguments, ToolReply, StillWanted);
    juce::String trackNameProvider() const;

    // Page-side state.
    UiBridge::Hooks uiHooks();
    juce::var linkStatus() const;
    void setInstanceName (const juce::String&);
    void applyInstanceName (const juce::String&);
    bool safeModeRequested();

    //==============================================================================
    // The rack's parts, for the page, the host stand-in and tests.
    RackChain& chain() noexcept { return liveChain; }
    UndoStack& undo() noexcept { return undoStack; }
    SessionState& project() noexcept { return session; }
    ToolDispatcher& tools() noexcept { return dispatcher; }
    ChatSession* chat() const noexcept { return chatSession.get(); }
    ClientStatus* clientStatusOrNull() const noexcept { return clientStatus.get(); }
    const juce::String& hubId() const noexcept { return hubInstanceId; }
    const juce::String& name() const noexcept { return instanceName; }
    CrashPedal& pedal() noexcept { return crashPedal; }
    PluginScanner& scanner() noexcept { return pluginScanner; }
    juce::AudioPluginFormatManager& formats() noexcept { return formatManager; }
    AnalysisEngine& analysisEngine() noexcept { return analysis; }
    CaptureBuffer& capture() noexcept { return captureBuffer; }
    ShadowRender& shadow() noexcept { return shadowRender; }
    ActivityLog& activity() noexcept { return activityLog; }
    TrackInfo& track() noexcept { return trackInfo; }
    UiBridge& pageBridge() noexcept { return bridge; }
    HostedEditorWindows& hostedEditors() noexcept { return editorWindows; }
    CompareTrim& compareTrim() noexcept { return trimStage; }
    CompareDuck& compareDuck() noexcept { return duckStage; }
    juce::int64 lastChatActivity() const noexcept { return lastChatActivityMs; }

    // One tick of the 250 ms timer, as the timer runs it.
    void tick() { timerCallback(); }

private:
    void prepareUnguarded (double sampleRate, int maximumExpectedSamplesPerBlock);
    void timerCallback();
    // The timer's steps, in the order it takes them.
    void pollClientStatus();
    void endStaleComparison();
    void followLatency();
    void sendHeldProjectNotice();
    void recoverSlots();
    void handEdits();
    void followHostTrack();
    void everyTwentiethTick();
    // A tool call from the AI, through the hub or the hosted engine; the hub's also
    // reach the page's development calls.
    void aiToolCall (const juce::String& tool, const juce::var& arguments, ToolReply, StillWanted, bool pageCallsToo);
    void beforeChain (juce::AudioBuffer<float>&);
    void afterChain (juce::AudioBuffer<float>&) noexcept;
    void chatChanged();
    SessionState::Hooks sessionHooks();
    juce::uint64 projectHash() const;
    // Tells the host at once, or leaves it to the timer within 500 ms of the last notice.
    void noticeProjectChange();
    void tellHost (juce::uint64 hash, juce::uint32 now);
    juce::String holdReasonFor (const juce::PluginDescription&);
    std::optional<juce::PluginDescription> locateMovedPlugin (const juce::PluginDescription&);
    float readPeakDb (std::atomic<float>&) noexcept;

    //==============================================================================
    // Declaration order is construction order.
    std::unique_ptr<ClientStatus> clientStatus;
    bool projectNotified = false;
    bool projectNotifyPending = false;
    juce::uint64 lastProjectHash = 0;
    juce::uint32 lastProjectNotifyMs = 0;
    int lastLatency = -1;
    bool latencyNoticeShown = false;
    bool terminateHandlerInstalled = false; // this rack holds a share of the crash pedal's handler
    juce::uint32 latencyNoticeMs = 0;
    std::atomic<bool> hostPlaying { false };
    juce::AudioPluginFormatManager formatManager;
    PluginScanner pluginScanner;
    CrashPedal crashPedal;
    std::atomic<bool> safeModeRestoring { false };
    std::atomic<bool> firstRestoreSeen { false };
    std::atomic<juce::uint32> firstRestoreMs { 0 };
    std::atomic<bool> safeModeLatched { false };
    RackChain liveChain;
    UndoStack undoStack;
    AnalysisEngine analysis;
    juce::int64 lastChatActivityMs = -1;
    // DORVEL_ARM_METERS=1 at construction keeps the slot meters armed while the
    // analysis sleeps: for measuring what the meters cost a host's process call.
    bool metersAlwaysArmed = false;
    CaptureBuffer captureBuffer;
    ShadowRender shadowRender;
    ThreadLog threadLog;
    juce::String hubInstanceId;
    juce::String instanceName { "Rack" };
    juce::String hubTrackName;
    TrackInfo trackInfo;
    std::atomic<bool> hostTrackChanged { false };
    ActivityLog activityLog;
    SessionState session;
    ToolDispatcher dispatcher;
    std::atomic<float> inputPeak { 0.0f };
    std::atomic<float> outputPeak { 0.0f };
    CompareTrim trimStage;
    CompareDuck duckStage;
    juce::uint32 nextClientStatusMs;
    HostedEditorWindows editorWindows;
    std::unique_ptr<ChatSession> chatSession;
    UiBridge bridge;
    int tickCount = 0;
    // Last, so it is the first to go: no tick reaches a half-destroyed rack.
    SharedTick ticker { [this] { timerCallback(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackProcessor)
};
}
