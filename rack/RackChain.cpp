/*
 * Keeps the ordered list of plug-in slots, answers queries about it, and controls when a slot may
 * process and when it is destroyed. Queries read the list directly on the message thread and under
 * slotsLock elsewhere. A slot is taken out of processing by setting its preparedGeneration to 0
 * and put back by storing a generation that is still the published one. Removed slots go through
 * the retiring hook and, while a SlotUse guard lives, wait in a second list that the last guard
 * empties. The play head gives each piece of a divided host block its own position.
 */
#include "rack/RackChain.h"

#include "rack/ParamAccess.h"
#include "rack/RackChainInternal.h"

namespace dorvel
{
namespace
{
    using rackchain::log;

    // One step of the fingerprints' hash.
    void mix (juce::uint64& h, juce::uint64 v) noexcept
    {
        // Xor followed by a multiplication makes the result depend on order, so the same slots in
        // another sequence hash differently. Overflow is intended and well defined for unsigned
        // values.
        h = (h ^ v) * 1099511628211ull;
    }

    juce::uint64 bitsOf (float f) noexcept
    {
        juce::uint32 bits;
        // Copies the bit pattern, because reading a float through an integer pointer is undefined.
        // Values count as equal only when their bits match, so 0.0 and -0.0 differ.
        std::memcpy (&bits, &f, sizeof (bits));
        return bits;
    }
}

//==============================================================================
juce::Optional<juce::AudioPlayHead::PositionInfo> RackChain::PieceHead::getPosition() const
{
    auto* host = hostPlayHead.load();
    if (host == nullptr)
        return {};

    const auto offset = pieceOffset.load (std::memory_order_relaxed);
    // Only the thread that called beginPiece may touch the cached position, which has no lock. Any
    // other caller fails this test and asks the host itself below.
    if (pieceThread.load (std::memory_order_relaxed) == std::this_thread::get_id())
    {
        if (! hostPositionTaken)
        {
            // The host is asked at most once per piece, however many slots want the position. The
            // cached copy stays unshifted; the offset is applied to what is returned.
            hostPosition = host->getPosition();
            hostPositionTaken = true;
        }
        // Every slot of a whole host block asks: its copy goes straight out.
        if (offset == 0 || ! hostPosition.hasValue())
            return hostPosition;
        return movedBy (*hostPosition, offset);
    }

    auto position = host->getPosition();
    if (offset == 0 || ! position.hasValue())
        return position;
    return movedBy (*position, offset);
}

juce::AudioPlayHead::PositionInfo RackChain::PieceHead::movedBy (PositionInfo position, int offset) const noexcept
{
    // An offset of 480 samples at 48000 Hz is 0.01 s. The lower bound of 1.0 prevents a division
    // by zero while no sample rate is set.
    const auto seconds = offset / juce::jmax (sampleRate.load (std::memory_order_relaxed), 1.0);
    if (auto samples = position.getTimeInSamples())
        position.setTimeInSamples (*samples + offset);
    if (auto time = position.getTimeInSeconds())
        position.setTimeInSeconds (*time + seconds);
    // Quarter notes can be moved only when the tempo is known: 0.01 s at 120 bpm adds 0.01 * 120 /
    // 60 = 0.02. Without a tempo the position in quarter notes stays that of the block's start.
    if (auto bpm = position.getBpm())
        if (auto ppq = position.getPpqPosition())
            position.setPpqPosition (*ppq + seconds * *bpm / 60.0);
    return position;
}

// The audio thread marks its pieces without a lock.
static_assert (std::atomic<std::thread::id>::is_always_lock_free);

void RackChain::PieceHead::beginPiece() noexcept
{
    // Drops the previous piece's position before this thread is marked. It must run on the thread
    // that will process the piece, since that thread's id opens the cache.
    hostPositionTaken = false;
    pieceThread.store (std::this_thread::get_id(), std::memory_order_relaxed);
}

void RackChain::PieceHead::endPiece() noexcept
{
    // A default id equals no running thread, so from here on each caller goes straight to the
    // host.
    pieceThread.store ({}, std::memory_order_relaxed);
}

bool RackChain::PieceHead::canControlTransport()
{
    auto* host = hostPlayHead.load();
    return host != nullptr && host->canControlTransport();
}

void RackChain::PieceHead::transportPlay (bool shouldStartPlaying)
{
    if (auto* host = hostPlayHead.load())
        host->transportPlay (shouldStartPlaying);
}

void RackChain::PieceHead::transportRecord (bool shouldStartRecording)
{
    if (auto* host = hostPlayHead.load())
        host->transportRecord (shouldStartRecording);
}

void RackChain::PieceHead::transportRewind()
{
    if (auto* host = hostPlayHead.load())
        host->transportRewind();
}

//==============================================================================
RackChain::Slot::~Slot()
{
    if (instance != nullptr)
        rackchain::releaseResources (*instance, description.name);
    // The members go in reverse order: the hand-edit listener (which leaves the
    // instance's listeners) before the value-string table, and the instance last.
}

//==============================================================================
RackChain::SlotUse::SlotUse (RackChain& c) : chain (c), alive (c.alive)
{
    jassert (onMessageThread());
    // While the count is above 0, destroySlot parks slots instead of deleting them, so slot
    // pointers taken under the guard stay valid.
    ++chain.useCount;
}

RackChain::SlotUse::~SlotUse()
{
    // A guard that outlives its chain has nothing left to release.
    if (! alive->load())
        return;
    // Guards may overlap; only the last one to go destroys what was parked meanwhile.
    if (--chain.useCount == 0)
        chain.destroyRetired();
}

//==============================================================================
RackChain::DrySlot::DrySlot (RackChain& c, juce::uint64 slotUid) : chain (c), uid (slotUid)
{
    const juce::SpinLock::ScopedLockType lock (chain.slotsLock);
    // Read under the same lock that takes the slot out, so end() can tell whether another
    // generation was published since.
    rememberedPublished = chain.publishedGeneration.load();
    if (auto* slot = chain.findLocked (uid))
        rememberedGeneration = takeOutLocked (*slot);
}

void RackChain::DrySlot::end()
{
    if (ended)
        return;
    ended = true;
    // takeOutLocked gave 0 if the slot was already out. Whoever took it out decides when it
    // returns.
    if (rememberedGeneration == 0)
        return;

    const juce::SpinLock::ScopedLockType lock (chain.slotsLock);
    // With generation 7 remembered and 8 published meanwhile, putting the slot back as 7 would
    // mark it with a stale generation, so it is left alone.
    if (chain.publishedGeneration.load() != rememberedPublished)
        return;
    // Not when something else took the slot in hand meanwhile: a re-preparation
    // gave it a generation of its own, or left it passing dry.
    if (auto* slot = chain.findLocked (uid))
        if (slot->preparedGeneration.load() == 0 && slot->dryReason.isEmpty())
            markPrepared (*slot, rememberedGeneration);
}

//==============================================================================
juce::uint64 RackChain::takeOutLocked (Slot& slot) noexcept
{
    // Reads and clears in one step: the caller gets the generation to restore later, or 0 if the
    // slot was already out.
    return slot.preparedGeneration.exchange (0);
}

void RackChain::takeAllOutLocked() noexcept
{
    // The old generations are not kept, so each slot needs a new marking before it counts as
    // prepared again.
    for (auto& slot : slotList)
        slot->preparedGeneration.store (0);
}

void RackChain::markPrepared (Slot& slot, juce::uint64 generation) noexcept
{
    slot.preparedGeneration.store (generation);
}

bool RackChain::putBackLocked (Slot& slot, juce::uint64 generation) noexcept
{
    // A caller that prepared the slot for a generation no longer published gets false, and the
    // slot stays as it was.
    if (publishedGeneration.load() != generation)
        return false;
    markPrepared (slot, generation);
    return true;
}

//==============================================================================
RackChain::RackChain (juce::AudioPluginFormatManager& manager)
    : formatManager (manager), alive (std::make_shared<std::atomic<bool>> (true))
{
    // Reserved up front so that the list can grow to maxSlots without reallocating.
    slotList.reserve (maxSlots);
    pieceMidi.ensureSize (rackchain::pieceMidiBytes);
}

RackChain::~RackChain()
{
    // Destroying the chain while a slot guard is alive is a programming error:
    // the guard's pointers die with the chain.
    jassert (useCount == 0);
    // Guards that still hold this flag see false and leave the dead chain untouched.
    alive->store (false);
    useCount = 0;

    missDry.reset();
    // These atomics hold owning raw pointers, so they are emptied and deleted by hand; deleting
    // null does nothing.
    delete pendingMissDry.exchange (nullptr);
    delete retiredMissDry.exchange (nullptr);

    SlotList taken;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // Only the swap happens under the spin lock. Plug-in destructors can be slow and run after
        // it is released, when other threads already see an empty list.
        taken.swap (slotList);
    }
    // The hook hears about each instance while all of them still exist; destruction starts only
    // afterwards.
    for (auto& slot : taken)
        noteRetiring (*slot);
    // Popping destroys the slots from last to first, an order that clearing the vector would not
    // promise.
    while (! taken.empty())
        taken.pop_back();
    while (! retired.empty())
        retired.pop_back();
}

