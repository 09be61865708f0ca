#pragma once

#include "rack/ParamAccess.h"
#include "rack/RackChain.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace dorvel
{
// The whole rack at one moment: output gain, pan and, for every slot in chain
// order, its identity, labels, the plug-in's state block and its exact
// parameter values. A plain value: copying it copies the small fields and
// shares the blocks, which are made once and never changed afterwards, so a
// history of snapshots costs one copy of each distinct state.
//
// The currency of undo and redo, of the published project state, of the
// tools' remembered chain and of the renderer's private mirror of the chain.
// Message thread only.
struct ChainSnapshot
{
    struct SlotState
    {
        juce::uint64 uid = 0; // in the chain it was read from
        juce::PluginDescription description;
        juce::String presetName;
        bool presetEdited = false;
        bool bypassed = false;
        // The plug-in's state as its getStateInformation wrote it, and its exact
        // values; both null for a held slot.
        std::shared_ptr<const juce::MemoryBlock> state;
        std::shared_ptr<const ParamAccess::ExactValues> exact;
        // Held slot only: the slot object the placeholder keeps, why it is held,
        // and whether it was held back (true) rather than failed to load.
        juce::var saved;
        juce::String reason;
        bool crashHeld = false;
    };

    float outputGainDb = 0.0f;
    float pan = 0.0f;
    std::vector<SlotState> slots;
    juce::uint64 paramFingerprint = 0; // the chain's at capture
    juce::int64 editorCounter = -1;    // the chain's at capture; -1 when an editor was open

    // Reads the chain. Blocks of `previous` (matched by uid) are shared where
    // the plug-in's state or values did not change. Every live plug-in's state
    // is read; an exception from a plug-in reaches the caller.
    static ChainSnapshot capture (RackChain& chain, const ChainSnapshot* previous);

    // Cheap test that the snapshot still equals the chain: the same editor
    // counter, the same parameter fingerprint, and no editor open now.
    bool stillDescribes (RackChain& chain) const;

    // The project-state object: "version" (1, or 2 from 9 slots), "name",
    // "output_gain_db", "pan" and "slots" (one slot object per slot; a held
    // slot writes back the object it keeps).
    juce::var toSessionVar (const juce::String& name) const;

    // A snapshot of the live chain whose blocks come from a saved project state,
    // its slot objects matched to the chain's slots by position. False, with
    // `out` untouched, when the saved object does not fit the chain.
    static bool fromSaved (RackChain& chain, const juce::var& saved, ChainSnapshot& out);

    // Makes the chain equal `target` in place and answers the per-slot problems.
    // `current` describes the chain as it is now; slots whose blocks equal
    // those of `current` keep running untouched. Slots the chain no longer has
    // are made anew (with new uids); the order is put right by one rearrange;
    // labels, bypass, gain and pan follow last. When the chain changed
    // underneath, `failed` (when given) is set and the answer is empty.
    // Exceptions from plug-ins reach the caller.
    static juce::StringArray restore (RackChain& chain, const ChainSnapshot& target, const ChainSnapshot& current,
                                      bool* failed);

    // Replaces every live slot's blocks with new empty ones, so that a restore
    // given this snapshot as `current` finds every live slot changed and applies
    // its state and its exact values again.
    void invalidateBlocks();

    // The first slot with that uid, or null.
    const SlotState* find (juce::uint64 uid) const noexcept;
};
}
