/*
 * Moves a chain of plug-ins between three forms: the live chain, a snapshot value and the saved
 * project object. Capture reads the plug-ins and shares unchanged blocks with an earlier snapshot,
 * while fromSaved pairs the live chain with blocks decoded from a saved object. Restore compares a
 * target with a snapshot of the present and touches only what differs. Uids tie snapshot slots to
 * chain slots, and a null state block marks a held slot.
 */
#include "rack/ChainSnapshot.h"

#include "rack/Base64Block.h"
#include "rack/RackPreset.h"
#include "rack/SafeJson.h"

#include <cstring>

namespace dorvel
{
namespace
{
    using Block = std::shared_ptr<const juce::MemoryBlock>;
    using Exact = std::shared_ptr<const ParamAccess::ExactValues>;

    bool sameBytes (const juce::MemoryBlock& a, const juce::MemoryBlock& b) noexcept
    {
        if (a.getSize() != b.getSize())
            return false;
        // Two empty blocks are equal without calling memcmp, which must not be given null pointers
        // even for a length of 0.
        return a.getSize() == 0 || std::memcmp (a.getData(), b.getData(), a.getSize()) == 0;
    }

    bool sameBlock (const Block& a, const Block& b) noexcept
    {
        // Blocks shared by capture match here without reading their bytes. Two nulls are equal
        // too, but null and an empty block are not.
        if (a == b)
            return true;
        return a != nullptr && b != nullptr && sameBytes (*a, *b);
    }

    // Values compare as numbers, so a NaN on either side counts as a change.
    bool sameExact (const Exact& a, const Exact& b) noexcept
    {
        if (a == b)
            return true;
        return a != nullptr && b != nullptr && *a == *b;
    }

    // The slot object of a slot state. Exact values are written whenever the
    // slot has a list, an empty one too: a plug-in without parameters and
    // with an empty state then writes an empty object that reads back.
    juce::var savedSlot (const ChainSnapshot::SlotState& s)
    {
        const auto values = s.exact != nullptr ? ParamAccess::toVar (*s.exact) : juce::var();
        // The list goes to one of two arguments, depending on whether the block has bytes.
        // fromSaved makes the same split when it picks the key to read, so the two must change
        // together.
        const auto hasBlock = s.state != nullptr && s.state->getSize() > 0;
        return RackPreset::slotVar (s.description, s.presetName, s.bypassed, s.state.get(),
                                    hasBlock ? juce::var() : values, s.presetEdited, hasBlock ? values : juce::var());
    }

    juce::String problemText (size_t index, const ChainSnapshot::SlotState& s, const juce::String& reason)
    {
        // The index counts from 0, so the third slot is reported as "slot 2".
        return "slot " + juce::String ((int) index) + " (" + s.description.name + "): " + reason;
    }

    // What capture and fromSaved read of the chain itself. Asking whether an
    // editor is open raises the chain's counter when one is.
    void readChain (RackChain& chain, ChainSnapshot& snapshot)
    {
        snapshot.paramFingerprint = chain.paramFingerprint();
        snapshot.editorCounter = chain.anyEditorOpen() ? -1 : (juce::int64) chain.editorCount();
        snapshot.outputGainDb = chain.outputGainDb();
        snapshot.pan = chain.pan();
    }