//==============================================================================
RackChain::Slot* RackChain::findLocked (juce::uint64 uid) const noexcept
{
    // 0 is what uidAt answers for no slot, so it must never match one.
    if (uid == 0)
        return nullptr;
    for (auto& slot : slotList)
        if (slot->uid == uid)
            return slot.get();
    return nullptr;
}

SlotInfo RackChain::infoOf (const Slot& slot, int index)
{
    SlotInfo info;
    info.index = index;
    info.description = slot.description;
    info.presetName = slot.presetName;
    info.bypassed = slot.bypassed.load();
    info.channels = slot.channels;
    info.uid = slot.uid;
    info.placeholder = slot.instance == nullptr;
    // A placeholder tells why it is held. A live slot tells why it passes dry, and shows its
    // invalid-audio notice only when there is no such reason.
    if (info.placeholder)
        info.status = slot.holdReason;
    else
        info.status = slot.dryReason.isNotEmpty() ? slot.dryReason : slot.invalidNotice;
    info.saved = slot.saved;
    info.presetEdited = slot.presetEdited;
    // The flag counts only while the slot has no instance, so a value left over on a loaded slot
    // is not reported.
    info.crashHeld = info.placeholder && slot.crashHeld;
    info.invalidAudio = slot.invalidAudio.load();
    return info;
}

