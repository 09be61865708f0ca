/*
 * Builds the slots of the chain and inserts, swaps, reorders, removes and relabels them, all on
 * the message thread. A slot is created and prepared on its own first. An edit that brings slots
 * in then catches up their preparation, stages a render buffer, changes the list under slotsLock
 * and retires what left once the lock is released. Plug-in code and large allocations stay out of
 * the locked part, because the audio path takes the same lock. Edits that can alter the summed
 * tail or latency end with recomputeTailAndLatency.
 */
#include "rack/RackChain.h"

#include "rack/ParamAccess.h"
#include "rack/RackChainInternal.h"
#include "rack/SafeJson.h"
#include "rack/SavedPluginState.h"

namespace dorvel
{
namespace
{

    // Closes the crash pedal's record of a load on every way out of `createSlot`.
    struct LoadSetUp
    {
        LoadRecorder* recorder;
        juce::String token;

        ~LoadSetUp()
        {
            if (recorder == nullptr || token.isEmpty())
                return;
            if (pluginCall::thrownBy ([this] { recorder->noteSetUp (token); }))
                rackchain::log ("the crash pedal failed to close a load");
        }
    };
}

//==============================================================================
std::unique_ptr<RackChain::Slot> RackChain::createSlot (const juce::PluginDescription& description, juce::String& error)
{
    return createSlot (description, {}, {}, error);
}

std::unique_ptr<RackChain::Slot> RackChain::createSlot (const juce::PluginDescription& description,
                                                        const juce::MemoryBlock& state,
                                                        const juce::var& exactValues,
                                                        juce::String& error)
{
    // Instances are made, and their loads recorded, on the message thread only.
    jassert (onMessageThread());
    if (! onMessageThread())
    {
        error = "plugins are loaded on the message thread only";
        return {};
    }

    // A state the framework cannot read safely never reaches an instance, and no
    // load is recorded, so that a crash it would cause blames no plug-in.
    if (state.getSize() > 0 && readsFrameworkVst3State (formatManager, description))
    {
        if (auto problem = vst3StateProblem (state.getData(), state.getSize()); problem.isNotEmpty())
        {
            error = "the saved plugin state was refused: " + problem;
            return {};
        }
    }

    // One snapshot serves the whole load. If the host moves from generation 4 to 5 meanwhile, the
    // slot is still marked 4, and catchUpPreparation prepares it again when it is inserted.
    const auto s = currentSettings();

    auto* recorder = loadRecorderHook;
    // Declared before the two slot pointers, so it is destroyed after them and the record closes
    // last. The token is filled in afterwards: if noteLoading throws, it is still empty and
    // nothing is closed.
    LoadSetUp setUp { recorder, {} };
    if (recorder != nullptr)
        setUp.token = recorder->noteLoading (description);

    // The first pointer holds the unfinished work and the second receives it only after the last
    // step, so an early return or an exception in the lambda leaves the result null.
    std::unique_ptr<Slot> slot, loaded;
    const auto thrown = pluginCall::thrownBy ([&]
    {
        juce::String message;
        auto instance = formatManager.createPluginInstance (description, s.sampleRate, s.blockSize, message);
        if (recorder != nullptr && setUp.token.isNotEmpty())
            recorder->noteLoaded (setUp.token);

        if (instance == nullptr)
        {
            error = message.isNotEmpty() ? message : juce::String ("failed to create instance");
            return;
        }

        slot = std::make_unique<Slot>();
        slot->instance = std::move (instance);
        slot->description = description;
        auto& plugin = *slot->instance;

        configureBuses (plugin, s.channels);
        auto counts = prepareInstance (plugin, slot->offline, s);
        if (auto problem = unusableLayout (counts, s.channels); problem.isNotEmpty())
        {
            error = problem;
            return;
        }

        slot->channels = counts;
        slot->uid = ++uidCounter;
        markPrepared (*slot, s.generation);

        slot->valueStrings = AuValueStrings::forInstance (plugin);

        if (state.getSize() > 0)
        {
            // The saved values go on top of the state, for the parameters the
            // state left elsewhere.
            plugin.setStateInformation (state.getData(), (int) state.getSize());
            if (! exactValues.isVoid())
                ParamAccess::reapplySaved (plugin, exactValues);
        }
        else
        {
            // A fresh Audio Unit can hold values its host side does not show yet.
            AuValueStrings::syncValues (plugin, slot->valueStrings);
            if (SafeJson::isObject (exactValues))
                ParamAccess::setByName (plugin, exactValues, &slot->valueStrings);
        }

        // A restored state can change the plug-in's buses.
        if (SlotChannels::of (plugin) != counts)
            counts = prepareInstance (plugin, slot->offline, s);
        // Stored and checked a second time: a 2-in, 2-out plug-in whose state switches off its
        // main input now reports 0 in, and the load is refused although the first check passed.
        slot->channels = counts;
        if (auto problem = unusableLayout (counts, s.channels); problem.isNotEmpty())
        {
            error = problem;
            return;
        }

        // The edit source is attached last, so the parameter changes made while loading come
        // before it exists and are not taken for edits by hand.
        handEdits.suppress();
        slot->editSource = std::make_unique<ManualEdits::Source> (handEdits, plugin, slot->uid, slot->isVst3());
        loaded = std::move (slot);
    });
    if (thrown)
        error = pluginCall::withDetail ("plugin threw while loading", *thrown);
    slot.reset(); // a slot that failed goes before its load is closed
    return loaded;
}

// Makes a slot without an instance, which keeps its place in the list and its saved data.
// Preparation, latency and tail all skip a slot whose instance is null.
std::unique_ptr<RackChain::Slot> RackChain::placeholderSlot (const juce::PluginDescription& description,
                                                             const juce::var& saved,
                                                             const juce::String& reason,
                                                             bool crashHeld)
{
    jassert (onMessageThread());
    auto slot = std::make_unique<Slot>();
    slot->description = description;
    slot->saved = saved.clone();
    slot->holdReason = reason;
    slot->crashHeld = crashHeld;
    slot->uid = ++uidCounter;
    return slot;
}

//==============================================================================
bool RackChain::insertSlot (std::unique_ptr<Slot> slot, juce::uint64 replaceUid)
{
    // With replaceUid 0 the slot is appended if there is room; otherwise it takes the exact
    // position of the slot with that uid. A full chain or an unknown uid gives false, and the new
    // slot is destroyed.
    jassert (onMessageThread());
    if (slot == nullptr)
        return false;

    catchUpPreparation (*slot);
    const auto s = currentSettings();

    std::unique_ptr<Slot> replaced;
    bool inserted = false;
    // Lives until the function returns, so both the allocation and the freeing of the old buffer
    // happen outside the lock.
    const StagedRenderBuffer staged (*this, s, slot->channels.widest());
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (replaceUid != 0)
        {
            if (const auto index = indexOfLocked (replaceUid); index >= 0)
            {
                replaced = std::move (slotList[(size_t) index]);
                slotList[(size_t) index] = std::move (slot);
                inserted = true;
            }
        }
        else if ((int) slotList.size() < maxSlots)
        {
            slotList.push_back (std::move (slot));
            inserted = true;
        }
        // Done in the same locked section as the list change, so no block meets the new slot
        // before the buffer has been fitted to it.
        if (inserted)
            resizeRenderBufferLocked (s);
    }