    ChainSnapshot::SlotState identityOf (const SlotInfo& info)
    {
        ChainSnapshot::SlotState s;
        s.uid = info.uid;
        s.description = info.description;
        s.presetName = info.presetName;
        s.presetEdited = info.presetEdited;
        s.bypassed = info.bypassed;
        // State and exact values stay null here. The callers fill them for live slots, and for a
        // placeholder the null state is what restore and toSessionVar go by.
        if (info.placeholder)
        {
            s.saved = info.saved;
            s.reason = info.status;
            s.crashHeld = info.crashHeld;
        }
        return s;
    }
}

//==============================================================================
const ChainSnapshot::SlotState* ChainSnapshot::find (juce::uint64 uid) const noexcept
{
    for (auto& s : slots)
        if (s.uid == uid)
            return &s;
    return nullptr;
}

ChainSnapshot ChainSnapshot::capture (RackChain& chain, const ChainSnapshot* previous)
{
    ChainSnapshot snapshot;
    readChain (chain, snapshot);

    const RackChain::SlotUse use (chain);
    const auto infos = chain.slots();
    snapshot.slots.reserve (infos.size());

    for (auto& info : infos)
    {
        auto s = identityOf (info);
        if (auto* instance = info.placeholder ? nullptr : chain.instanceAt (info.index))
        {
            // Starts from the earlier blocks and replaces each only when its content differs, so
            // an unchanged slot keeps the same pointers and later comparisons are cheap.
            if (auto* before = previous != nullptr ? previous->find (info.uid) : nullptr)
            {
                s.state = before->state;
                s.exact = before->exact;
            }

            auto fresh = std::make_shared<juce::MemoryBlock>();
            instance->getStateInformation (*fresh);
            if (s.state == nullptr || ! sameBytes (*s.state, *fresh))
                s.state = std::move (fresh);

            // Tested apart from the state, so a plug-in whose state bytes changed can still share
            // its old value list.
            auto values = std::make_shared<ParamAccess::ExactValues> (ParamAccess::readExact (*instance));
            if (s.exact == nullptr || *s.exact != *values)
                s.exact = std::move (values);
        }
        snapshot.slots.push_back (std::move (s));
    }
    return snapshot;
}

bool ChainSnapshot::stillDescribes (RackChain& chain) const
{
    // The sign test comes first because -1 is a marker, not a count, and would turn into a huge
    // number in the cast.
    if (editorCounter < 0 || (juce::uint64) editorCounter != chain.editorCount())
        return false;
    if (paramFingerprint != chain.paramFingerprint())
        return false;
    // An open editor also raises the counter when asked about. A snapshot taken at 4 then meets 5
    // or more, and stays outdated after the editor closes.
    return ! chain.anyEditorOpen();
}

juce::var ChainSnapshot::toSessionVar (const juce::String& name) const
{
    juce::Array<juce::var> list;
    for (auto& s : slots)
    {
        // The pointer decides, not the size: a live plug-in with an empty state has a non-null
        // block and is written from its values.
        if (s.state != nullptr)
            list.add (savedSlot (s));
        else if (! s.saved.isVoid())
            list.add (s.saved);
    }
    return RackPreset::rackVar (name, (double) outputGainDb, (double) pan, std::move (list));
}

bool ChainSnapshot::fromSaved (RackChain& chain, const juce::var& saved, ChainSnapshot& out)
{
    const auto* list = saved.getProperty ("slots", {}).getArray();
    if (list == nullptr)
        return false;

    const auto infos = chain.slots();
    // A saved list longer than the limit counts as exactly maxSlots, so it can fit only a full
    // chain. The match also keeps every index below within the list.
    if (juce::jmin (list->size(), RackChain::maxSlots) != (int) infos.size())
        return false;

    ChainSnapshot snapshot;
    readChain (chain, snapshot);
    snapshot.slots.reserve (infos.size());

    for (size_t i = 0; i < infos.size(); ++i)
    {
        auto s = identityOf (infos[i]);
        // A placeholder takes its saved object and reason from the chain; the list entry at its
        // position is not read.
        if (! infos[i].placeholder)
        {
            const auto& object = list->getReference ((int) i);
            auto block = std::make_shared<juce::MemoryBlock>();
            if (! base64Block::decode (object.getProperty ("state_b64", {}).toString(), *block))
                return false;

            const auto values = object.getProperty (block->getSize() > 0 ? "exact_params" : "params", {});
            if (! SafeJson::isObject (values))
                return false;
            auto exact = std::make_shared<ParamAccess::ExactValues> (ParamAccess::exactFromVar (values));
            // Refuses a list that was not read in full: 12 members giving 11 values means that one
            // was dropped or merged, and the snapshot would not equal what was saved. The object
            // test above makes the dereference valid.
            if (values.getDynamicObject()->getProperties().size() != (int) exact->size())
                return false;

            s.state = std::move (block);
            s.exact = std::move (exact);
        }
        snapshot.slots.push_back (std::move (s));
    }

    // Assigned only once every slot has passed, which is what keeps `out` untouched on the early
    // returns.
    out = std::move (snapshot);
    return true;
}

// Works in three steps: the first loop plans the new order while building missing slots and
// updating live plug-ins, then one rearrange puts the plan in force, then labels and levels are
// set by position. State changes made in the first step are not rolled back when a later check
// fails.
juce::StringArray ChainSnapshot::restore (RackChain& chain, const ChainSnapshot& target, const ChainSnapshot& current,
                                          bool* failed)
{
    if (failed != nullptr)
        *failed = false;

    // Instance pointers read below stay valid while the guard lives; slots
    // removed meanwhile are retired, not destroyed.
    const RackChain::SlotUse use (chain);
    // Reference for the check after the loop: the plan rests on these uids and positions, so it is
    // dropped if they changed while plug-ins were being created or updated.
    const auto before = chain.uids();

    juce::StringArray problems;
    std::vector<RackChain::NextSlot> wanted;
    std::vector<juce::uint64> wantedUids;
    wanted.reserve (target.slots.size());
    wantedUids.reserve (target.slots.size());
    // Catches removals, which the loop cannot see: with 4 slots in the chain and the first 3
    // wanted, every wanted slot is already in place.
    auto changed = target.slots.size() != before.size();

    auto chainChanged = [&]
    {
        if (failed != nullptr)
            *failed = true;
        return juce::StringArray();
    };

    for (size_t i = 0; i < target.slots.size(); ++i)
    {
        const auto& t = target.slots[i];
        const auto index = chain.indexOf (t.uid);

        if (index < 0)
        {
            // Made anew, off the chain, under a uid of its own.
            std::unique_ptr<RackChain::Slot> slot;
            if (t.state == nullptr)
            {
                slot = chain.placeholderSlot (t.description, t.saved, t.reason, t.crashHeld);
            }
            else if (auto reason = chain.holdReasonFor (t.description);
                     reason.isNotEmpty())
            {
                // The placeholder keeps the slot's state and values in saved form, so holding the
                // plug-in back loses neither.
                problems.add (problemText (i, t, reason));
                slot = chain.placeholderSlot (t.description, savedSlot (t), reason, true);
            }
            else
            {
                juce::String error;
                slot = chain.createSlot (t.description, *t.state,
                                         t.exact != nullptr ? ParamAccess::toVar (*t.exact) : juce::var(), error);
                if (slot == nullptr)
                {
                    problems.add (problemText (i, t, error));
                    slot = chain.placeholderSlot (t.description, savedSlot (t), error, false);
                }
            }
            // Noted before the slot is moved away, for the check after the rearrange.
            wantedUids.push_back (slot->uid);
            wanted.push_back ({ 0, std::move (slot) });
            changed = true;
            continue;
        }

        // A uid without a slot stands for one already in the chain; a new slot is passed with uid
        // 0 and its object.
        wanted.push_back ({ t.uid, nullptr });
        wantedUids.push_back (t.uid);
        if (index != (int) i)
            changed = true;

        auto* instance = chain.instanceAt (index);
        if (instance == nullptr)
            continue; // a live placeholder stays as it is

        const auto hasState = t.state != nullptr && t.state->getSize() > 0;
        if (! hasState && t.exact == nullptr)
            continue;

        const auto* now = current.find (t.uid);
        // A slot that `current` does not know counts as different, so its state is applied rather
        // than assumed.
        const auto stateDiffers = hasState && ! (now != nullptr && sameBlock (now->state, t.state));
        if (! stateDiffers && now != nullptr && sameExact (now->exact, t.exact))
            continue;

        const auto problem = chain.changeLiveInstance (t.uid, [&]
        {
            if (stateDiffers)
                instance->setStateInformation (t.state->getData(), (int) t.state->getSize());
            // Values follow the state, since loading a state can overwrite them. When only the
            // values differ, the state is not loaded again.
            if (hasState)
            {
                if (t.exact != nullptr)
                    ParamAccess::reapplySaved (*instance, *t.exact);
            }
            else
            {
                // `exact` is not null here: a slot with neither state bytes nor a list was passed
                // over above.
                ParamAccess::setByName (*instance, ParamAccess::toVar (*t.exact), nullptr);
            }
        });
        if (problem.isNotEmpty())
            problems.add (problemText (i, t, problem));
    }

    // New slots that never entered the chain go with `wanted`.
    if (chain.uids() != before)
        return chainChanged();

    if (changed)
    {
        chain.rearrange (std::move (wanted));
        // Positions are used from here on, so the order must be exactly the planned one, new slots
        // included.
        if (chain.uids() != wantedUids)
            return chainChanged();
    }

    for (size_t i = 0; i < target.slots.size(); ++i)
    {
        const auto& t = target.slots[i];
        chain.setPresetName ((int) i, t.presetName);
        chain.setPresetEdited ((int) i, t.presetEdited);
        chain.setBypassed ((int) i, t.bypassed);
    }

    chain.setOutputGainDb (target.outputGainDb);
    chain.setPan (juce::jlimit (-1.0f, 1.0f, target.pan));
    return problems;
}

void ChainSnapshot::invalidateBlocks()
{
    // Empty lists too: a slot whose state is empty gets its values only from
    // its list, and a list shared with the target would look unchanged.
    for (auto& s : slots)
    {
        // Held slots keep their null state; an empty block would make them look live.
        if (s.state == nullptr)
            continue;
        s.state = std::make_shared<const juce::MemoryBlock>();
        s.exact = std::make_shared<const ParamAccess::ExactValues>();
    }
}
}