// The lock ends when this returns, so a query should hand back copies and not references into the
// list.
template <typename Query>
auto RackChain::withSlotsLock (Query&& query) const
{
    // The message thread is the only one that changes the list: it reads it as it is.
    if (onMessageThread())
        return query();
    const juce::SpinLock::ScopedLockType lock (slotsLock);
    return query();
}

std::vector<SlotInfo> RackChain::slots() const
{
    return withSlotsLock ([this] { return slotsLocked(); });
}

std::vector<SlotInfo> RackChain::slotsLocked() const
{
    std::vector<SlotInfo> out;
    out.reserve (maxSlots);
    auto copy = [&]
    {
        for (size_t i = 0; i < slotList.size(); ++i)
            out.push_back (infoOf (*slotList[i], (int) i));
    };
    if (onMessageThread())
    {
        copy();
    }
    else
    {
        // The texts need a lock of their own off the message thread. slotsLock is already held
        // here, so code that takes both must keep this order or risk a deadlock.
        const juce::SpinLock::ScopedLockType labels (labelsLock);
        copy();
    }
    return out;
}

std::vector<juce::uint64> RackChain::uids() const
{
    return withSlotsLock ([this] { return uidsLocked(); });
}

std::vector<juce::uint64> RackChain::uidsLocked() const
{
    std::vector<juce::uint64> out;
    out.reserve (maxSlots);
    for (auto& slot : slotList)
        out.push_back (slot->uid);
    return out;
}

juce::uint64 RackChain::uidAt (int index) const
{
    return withSlotsLock ([this, index] { return uidAtLocked (index); });
}

