#pragma once

#include "rack/AuValueStrings.h"
#include "rack/DryDelay.h"
#include "rack/LevelGuard.h"
#include "rack/LinearSmoother.h"
#include "rack/LoadRecorder.h"
#include "rack/ManualEdits.h"
#include "rack/SlotInfo.h"
#include "rack/SlotMeters.h"
#include "rack/TapListener.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace dorvel
{
// The ordered chain of hosted plug-ins of one rack: at most 16 slots, each a
// live instance of a user's plug-in or a placeholder that keeps a saved plug-in
// without loading it.
//
// Threads: only the message thread changes the slot list (every edit builds and
// prepares what is new first, holds the slots lock only to swap, and retires
// what it took out afterwards). The host may call `prepare` and `release` on
// any thread; they publish new settings and hand the instance work to the
// message thread. The audio path only ever tries the slots lock (while the host
// renders offline it retries it, and waits for preparation and recovery, for
// at most `offlineWaitMs` each); without it a block goes through the
// latency-matched miss-dry path.
//
// Locks: the slots lock guards the list, bypass flags, slot readiness changes
// made together with a check, channel counts, the render buffer and the dry
// lines; the labels lock guards preset names, preset-edited flags, dry reasons
// and invalid-audio notices; the settings lock guards the settings. The slots
// lock may be held while the labels lock is taken; the settings lock is never
// held with another. `Slot` says the guard of each of its fields, and the
// readiness helpers (private, below) say how a slot leaves and rejoins the
// audio path.
class RackChain
{
public:
    static constexpr int maxSlots = 16;
    // The output gain's range: the range the tools apply, and a restored gain is held to it.
    static constexpr float minOutputGainDb = -60.0f;
    static constexpr float maxOutputGainDb = 12.0f;
    // The widest layout the render buffer is made for. A view of 32 channels
    // or more would need an allocated channel array, so the audio path never
    // makes one: wider layouts are unrenderable.
    static constexpr int maxChannels = 31;

    // The notices of the invalid-audio recovery, shown as the slot's status.
    static constexpr const char* resetNotice =
        "reset: it put out invalid audio (NaN or infinity); that block was silenced";
    static constexpr const char* bypassNotice = "bypassed: it kept putting out invalid audio (NaN or infinity)";

    // One slot handled by `recoverInvalidAudio`: reset (bypassed false) or
    // bypassed for good by this recovery.
    struct InvalidAudio
    {
        juce::uint64 uid = 0;
        juce::String name;
        bool bypassed = false;
    };

    // Processing settings, always copied whole under the settings lock.
    struct Settings
    {
        double sampleRate = 44100.0;
        int blockSize = 512;
        int channels = 2;
        juce::uint64 generation = 1; // raised by every prepare and every release
    };

    // The play head the hosted instances see: the host's, moved along with the
    // pieces of a split host block.
    class PieceHead final : public juce::AudioPlayHead
    {
    public:
        explicit PieceHead (const std::atomic<juce::AudioPlayHead*>& host) : hostPlayHead (host) {}

        juce::Optional<PositionInfo> getPosition() const override;
        bool canControlTransport() override;
        void transportPlay (bool shouldStartPlaying) override;
        void transportRecord (bool shouldStartRecording) override;
        void transportRewind() override;

        // Audio thread, around the slots of one piece: the host's position does
        // not move within a process call, so the first slot that asks for it
        // asks the host and the others get a copy. Other threads always ask the host.
        void beginPiece() noexcept;
        void endPiece() noexcept;

        std::atomic<int> pieceOffset { 0 };
        std::atomic<double> sampleRate { 44100.0 };

    private:
        // The position `offset` samples into the host block.
        PositionInfo movedBy (PositionInfo, int offset) const noexcept;

        const std::atomic<juce::AudioPlayHead*>& hostPlayHead;
        std::atomic<std::thread::id> pieceThread {};
        // Only the piece's thread touches these.
        mutable juce::Optional<PositionInfo> hostPosition;
        mutable bool hostPositionTaken = false;
    };

    // One hosted plug-in, owned by the chain. Its fields are grouped by who
    // touches them, and each group says its guard. A slot outside the chain
    // (being created, or not inserted yet) belongs to the message thread whole.
    struct Slot
    {
        // The offline-render value the Audio Unit last accepted, and whether a refusal was logged.
        struct OfflineRender
        {
            juce::uint8 current = 0;
            bool warned = false;
        };

        Slot() = default;
        ~Slot();

        //== Fixed before the slot enters the chain and never changed after: any
        // thread that holds the slots lock (or the message thread) reads them.
        // The instance is declared first so that it is destroyed last.
        std::unique_ptr<juce::AudioPluginInstance> instance; // null for a placeholder
        juce::uint64 uid = 0;
        juce::PluginDescription description;
        juce::var saved;         // placeholder: the slot object as it was saved
        juce::String holdReason; // placeholder: why the plug-in is not loaded
        bool crashHeld = false;  // placeholder: held back rather than failed to load

        //== What the audio path reads. The atomics it reads without a lock; the
        // message thread writes them (and the plain fields) under the slots lock
        // while the slot is in the chain, and the audio path reads the plain
        // fields under it.
        std::atomic<bool> bypassed { false };
        // Slot readiness: the settings generation the instance is prepared for
        // (0: out of the audio path). Written only by RackChain's readiness
        // helpers (takeOutLocked, takeAllOutLocked, markPrepared, putBackLocked).
        std::atomic<juce::uint64> preparedGeneration { 0 };
        std::atomic<bool> passesDry { false };    // the layout is unusable: the slot passes dry
        std::atomic<bool> invalidAudio { false }; // set by the audio path, cleared by the recovery
        // The instance threw from processBlock (set by the audio path); the recovery logs it.
        std::atomic<bool> processThrew { false };
        SlotChannels channels; // as last prepared
        // Delayed by the instance's latency; empty when it has none or the line
        // could not be allocated. Swapped or re-set under the slots lock; the
        // audio path writes and reads its samples under it.
        DryDelay dryDelay;

        //== The labels lock: the message thread writes them under it and reads
        // them without it; other threads read them under it.
        juce::String presetName;
        bool presetEdited = false;
        juce::String dryReason;     // "passes audio through dry: ..." while the layout is unusable
        juce::String invalidNotice; // the invalid-audio recovery's notice

        //== The message thread's alone.
        // Audio Unit value strings and read-only flags of the instance's
        // parameters; invalid for other formats and for placeholders.
        AuValueStrings::Table valueStrings;
        std::unique_ptr<ManualEdits::Source> editSource; // null for a placeholder
        OfflineRender offline;
        // The invalid-audio recovery's count of events.
        juce::int64 lastInvalidMs = 0; // monotonic milliseconds
        int invalidCount = 0;
        bool autoBypassed = false;

        bool isVst3() const { return description.pluginFormatName == "VST3"; }

        JUCE_DECLARE_NON_COPYABLE (Slot)
    };

    // While any guard exists, slots that leave the chain are kept instead of
    // destroyed, so slot and instance pointers taken under it stay valid.
    // Message thread only.
    class SlotUse
    {
    public:
        explicit SlotUse (RackChain&);
        ~SlotUse();

    private:
        RackChain& chain;
        std::shared_ptr<std::atomic<bool>> alive;

        JUCE_DECLARE_NON_COPYABLE (SlotUse)
    };

    // Holds the slots lock for code off the message thread that reads the
    // chain with the `*Locked` queries. Never for the audio thread.
    class SlotsLock
    {
    public:
        explicit SlotsLock (const RackChain& c) : lock (c.slotsLock) {}

    private:
        juce::SpinLock::ScopedLockType lock;
    };

    // Takes the slots lock only when it is free: the audio thread's way.
    class SlotsTryLock
    {
    public:
        explicit SlotsTryLock (const RackChain& c) : lock (c.slotsLock) {}
        bool isLocked() const noexcept { return lock.isLocked(); }

    private:
        juce::SpinLock::ScopedTryLockType lock;
    };

    // One entry of a wanted chain order: an existing slot named by uid, or a new slot.
    struct NextSlot
    {
        juce::uint64 uid = 0;
        std::unique_ptr<Slot> slot;
    };

    explicit RackChain (juce::AudioPluginFormatManager&);
    ~RackChain();

    //==============================================================================
    // Queries. Off the message thread the plain ones hold the slots lock while
    // they read; the `*Locked` ones are for callers that already hold it. The
    // ones that hand out pointers are for the message thread only (off it they
    // answer null or nothing), and the pointers are used under a `SlotUse`.

    std::vector<SlotInfo> slots() const;
    std::vector<SlotInfo> slotsLocked() const;
    std::vector<juce::uint64> uids() const;
    std::vector<juce::uint64> uidsLocked() const;
    juce::uint64 uidAt (int index) const;
    juce::uint64 uidAtLocked (int index) const;
    int indexOf (juce::uint64 uid) const;
    int indexOfLocked (juce::uint64 uid) const;
    juce::AudioPluginInstance* instanceAt (int index) const;
    juce::AudioPluginInstance* instanceAtLocked (int index) const;
    // The slot's value-string table, or null (index out of range, placeholder).
    // Message thread only, no lock.
    const AuValueStrings::Table* valueStringsAt (int index) const;
    int numSlots() const;
    int numSlotsLocked() const noexcept { return (int) slotList.size(); }
    Slot* slotAtLocked (int index) const noexcept;
    std::vector<Slot*> livePointers() const;

    // Hashes of what the chain shows (structure, labels, gain, pan, bypass), and
    // of that plus every settable parameter value. Compared within one process only.
    juce::uint64 stateFingerprint() const;
    juce::uint64 paramFingerprint() const;

    // True when any live instance has its editor open; each call that finds one
    // raises the editor counter by one.
    bool anyEditorOpen();
    juce::uint64 editorCount() const noexcept { return editorCounter; }

    Settings currentSettings() const;
    juce::uint64 currentGeneration() const noexcept { return publishedGeneration.load(); }

    // Called with every instance before its slot leaves the chain.
    void setOnInstanceRetiring (std::function<void (juce::AudioPluginInstance&)>);

    //==============================================================================
    // Slot creation and chain edits (message thread).

    // A live slot outside any chain, prepared for the current settings, or null
    // with `error` set.
    std::unique_ptr<Slot> createSlot (const juce::PluginDescription&, const juce::MemoryBlock& state,
                                      const juce::var& exactValues, juce::String& error);
    std::unique_ptr<Slot> createSlot (const juce::PluginDescription&, juce::String& error);

    // A slot that keeps a saved plug-in without loading it.
    std::unique_ptr<Slot> placeholderSlot (const juce::PluginDescription&, const juce::var& saved,
                                           const juce::String& reason, bool crashHeld);

    // Appends (uid 0) or replaces the slot with that uid in place. False for a
    // full chain or a uid that is gone; the slot is then destroyed.
    bool insertSlot (std::unique_ptr<Slot>, juce::uint64 replaceUid = 0);
    void replaceAll (std::vector<std::unique_ptr<Slot>>);
    // Reaches a wanted order while slots that stay keep their instances;
    // changes nothing when the chain moved underneath or a named uid is gone.
    void rearrange (std::vector<NextSlot>);
    void unloadPlugin (int index);
    bool moveSlot (int from, int to);
    // Runs `change` on a live instance while audio runs (a VST3 slot passes
    // dry meanwhile); answers "" or the slot's layout problem afterwards.
    juce::String changeLiveInstance (juce::uint64 uid, const std::function<void()>& change);
    void setPresetName (int index, const juce::String& name);
    void setPresetEdited (int index, bool edited);
    void setBypassed (int index, bool bypassed);

    //==============================================================================
    // Settings, preparation, layouts and latency.

    // Any thread: publish the host's settings and have the message thread
    // prepare (or release) the instances, waiting for it at most 150 ms.
    void prepare (double sampleRate, int blockSize, int channels);
    void release();

    // Runs `job` now on the message thread, else posts it there (it runs only
    // while the chain lives) and waits at most 150 ms. False when posting failed.
    bool runOnMessageThread (std::function<void()> job);

    // The chain's latency: recomputed on the message thread, the last total elsewhere.
    int latencyForHost();
    int updateLatency();
    int latencySamples() const noexcept { return latency.load(); }
    void updateTailSeconds();
    double tailLengthSeconds() const noexcept { return tailSeconds.load(); }

    // After a state or preset load: re-prepares the slot when its buses changed;
    // "" or the slot's dry reason.
    juce::String followLayoutChange (juce::uint64 uid);

    static SlotChannels configureBuses (juce::AudioPluginInstance&, int channels);
    static bool trySetMainBuses (juce::AudioPluginInstance&, int channels, bool disableOthers);
    // The rack's layout rules; "" when the counts can be rendered.
    static juce::String unusableLayout (const SlotChannels&, int hostChannels);

    // Stores the host's play head; on the message thread also hands the piece
    // head (or none) to every live instance.
    void setPlayHead (juce::AudioPlayHead*);

    //==============================================================================
    // The audio path. The live chain runs it on the host's audio thread, a
    // private render chain on its render worker.

    // Mono to mono, mono to stereo and stereo to stereo.
    static bool isLayoutSupported (int inputs, int outputs) noexcept;

    // Before analysis: spreads a mono input over every channel and sets
    // infinities and NaNs to 0; true when any sample was zeroed.
    static bool prepareInput (juce::AudioBuffer<float>&, int inputChannels) noexcept;
    // The same, also measuring the cleaned block's peak (0 for a block marked clear) in that pass.
    static bool prepareInput (juce::AudioBuffer<float>&, int inputChannels, float& peak) noexcept;

    // Tells the next `process` that its block was cleaned by `prepareInput` and has
    // this peak, so that a block run as one piece is not scanned for them again.
    void noteCleanInput (float peak) noexcept { cleanInputPeak = peak; }

    // After `process`: the output's peak when the audio path measured it on the
    // way (its last stages were at rest), else a negative value. Audio thread.
    float lastOutputPeak() const noexcept { return outputPeak; }

    // Runs the block through the chain in place, split into pieces of at most
    // the prepared block size; then output gain and pan, the level guard and
    // the rack-bypass crossfade. `taps` (offline renders only) may be null.
    // A hosted instance that throws is treated as putting out invalid audio,
    // unless `letPluginExceptionsThrough` is set; the slots lock is released
    // on every way out.
    void process (juce::AudioBuffer<float>&, juce::MidiBuffer&, TapListener* taps = nullptr);

    // The host bypasses the rack: the block comes out as the input of the
    // chain's latency ago.
    void processBypassed (juce::AudioBuffer<float>&) noexcept;

    // The output gains (left, right) for a block of that many channels.
    std::pair<float, float> targetGains (int channels) const noexcept;
    static std::pair<float, float> gainsFor (float db, float pan, int channels) noexcept;

    //==============================================================================
    // Recovery from invalid audio (message thread, the processor's timer).

    // Resets each slot the audio path flagged for non-finite output (or a
    // throw), and bypasses it at the third event within 10 s. `nowMs` is
    // monotonic milliseconds; without it `clock::monotonicMs` is read. The
    // entries with `bypassed` set are automatic bypasses the tool layer hears of.
    std::vector<InvalidAudio> recoverInvalidAudio (juce::int64 nowMs);
    std::vector<InvalidAudio> recoverInvalidAudio();

    // Logs, once per settings generation, the slots that were passed dry
    // because the render buffer could not hold them.
    void logUnrenderableSlots();

    // Seconds of audio processed with the slots lock held.
    double renderedSeconds() const noexcept { return secondsRendered.load (std::memory_order_relaxed); }

    // Starts every instance from a clean state (a private chain before a
    // render). Exceptions from the instances reach the caller.
    void resetInstances();

    int renderBufferChannels() const noexcept { return renderBuffer.getNumChannels(); }
    int renderBufferSamples() const noexcept { return renderBuffer.getNumSamples(); }
    const DryDelay& rackDryPath() const noexcept { return rackDry; }

    //==============================================================================
    // Runs one short silent block through a VST3 slot so that parameter
    // changes set while the host is stopped reach it (message thread). False
    // when the host ran audio within `quietMs`, or the slot is not a prepared
    // VST3 slot, or the instance threw.
    bool deliverParameterChanges (juce::uint64 uid, juce::uint32 quietMs);

    //==============================================================================
    // The owner's hooks and parts (message thread, before or between edits).

    // Notes every instantiation; may be null.
    void setLoadRecorder (LoadRecorder* recorder) noexcept { loadRecorderHook = recorder; }
    LoadRecorder* loadRecorder() const noexcept { return loadRecorderHook; }
    // Restores ask it: a non-empty answer keeps the saved plug-in as a placeholder.
    void setHoldReasonHook (std::function<juce::String (const juce::PluginDescription&)> hook);
    bool hasHoldReasonHook() const noexcept { return static_cast<bool> (holdReasonHook); }
    // The hook's answer for a saved plug-in; "" without a hook.
    juce::String holdReasonFor (const juce::PluginDescription&) const;
    // An installed replacement for a saved plug-in whose file is gone.
    void setMovedPluginLookup (
        std::function<std::optional<juce::PluginDescription> (const juce::PluginDescription&)> lookup);
    bool hasMovedPluginLookup() const noexcept { return static_cast<bool> (movedPluginLookup); }
    // The lookup's answer; nothing without a lookup.
    std::optional<juce::PluginDescription> movedPluginFor (const juce::PluginDescription&) const;

    // The installed plug-in to load for a saved description: the one the
    // moved-plug-in lookup finds, else the saved description itself.
    juce::PluginDescription resolveSaved (const juce::PluginDescription& saved) const;

    // Hand edits of the hosted plug-ins (its fields are atomics: any thread).
    ManualEdits& manualEdits() noexcept { return handEdits; }
    // The output level guard and the per-slot meters: the audio path runs
    // them; each says which of its calls other threads may make.
    LevelGuard& levelGuard() noexcept { return outputGuard; }
    SlotMeters& slotMeters() noexcept { return meters; }

    //==============================================================================
    // Settings of the audio path. Any thread; the audio path reads them at its next piece.

    void setOutputGainDb (float db) noexcept { gainDb.store (db); }
    float outputGainDb() const noexcept { return gainDb.load(); }
    void setPan (float position) noexcept { panPosition.store (position); }
    float pan() const noexcept { return panPosition.load(); }
    // The whole rack passes its dry signal (crossfaded).
    void setRackBypassed (bool bypassed) noexcept { rackBypass.store (bypassed); }
    bool isRackBypassed() const noexcept { return rackBypass.load(); }
    // The host renders offline; answers whether it did before.
    bool setNonRealtime (bool offline) noexcept { return rendersOffline.exchange (offline); }
    bool isNonRealtime() const noexcept { return rendersOffline.load(); }
    // Every dry path starts again from silence at the next block.
    void restartDryPathsAtNextBlock() noexcept { restartAllDryPaths.store (true); }
    bool dryPathsRestartPending() const noexcept { return restartAllDryPaths.load(); }
    // A private render chain lets exceptions from hosted instances through to
    // its caller; the live chain contains them.
    void setLetPluginExceptionsThrough (bool letThrough) noexcept { pluginExceptionsThrough.store (letThrough); }
    // Limit of every offline wait (lock, preparation, recovery), in milliseconds.
    void setOfflineWaitMs (int ms) noexcept { offlineWaitLimitMs.store (ms); }

    //==============================================================================
    // Counters of the audio path, for any thread.

    juce::uint64 missedBlocks() const noexcept { return missedBlockCount.load(); }         // pieces that found the slots lock busy
    juce::uint64 unpreparedBlocks() const noexcept { return unpreparedBlockCount.load(); } // locked pieces that passed a live slot dry, unprepared
    juce::uint64 invalidAudioEvents() const noexcept { return invalidAudioEventCount.load(); }
    // Bit i: slot i was too wide or the piece too long, since `logUnrenderableSlots` last looked.
    juce::uint32 unrenderableSlots() const noexcept { return unrenderableSlotBits.load(); }
    // Prepare and release hand-offs whose posting to the message thread failed.
    juce::uint64 handOffFailures() const noexcept { return handOffFailureCount.load(); }
    // Offline waits for preparation that gave up, and how many slots the last one passed dry.
    juce::uint64 renderGiveUps() const noexcept { return renderGiveUpCount.load(); }
    int renderDrySlots() const noexcept { return renderDrySlotCount.load(); }
    // Millisecond counter at the start of the last audio block. The audio path
    // stamps it; a caller that runs blocks of its own may stamp it too.
    juce::uint32 lastBlockMs() const noexcept { return lastBlockStartMs.load(); }
    void stampBlockStart (juce::uint32 ms) noexcept { lastBlockStartMs.store (ms, std::memory_order_relaxed); }

    // "the render passed N slots dry: not prepared in time" after an offline wait for
    // preparation gave up, else empty. A give-up not seen before is logged (message thread).
    juce::String renderDryNotice();

private:
    // Takes one slot out of the audio path while its instance is changed on
    // the message thread, and gives its preparation back afterwards unless a
    // prepare, release or re-preparation happened meanwhile.
    class DrySlot
    {
    public:
        DrySlot (RackChain&, juce::uint64 uid);
        ~DrySlot() { end(); }
        void end();

        juce::uint64 generationBefore() const noexcept { return rememberedGeneration; }
        juce::uint64 publishedBefore() const noexcept { return rememberedPublished; }

    private:
        RackChain& chain;
        juce::uint64 uid;
        juce::uint64 rememberedGeneration = 0;
        juce::uint64 rememberedPublished = 0;
        bool ended = false;

        JUCE_DECLARE_NON_COPYABLE (DrySlot)
    };

    using SlotList = std::vector<std::unique_ptr<Slot>>;

    // Slot readiness. The audio path runs a live slot only while the slot's
    // `preparedGeneration` equals the published settings generation; any other
    // value passes it dry, and 0 marks a slot taken out of the audio path (it
    // owes preparation, or the message thread is working on its instance).
    // These four are the only writers. A slot in the chain is written under
    // the slots lock (the `*Locked` ones); a slot outside it (being created,
    // or not inserted yet) by `markPrepared` without a lock. A change of a
    // slot's instance takes it out, works on the instance without the lock,
    // and puts it back for the generation it was prepared for; that holds
    // only while the generation is still the published one, so a prepare or
    // release that came meanwhile leaves it out for its own job.
    // Answers the generation the slot had.
    static juce::uint64 takeOutLocked (Slot&) noexcept;
    void takeAllOutLocked() noexcept;
    static void markPrepared (Slot&, juce::uint64 generation) noexcept;
    // False (and the slot stays out) when `generation` is no longer the published one.
    bool putBackLocked (Slot&, juce::uint64 generation) noexcept;

    // Runs a `*Locked` query: on the message thread as it is, elsewhere with the slots lock held.
    template <typename Query>
    auto withSlotsLock (Query&&) const;

    Slot* findLocked (juce::uint64 uid) const noexcept;
    static SlotInfo infoOf (const Slot&, int index);

    void noteRetiring (Slot&);
    void destroySlot (std::unique_ptr<Slot>);
    void retire (std::unique_ptr<Slot>);
    void destroyRetired();

    SlotChannels prepareInstance (juce::AudioPluginInstance&, Slot::OfflineRender&, const Settings&);
    void catchUpPreparation (Slot&);
    // Prepares a slot's instance for `s`. A throw (reported as `threwText`) or an
    // unusable layout passes the slot dry and answers its dry reason; otherwise its
    // dry reason is cleared, `counts` holds what it was prepared with and the answer
    // is "". With an empty `threwText` a throw reaches the caller instead: an edit
    // whose new slot cannot be prepared fails before the chain is touched.
    juce::String prepareSlot (Slot&, const Settings&, SlotChannels& counts, const juce::String& threwText);
    juce::String passDry (Slot&, const juce::String& reason);
    void clearLayoutError (Slot&);
    // The render buffer is built before the slots lock is taken, swapped in under it
    // (resizeRenderBufferLocked allocates nothing) and the old one freed after it:
    // nothing allocates or frees while the audio thread may wait for the lock.
    // Staged for the settings and the widest layout a change brings in (beside the
    // slots there now, but `leaving`); resizeRenderBufferLocked takes it when the
    // chain needs it.
    struct StagedRenderBuffer
    {
        StagedRenderBuffer (RackChain&, const Settings&, int incomingWidth, const Slot* leaving = nullptr);
        ~StagedRenderBuffer();
        RackChain& chain;
    };
    void resizeRenderBufferLocked (const Settings&);
    void recomputeTailAndLatency();
    void publishMissDry (int channels, int latencySamples, int blockSize);
    int updateLatencyOrThrow();
    void noteDryLineFailure (const juce::String& what);

    // The audio path's steps.
    // Runs `runPiece (piece, start, split)` over the block, split into pieces
    // of at most the prepared block size with the piece head moved along, or
    // once over the whole block (`split` false) when it need not or cannot be split.
    template <typename RunPiece>
    void forEachPiece (juce::AudioBuffer<float>&, RunPiece&&);
    // Answers the piece's output peak when it is known without another pass, else a negative value.
    float processPiece (juce::AudioBuffer<float>&, juce::MidiBuffer&, TapListener*, float cleanPeak);
    // The steps of one piece: take the slots lock (and wait offline), or pass
    // the piece along the miss path; else run each slot in turn, then the
    // output stages.
    struct PieceRun;
    bool lockPiece() noexcept;
    float processMissedPiece (juce::AudioBuffer<float>&, float inputPeak, bool missUsable) noexcept;
    void restartAskedDryPaths() noexcept;
    void runSlot (PieceRun&, int index, Slot&);
    void passSlotDry (PieceRun&, int index, DryDelay* dry, bool tapped) noexcept;
    bool testSlotOutput (PieceRun&, Slot&) noexcept;
    float endLockedPiece (PieceRun&, float inputPeak, bool dryWritten);
    float finishPiece (juce::AudioBuffer<float>&, float inputPeak, float knownPeak) noexcept;
    void processBypassedPiece (juce::AudioBuffer<float>&) noexcept;
    void fillPieceMidi (const juce::MidiBuffer& hostMidi, int start, int length) noexcept;
    bool lockForBlock() noexcept;
    bool retakeLock() noexcept;
    bool yieldSlotsLock() noexcept;
    int owesPreparation (juce::uint64 generation) const noexcept; // how many slots owe it
    bool waitForPreparation() noexcept;
    bool waitForRecovery() noexcept;
    bool runInstance (Slot&, juce::AudioBuffer<float>&, juce::MidiBuffer&);
    bool renderThroughBuffer (Slot&, juce::AudioBuffer<float>&, juce::MidiBuffer&);
    void flagInvalid (Slot&, juce::AudioBuffer<float>&) noexcept;
    bool writeMissDry (const juce::AudioBuffer<float>&) noexcept;
    void restartDryPaths (bool all) noexcept;
    // Both answer whether they changed the block.
    bool applyOutputGain (juce::AudioBuffer<float>&) noexcept;
    bool applyRackBypass (juce::AudioBuffer<float>&, bool dryWritten) noexcept;
    // A busy piece of a bypassed rack: true when the bypass mix decided its output.
    bool missFollowsBypass (juce::AudioBuffer<float>&) noexcept;
    void prepareJob (const Settings&);
    void releaseJob (juce::uint64 generation);

    // The steps of the invalid-audio recovery for one slot: a quiet slot's
    // notice expires; a flagged one counts the event (true: bypass it now),
    // is reset out of the audio path and gets its notice.
    void expireInvalidNotice (Slot&, juce::int64 nowMs);
    static bool countInvalidEvent (Slot&, juce::int64 nowMs);
    void resetAfterInvalidAudio (Slot&, const Settings&);
    void noteInvalidAudio (Slot&, bool bypassNow);

    juce::AudioPluginFormatManager& formatManager;
    std::function<void (juce::AudioPluginInstance&)> onInstanceRetiring;

    // The owner's hooks and parts (message thread).
    ManualEdits handEdits;
    LoadRecorder* loadRecorderHook = nullptr;
    std::function<juce::String (const juce::PluginDescription&)> holdReasonHook;
    std::function<std::optional<juce::PluginDescription> (const juce::PluginDescription&)> movedPluginLookup;

    // Settings any thread writes and the audio path reads.
    std::atomic<float> gainDb { 0.0f };
    std::atomic<float> panPosition { 0.0f };
    std::atomic<bool> rendersOffline { false };
    std::atomic<bool> rackBypass { false };
    std::atomic<bool> restartAllDryPaths { true };
    std::atomic<bool> pluginExceptionsThrough { false };
    std::atomic<int> offlineWaitLimitMs { 2000 };

    LevelGuard outputGuard;
    SlotMeters meters;

    // Counters the audio path raises (and `logUnrenderableSlots` clears the bits of).
    std::atomic<juce::uint64> missedBlockCount { 0 };
    std::atomic<juce::uint64> unpreparedBlockCount { 0 };
    std::atomic<juce::uint64> invalidAudioEventCount { 0 };
    std::atomic<juce::uint32> unrenderableSlotBits { 0 };
    std::atomic<juce::uint32> lastBlockStartMs { 0 };
    std::atomic<juce::uint64> handOffFailureCount { 0 };
    std::atomic<juce::uint64> renderGiveUpCount { 0 };
    std::atomic<int> renderDrySlotCount { 0 };

    SlotList slotList;

    mutable juce::SpinLock slotsLock, labelsLock, settingsLock;
    Settings settings;
    std::atomic<juce::uint64> publishedGeneration { 1 };

    std::atomic<int> latency { 0 };
    DryDelay rackDry;
    std::unique_ptr<DryDelay> missDry; // the audio thread's
    std::atomic<DryDelay*> pendingMissDry { nullptr };
    std::atomic<DryDelay*> retiredMissDry { nullptr };
    int publishedMissDryChannels = 0;
    int publishedMissDryCapacity = 0;

    std::atomic<bool> restartBypassMix { true };
    bool clearSlotDryPaths = false; // audio thread, under the slots lock
    LinearSmoother<float> bypassMix; // 0 = processed, 1 = dry
    std::atomic<double> tailSeconds { 0.0 };
    std::atomic<double> rampSampleRate { 44100.0 };
    std::atomic<bool> restartGainRamps { true };
    LinearSmoother<double> gainLeft, gainRight;
    // The output gains the audio path worked out last, with what they were
    // worked out from (audio thread): the law costs a power, a cosine and a
    // sine, so it runs again only when the gain, the pan or the width changes.
    struct OutputLaw
    {
        float db = 0.0f, pan = 0.0f;
        int channels = -1;
        std::pair<float, float> gains { 1.0f, 1.0f };
    };
    OutputLaw outputLaw;
    std::pair<float, float> currentGains (int channels) noexcept;
    std::atomic<juce::uint64> givenUpGeneration { 0 };
    std::atomic<double> secondsRendered { 0.0 };
    std::atomic<int> maxPieceSize { 0 };
    // Peaks the audio path hands on instead of measuring twice (audio thread;
    // negative: not known): the caller's clean input for the next block, and
    // the last block's output.
    float cleanInputPeak = -1.0f;
    float outputPeak = -1.0f;

    // Invalid-audio recovery: set by its first run; the event count an offline
    // wait for it gave up on (audio thread).
    std::atomic<bool> recoveryRan { false };
    juce::int64 handledInvalid = -1;
    // What the unrenderable-slot log already reported (message thread).
    juce::uint64 loggedGeneration = 0;
    juce::uint32 loggedUnrenderable = 0;
    juce::uint64 loggedRenderGiveUps = 0;
    // Dry lines that could not be allocated: at the last latency update, and at this one.
    juce::StringArray dryLineFailures, dryLineFailuresNow;

    std::atomic<juce::AudioPlayHead*> hostPlayHead { nullptr };
    PieceHead pieceHead { hostPlayHead };
    juce::MidiBuffer pieceMidi;

    juce::uint64 uidCounter = 0;
    juce::uint64 editorCounter = 0;
    int useCount = 0;
    SlotList retired;
    std::shared_ptr<std::atomic<bool>> alive;
    juce::AudioBuffer<float> renderBuffer;
    juce::AudioBuffer<float> spareRenderBuffer; // message thread; see StagedRenderBuffer

    JUCE_DECLARE_NON_COPYABLE (RackChain)
};
}
