#pragma once

#include "rack/ChainSnapshot.h"
#include "rack/RackChain.h"
#include "rack/UndoStack.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace dorvel
{
// The project state of one rack: the bytes the host keeps in its project and
// hands back when the project opens.
//
// A copy of those bytes is published at all times (the UTF-8 text of one JSON
// object followed by one zero byte). The host's save may come on any thread
// and only copies the published block's shared pointer under a mutex; every
// serialisation runs on the message thread, when the rack changed. A host load
// publishes the host's bytes at once (a save hands them back unchanged) and is
// restored on the message thread: the chain is rebuilt (plug-ins that cannot
// or may not load stay placeholders that keep their saved objects), then the
// instance name, track and conversation go back through the hooks and the
// undo history is cleared. A restore that fails keeps the host's bytes
// published until a change of the rack is published on purpose.
//
// Message thread only, except `getState` and `setState`.
class SessionState
{
public:
    // How the project state reaches into the rack's owner. Any may be empty.
    struct Hooks
    {
        std::function<juce::String()> instanceName;                       // at every serialisation
        std::function<void (const juce::String&)> applyInstanceName;      // after a restore rebuilt the chain
        std::function<void()> chainRestored;                              // last step of a successful restore
        std::function<void (const juce::var&)> restoreConversation;       // during a successful restore
        std::function<void (bool)> setSafeMode;                           // around a safe-mode rebuild
        std::function<juce::var()> trackInfo;                             // at every serialisation
        std::function<void (const juce::var&)> restoreTrackInfo;          // after a restore rebuilt the chain
    };

    enum RestoreStatus
    {
        restoreNone = 0,
        restorePending = 1,
        restoreDone = 2,
        restoreFailed = 3
    };

    using Block = std::shared_ptr<const juce::MemoryBlock>;

    // On the message thread publishes the rack at once; elsewhere publishes a
    // fixed empty rack and leaves the first real publication to the first save
    // on the message thread.
    SessionState (RackChain&, UndoStack&, Hooks);
    ~SessionState();

    //==============================================================================
    // Publishing.

    // Publishes the rack from `snapshot`, or from a fresh capture that shares
    // unchanged blocks with the published snapshot. Answers the published
    // snapshot, or null when nothing was published (a host state waits, a
    // newer refresh or restore overtook it, or a plug-in threw).
    const ChainSnapshot* refresh (const ChainSnapshot* snapshot = nullptr);

    // The one-line rack text (without the conversation).
    juce::String serializeRack (const ChainSnapshot&) const;

    // The published form of a rack text: the stored conversation spliced in
    // before its last closing brace, then one zero byte.
    Block withConversation (const juce::String& rackText) const;

    // Stores the chat's saved state and splices it into the published copy;
    // true when the published block was replaced.
    bool setConversation (const juce::var& conversation);

    // Refreshes unless the last restore failed or a host state waits.
    void refreshUnlessKept();

    //==============================================================================
    // The host.

    // The host's save: fills `destination` with the published bytes (empty
    // when nothing is published). On the message thread it applies waiting
    // host states and refreshes a stale publication first; on any other thread
    // it only copies.
    void getState (juce::MemoryBlock& destination);

    // The host's load: publishes a copy of the bytes at once and restores them
    // on the message thread (now, or posted there). Null or empty data is
    // ignored. Several loads before the message thread gets to them restore
    // only the newest, in safe mode when any of them asked for it.
    void setState (const void* data, int size, bool safeMode);

    // Restores the host states that wait.
    void applyPending();
    bool isPending() const;

    // Whether the host's save should refresh first: the parameters moved, an
    // editor was seen since the publication, or (while an editor is open) the
    // publication is 2 s old. Asking raises the chain's editor counter when an
    // editor is open.
    bool savedMayBeStale (juce::uint32 nowMs) const;
    bool windowClosedSinceSave() const;

    // The snapshot behind the published state; null when there is none or a
    // host state waits.
    const ChainSnapshot* publishedChain() const;

    // The published block as the host's save copies it.
    Block published() const;

    //==============================================================================
    // The timer's refreshes.

    // Slow serialisations are logged, once per slot list.
    void noteSaveTime (double milliseconds);

    // A hand edit was seen: refreshes and stamps the hand-edit record; false
    // when a host state waits or the last restore failed.
    bool refreshForManualEdit();

    // Every 5 s: publishes when the parameters moved (at most every 30 s while
    // they keep moving) or an editor was seen.
    void poll (juce::uint32 nowMs);

    // The host changed the track: refreshes with hand edits suppressed.
    void refreshForHostChange();

    //==============================================================================
    // The restore record.
    int restoreStatus() const;
    juce::StringArray restoreErrors() const;
    juce::var restoreVar() const;
    // Whether a failed restore keeps the host's block published.
    bool keepsHostState() const noexcept { return keepSaved; }
    juce::String restoreSummary() const;

    // The texts the owner hashes to tell whether the project changed.
    const juce::String& rackText() const noexcept { return rackJson; }
    const juce::String& conversationText() const noexcept { return storedConversationJson; }

    // How many rack texts were made, and on how many threads other than the
    // message thread (never any).
    juce::uint64 serialisations() const noexcept { return serialiseCount.load(); }
    juce::uint64 serialisationsOffMessageThread() const noexcept { return offThreadSerialiseCount.load(); }

private:
    void apply (const Block& block, juce::uint64 sequence, bool safeMode);
    // The steps of `apply`: read and check the host's bytes ("" or the problem);
    // restore the chain (true when a plug-in threw); take the instance name, the
    // track and a fresh undo history; count the host state as applied; keep the
    // restore record; publish what was restored.
    // A saved conversation larger than the rack ever saves is left out before the
    // text is parsed; `conversationCut` is its size in bytes (0 when none was).
    static juce::String readHostState (const Block&, juce::var& parsed, size_t& conversationCut);
    bool restoreChain (const juce::var& parsed, bool safeMode, juce::StringArray& problems);
    void applyRackDetails (const juce::var& parsed);
    void markApplied (juce::uint64 sequence);
    void recordRestore (bool failed, const juce::StringArray& problems);
    // Without `keepHostBytes` the rack's own text of what was restored is
    // published instead of the host's bytes.
    void publishRestored (const juce::var& parsed, bool keepHostBytes);
    void applyThrew (juce::uint64 sequence, const juce::String& problem);
    bool pendingLocked() const noexcept { return hostStatesReceived != hostStatesApplied; }
    bool editorCountersMatch() const noexcept;

    RackChain& chain;
    UndoStack& undo;
    Hooks hooks;

    juce::var storedConversation;
    juce::String storedConversationJson;
    juce::String rackJson;
    Block ownBlock;

    mutable std::mutex publishLock;
    Block publishedBlock;
    Block pendingBlock;
    juce::uint64 hostStatesReceived = 0;
    bool pendingSafeMode = false;
    juce::uint64 hostStatesApplied = 0;

    bool keepSaved = false;
    bool applying = false;
    juce::uint64 refreshGeneration = 0;
    juce::uint64 publishedFingerprint = 0;
    bool fingerprintValid = false;
    juce::uint32 lastRefreshMs = 0;
    juce::uint64 pollFingerprint = 0;
    juce::uint32 pollSinceMs = 0;
    bool pollPending = false;
    ChainSnapshot publishedSnapshot;
    bool snapshotValid = false;
    juce::String lastSlowSaveSlots;

    int status = restoreNone;
    juce::StringArray errors, missingNames, heldNames;
    int restoredSlots = 0;

    mutable std::atomic<juce::uint64> serialiseCount { 0 }, offThreadSerialiseCount { 0 };
    std::shared_ptr<std::atomic<bool>> alive;

    JUCE_DECLARE_NON_COPYABLE (SessionState)
};
}