juce::uint64 RackChain::uidAtLocked (int index) const
{
    // Negative and too large indexes both give 0, the uid that no lookup matches.
    return juce::isPositiveAndBelow (index, (int) slotList.size()) ? slotList[(size_t) index]->uid : 0;
}

int RackChain::indexOf (juce::uint64 uid) const
{
    return withSlotsLock ([this, uid] { return indexOfLocked (uid); });
}

int RackChain::indexOfLocked (juce::uint64 uid) const
{
    if (uid == 0)
        return -1;
    for (size_t i = 0; i < slotList.size(); ++i)
        if (slotList[i]->uid == uid)
            return (int) i;
    return -1;
}

juce::AudioPluginInstance* RackChain::instanceAt (int index) const
{
    // A pointer handed to another thread could die before it is used: off the
    // message thread, hold the slots lock and use `instanceAtLocked`.
    jassert (onMessageThread());
    // The assertion vanishes in release builds, so the thread is checked again and a wrong caller
    // gets null.
    if (! onMessageThread())
        return nullptr;
    return instanceAtLocked (index);
}

juce::AudioPluginInstance* RackChain::instanceAtLocked (int index) const
{
    return juce::isPositiveAndBelow (index, (int) slotList.size()) ? slotList[(size_t) index]->instance.get()
                                                                   : nullptr;
}

const AuValueStrings::Table* RackChain::valueStringsAt (int index) const
{
    jassert (onMessageThread());
    if (! onMessageThread() || ! juce::isPositiveAndBelow (index, (int) slotList.size()))
        return nullptr;
    auto& slot = *slotList[(size_t) index];
    // The table is a member of the slot and dies with it; a caller that keeps the address needs a
    // SlotUse guard. A placeholder answers null although it has a table.
    return slot.instance != nullptr ? &slot.valueStrings : nullptr;
}

int RackChain::numSlots() const
{
    return withSlotsLock ([this] { return numSlotsLocked(); });
}

RackChain::Slot* RackChain::slotAtLocked (int index) const noexcept
{
    return juce::isPositiveAndBelow (index, (int) slotList.size()) ? slotList[(size_t) index].get() : nullptr;
}

std::vector<RackChain::Slot*> RackChain::livePointers() const
{
    jassert (onMessageThread());
    std::vector<Slot*> out;
    out.reserve (maxSlots);
    if (! onMessageThread())
        return out;
    // These are plain pointers without ownership; they stay valid across removals only while a
    // SlotUse guard is held.
    for (auto& slot : slotList)
        out.push_back (slot.get());
    return out;
}

juce::uint64 RackChain::stateFingerprint() const
{
    jassert (onMessageThread());
    juce::uint64 h = 0x14650fb0739d0383ull;
    // The count goes in first, then each slot in list order, so adding, removing or moving a slot
    // changes the hash.
    mix (h, (juce::uint64) slotList.size());
    for (auto& slot : slotList)
    {
        const auto live = slot->instance != nullptr;
        mix (h, slot->uid);
        // Gives 1 for a bypassed slot and 2 for an active one.
        mix (h, (juce::uint64) (2 - (int) slot->bypassed.load()));
        mix (h, (juce::uint64) slot->description.fileOrIdentifier.hashCode64());
        mix (h, (juce::uint64) slot->description.name.hashCode64());
        mix (h, (juce::uint64) slot->presetName.hashCode64());
        mix (h, (juce::uint64) (6 - (int) slot->presetEdited));
        // Packs two counts into one number: 2 in and 6 out give 2006. Pairs stay distinct while
        // the output count is below 1000.
        mix (h, (juce::uint64) ((juce::int64) slot->channels.mainIn * 1000 + slot->channels.mainOut));
        mix (h, (juce::uint64) slot->channels.widest());
        mix (h, (juce::uint64) (3 + (live ? 1 : 0)));
        // Takes the text that applies to the slot's kind, the same choice infoOf makes for its
        // status.
        mix (h, (juce::uint64) (live ? slot->dryReason : slot->holdReason).hashCode64());
        mix (h, (juce::uint64) slot->invalidNotice.hashCode64());
    }
    mix (h, bitsOf (gainDb.load()));
    mix (h, bitsOf (panPosition.load()));
    mix (h, (juce::uint64) (6 - (int) rackBypass.load()));
    return h;
}