    retire (std::move (replaced));
    slot.reset(); // a slot that did not get in
    recomputeTailAndLatency();
    return inserted;
}

void RackChain::replaceAll (std::vector<std::unique_ptr<Slot>> incoming)
{
    jassert (onMessageThread());
    SlotList next;
    // The swap below hands this capacity to the chain, so a later push_back under the lock in
    // insertSlot need not reallocate.
    next.reserve (juce::jmax ((size_t) maxSlots, incoming.size()));
    for (auto& slot : incoming)
        if (slot != nullptr)
            next.push_back (std::move (slot));

    while ((int) next.size() > maxSlots)
    {
        auto last = std::move (next.back());
        next.pop_back();
        retire (std::move (last));
    }

    for (auto& slot : next)
        catchUpPreparation (*slot);

    const auto s = currentSettings();
    int incomingWidth = 0;
    for (auto& slot : next)
        incomingWidth = juce::jmax (incomingWidth, (int) slot->channels.widest());
    const StagedRenderBuffer staged (*this, s, incomingWidth);
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        slotList.swap (next);
        resizeRenderBufferLocked (s);
    }

    for (auto& slot : next)
        retire (std::move (slot));
    recomputeTailAndLatency();
}

void RackChain::rearrange (std::vector<NextSlot> wanted)
{
    // Each entry is either a new slot or the uid of one already in the chain, in the order wanted.
    // The edit is all or nothing: if the chain no longer matches, the list stays as it is and the
    // new slots are destroyed with the entries.
    jassert (onMessageThread());
    if ((int) wanted.size() > maxSlots)
        wanted.resize (maxSlots); // new slots of the cut entries go with them

    // Taken before preparation runs plug-in code, and compared under the lock to notice an edit
    // made meanwhile.
    const auto before = uids();
    for (auto& entry : wanted)
        if (entry.slot != nullptr)
            catchUpPreparation (*entry.slot);

    const auto s = currentSettings();

    SlotList next, left;
    next.reserve (maxSlots);
    left.reserve (maxSlots);
    int incomingWidth = 0;
    for (auto& entry : wanted)
        if (entry.slot != nullptr)
            incomingWidth = juce::jmax (incomingWidth, (int) entry.slot->channels.widest());
    const StagedRenderBuffer staged (*this, s, incomingWidth);
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        auto unchanged = slotList.size() == before.size();
        for (size_t i = 0; unchanged && i < before.size(); ++i)
            unchanged = slotList[i]->uid == before[i];
        for (auto& entry : wanted)
            if (unchanged && entry.slot == nullptr && indexOfLocked (entry.uid) < 0)
                unchanged = false;

        if (unchanged)
        {
            // With slots 1, 2, 3 and the wanted order 3, new, 1, the next list becomes 3, new, 1
            // and slot 2 ends up among those that left.
            for (auto& entry : wanted)
            {
                if (entry.slot != nullptr)
                {
                    next.push_back (std::move (entry.slot));
                    continue;
                }
                for (auto& slot : slotList)
                {
                    // Slots already moved leave null entries behind. A uid wanted twice therefore
                    // finds its slot once, and the second entry adds nothing.
                    if (slot != nullptr && slot->uid == entry.uid)
                    {
                        next.push_back (std::move (slot));
                        break;
                    }
                }
            }
            for (auto& slot : slotList)
                if (slot != nullptr)
                    left.push_back (std::move (slot));
            slotList.swap (next); // the emptied old list is freed after the lock
            resizeRenderBufferLocked (s);
        }
    }

    for (auto& slot : left)
        retire (std::move (slot));
    recomputeTailAndLatency();
}

