#pragma once

#include "rack/ChainSnapshot.h"

#include <deque>
#include <optional>

namespace dorvel
{
// The history of whole-chain changes as chain snapshots. Every change the
// tools make (and every outside change they record) first pushes an entry
// holding the chain as it was before the step; `undo` restores the newest
// entry in place and moves the chain it replaced onto the redo list, `redo`
// does the opposite. The history keeps at most `maxEntries` entries and at
// most `maxBytes` of distinct plug-in state (blocks shared between snapshots
// count once; the newest entry always stays), and a push can be taken back
// exactly, with what it trimmed and the redo list it displaced, when the step
// it announced fails.
//
// Step ids start at 1, rise by one per accepted push and are never reused in
// the life of the stack, also across `clear`; a step keeps its id while undo
// and redo move it between the lists.
//
// Message thread only. Captures and restores call into hosted plug-ins; a
// `clear` or a push that runs meanwhile is respected afterwards.
class UndoStack
{
public:
    static constexpr int defaultMaxEntries = 50;
    static constexpr juce::uint64 defaultMaxBytes = 64ull * 1024 * 1024;

    struct Entry
    {
        juce::uint64 id = 0;
        juce::String label; // the tool or change that made the step
        // On the undo list the chain before the step; on the redo list the chain after it.
        ChainSnapshot before;
    };

    explicit UndoStack (RackChain&, int maxEntries = defaultMaxEntries, juce::uint64 maxBytes = defaultMaxBytes);

    // Captures the chain now and pushes it as the newest entry. An exception
    // from a plug-in reaches the caller with nothing pushed.
    void push (const juce::String& label);

    // Pushes an earlier capture, unless the stack was cleared since `generation`
    // was read from it; then nothing is recorded and `lastPushId` stays 0.
    void pushCaptured (const juce::String& label, ChainSnapshot snapshot, juce::uint64 generation);

    // Whether the undo list holds an entry with that id (never for 0).
    bool contains (juce::uint64 id) const;

    // Takes a pushed entry back: the entry goes, the entries its push trimmed
    // come back to the front of the undo list and, when no redo entry was made
    // since, the redo list it emptied comes back.
    void discard (juce::uint64 id);

    // Forgets the whole history; ids go on from where they were.
    void clear();

    // Restore the newest entry of the undo (redo) list in place and move the
    // chain they replaced onto the other list. Answer the step's label, or ""
    // when there was nothing to do or the chain changed underneath (the entry
    // then stays where it was). An exception from a plug-in reaches the caller
    // after the entry was put back.
    juce::String undo();
    juce::String redo();

    //==============================================================================
    // What the tools read.
    const std::deque<Entry>& undoList() const noexcept { return undoEntries; }
    const std::deque<Entry>& redoList() const noexcept { return redoEntries; }
    bool canUndo() const noexcept { return ! undoEntries.empty(); }
    bool canRedo() const noexcept { return ! redoEntries.empty(); }
    // Ids and labels of the next step to undo and to redo; 0 and "" when none.
    juce::uint64 undoStep() const noexcept { return undoEntries.empty() ? 0 : undoEntries.back().id; }
    juce::uint64 redoStep() const noexcept { return redoEntries.empty() ? 0 : redoEntries.back().id; }
    juce::String undoLabel() const { return undoEntries.empty() ? juce::String() : undoEntries.back().label; }
    juce::String redoLabel() const { return redoEntries.empty() ? juce::String() : redoEntries.back().label; }

    // Raised by every `clear`; read it with a capture that is pushed later.
    juce::uint64 generation() const noexcept { return generationCount; }
    // The id the last push added; 0 when it was refused.
    juce::uint64 lastPushId() const noexcept { return lastPushed; }
    // The per-slot problems of the last successful undo or redo.
    const juce::StringArray& restoreWarnings() const noexcept { return warnings; }
    // The snapshot the last undo or redo restored, while it describes the chain
    // exactly (it succeeded without problems and nothing ran since).
    std::optional<ChainSnapshot> restoredSnapshot() const;

    // The distinct state bytes the undo list holds: each shared block once.
    juce::uint64 distinctStateBytes() const;

private:
    juce::String step (bool isUndo);
    void putBack (Entry, bool isUndo, juce::uint64 generationBefore, juce::uint64 lastIdBefore);
    void trim (std::deque<Entry>* receiving);

    RackChain& chain;
    const int maxEntries;
    const juce::uint64 maxBytes;
    std::deque<Entry> undoEntries;   // oldest first; ids ascending
    std::deque<Entry> redoEntries;   // the next to redo at the back; ids descending
    std::deque<Entry> displacedRedo; // the redo list the last accepted push emptied
    std::deque<Entry> trimmed;       // what the last accepted push trimmed, oldest first
    juce::uint64 droppedBy = 0;      // id of the push that filled the two above; 0 for none
    std::optional<ChainSnapshot> lastRestored; // none after a failed step and after `clear`
    juce::StringArray warnings;
    juce::uint64 lastId = 0; // also the number of accepted pushes
    juce::uint64 lastPushed = 0;
    juce::uint64 generationCount = 0;

    JUCE_DECLARE_NON_COPYABLE (UndoStack)
};
}