juce::uint64 RackChain::paramFingerprint() const
{
    // Starts from the state hash, so a change there shows here too, even when no parameter moved.
    auto h = stateFingerprint();
    for (auto& slot : slotList)
    {
        if (slot->instance == nullptr)
            continue;
        // Read-only and indicator parameters move by themselves; an Audio
        // Unit's own flags say which those are.
        const auto& params = slot->instance->getParameters();
        for (int i = 0; i < params.size(); ++i)
            if (! ParamAccess::isMeter (*params[i], &slot->valueStrings, i))
                mix (h, bitsOf (params[i]->getValue()));
    }
    return h;
}

bool RackChain::anyEditorOpen()
{
    jassert (onMessageThread());
    for (auto& slot : slotList)
    {
        if (slot->instance != nullptr && slot->instance->getActiveEditor() != nullptr)
        {
            // Not a pure query: each call that finds an open editor advances the counter once, and
            // the search stops at the first.
            ++editorCounter;
            return true;
        }
    }
    return false;
}

RackChain::Settings RackChain::currentSettings() const
{
    // Hands out a copy made under the lock, so the caller sees one consistent set even if the
    // settings change right after.
    const juce::SpinLock::ScopedLockType lock (settingsLock);
    return settings;
}

void RackChain::setOnInstanceRetiring (std::function<void (juce::AudioPluginInstance&)> hook)
{
    jassert (onMessageThread());
    onInstanceRetiring = std::move (hook);
}

void RackChain::setHoldReasonHook (std::function<juce::String (const juce::PluginDescription&)> hook)
{
    holdReasonHook = std::move (hook);
}

juce::String RackChain::holdReasonFor (const juce::PluginDescription& description) const
{
    return holdReasonHook ? holdReasonHook (description) : juce::String();
}

void RackChain::setMovedPluginLookup (
    std::function<std::optional<juce::PluginDescription> (const juce::PluginDescription&)> lookup)
{
    movedPluginLookup = std::move (lookup);
}

std::optional<juce::PluginDescription> RackChain::movedPluginFor (const juce::PluginDescription& saved) const
{
    return movedPluginLookup ? movedPluginLookup (saved) : std::nullopt;
}

juce::PluginDescription RackChain::resolveSaved (const juce::PluginDescription& saved) const
{
    // A lookup that finds the plug-in elsewhere replaces the whole description; otherwise, or with
    // no lookup set, the saved one is used unchanged.
    if (auto moved = movedPluginFor (saved))
        return *moved;
    return saved;
}

//==============================================================================
void RackChain::noteRetiring (Slot& slot)
{
    // A placeholder has no instance to announce.
    if (slot.instance == nullptr || ! onInstanceRetiring)
        return;
    // A throw from the hook ends as a log line. The chain's destructor comes through here as well,
    // where an escaping exception would end the process.
    pluginCall::logged (log, "the instance-retiring hook threw", [&] { onInstanceRetiring (*slot.instance); });
}

void RackChain::destroySlot (std::unique_ptr<Slot> slot)
{
    if (slot == nullptr)
        return;
    // With no guard alive nobody may still hold a pointer to the slot, so it dies at once;
    // otherwise it waits for destroyRetired.
    if (useCount == 0)
        slot.reset();
    else
        retired.push_back (std::move (slot));
}

void RackChain::retire (std::unique_ptr<Slot> slot)
{
    if (slot == nullptr)
        return;
    // Must come before destroySlot, which may delete the instance the hook is given. The hook runs
    // right away even when the slot is only parked.
    noteRetiring (*slot);
    destroySlot (std::move (slot));
}

void RackChain::destroyRetired()
{
    SlotList dying;
    // The list is emptied before any destructor runs, so a slot parked by code those destructors
    // call lands in the fresh list and does not disturb this loop.
    dying.swap (retired);
    while (! dying.empty())
        dying.pop_back();
}
}