void RackChain::unloadPlugin (int index)
{
    jassert (onMessageThread());
    const auto s = currentSettings();
    std::unique_ptr<Slot> removed;
    // Read without the lock, as edits to the list are made on this same thread. Leaving this slot
    // out lets the buffer shrink: with a 2-channel host, removing a 6-wide slot from among 2-wide
    // ones stages 2 channels.
    const auto* leaving = juce::isPositiveAndBelow (index, (int) slotList.size()) ? slotList[(size_t) index].get() : nullptr;
    const StagedRenderBuffer staged (*this, s, 0, leaving);
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (! juce::isPositiveAndBelow (index, (int) slotList.size()))
            return;
        removed = std::move (slotList[(size_t) index]);
        slotList.erase (slotList.begin() + index);
        resizeRenderBufferLocked (s);
    }
    retire (std::move (removed));
    recomputeTailAndLatency();
}

bool RackChain::moveSlot (int from, int to)
{
    jassert (onMessageThread());
    const juce::SpinLock::ScopedLockType lock (slotsLock);
    const auto count = (int) slotList.size();
    if (! juce::isPositiveAndBelow (from, count) || ! juce::isPositiveAndBelow (to, count))
        return false;
    // The target is the position after removal: moving 0 to 2 in A B C D gives B C A D. The list
    // does not grow, so nothing is allocated under the lock, and sums of latency and tail do not
    // depend on order, so nothing is recomputed.
    auto slot = std::move (slotList[(size_t) from]);
    slotList.erase (slotList.begin() + from);
    slotList.insert (slotList.begin() + to, std::move (slot));
    return true;
}

juce::String RackChain::changeLiveInstance (juce::uint64 uid, const std::function<void()>& change)
{
    jassert (onMessageThread());
    bool vst3 = false;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (auto* slot = findLocked (uid))
            vst3 = slot->isVst3();
    }

    // Audio Units keep running while they are changed; a VST3 slot passes its
    // delayed dry signal meanwhile.
    std::optional<DrySlot> dry;
    if (vst3)
        dry.emplace (*this, uid);

    try
    {
        if (change)
            change();
    }
    catch (...)
    {
        // The change may have altered the layout before it threw, so the same steps run here as
        // after a success: follow the layout while a VST3 slot is still dry, end the dry pass,
        // then recompute.
        followLayoutChange (uid);
        dry.reset();
        recomputeTailAndLatency();
        throw;
    }

    auto result = followLayoutChange (uid);
    dry.reset();
    recomputeTailAndLatency();
    return result;
}

void RackChain::setPresetName (int index, const juce::String& name)
{
    jassert (onMessageThread());
    if (! juce::isPositiveAndBelow (index, (int) slotList.size()))
        return;
    auto& slot = *slotList[(size_t) index];
    const juce::SpinLock::ScopedLockType lock (labelsLock);
    slot.presetName = name;
    slot.presetEdited = false;
}

void RackChain::setPresetEdited (int index, bool edited)
{
    jassert (onMessageThread());
    if (! juce::isPositiveAndBelow (index, (int) slotList.size()))
        return;
    auto& slot = *slotList[(size_t) index];
    const juce::SpinLock::ScopedLockType lock (labelsLock);
    slot.presetEdited = edited;
}

void RackChain::setBypassed (int index, bool bypassed)
{
    jassert (onMessageThread());
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (! juce::isPositiveAndBelow (index, (int) slotList.size()))
            return;
        slotList[(size_t) index]->bypassed.store (bypassed);
    }
    // A bypassed slot adds no tail, but its latency still counts, so bypassing does not shift the
    // host's timing.
    recomputeTailAndLatency();
}

void RackChain::recomputeTailAndLatency()
{
    // The latency update may take slotsLock, which one thread cannot enter twice, so a caller
    // still holding it would hang.
    updateTailSeconds();
    updateLatency();
}
}
