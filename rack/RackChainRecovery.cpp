/*
 * Recovers slots whose plug-in put out invalid audio, and reports slots that could not render. A
 * recovery pass walks the live slots: an unflagged one may lose an old notice, while a flagged one
 * is counted, reset, put back if its layout still fits, and labelled. The plug-in resets run
 * outside the spin locks; slotsLock is held for short changes to shared slot state and labelsLock
 * for the notice text. Settings are read once per pass, so sample rate, block size and generation
 * belong together.
 */
#include "rack/RackChain.h"

#include "rack/Clock.h"
#include "rack/RackChainInternal.h"

// The message thread's half of invalid-audio handling: the audio path silences
// a piece and flags the slot at once; the processor's 250 ms timer resets the
// flagged plug-in here, and bypasses it at the third event within 10 s.
namespace dorvel
{
namespace
{
    using rackchain::log;

    // Events further apart than this start the count again.
    constexpr juce::int64 invalidWindowMs = 10000;
    constexpr int bypassAtEvent = 3;
}

std::vector<RackChain::InvalidAudio> RackChain::recoverInvalidAudio()
{
    return recoverInvalidAudio (clock::monotonicMs());
}

std::vector<RackChain::InvalidAudio> RackChain::recoverInvalidAudio (juce::int64 now)
{
    jassert (onMessageThread());
    recoveryRan.exchange (true);
    const auto s = currentSettings();

    std::vector<InvalidAudio> handled;
    {
        const SlotUse use (*this);
        for (auto* slot : livePointers())
        {
            if (slot->instance == nullptr)
                continue;
            if (! slot->invalidAudio.load())
            {
                expireInvalidNotice (*slot, now);
                continue;
            }

            // The exchange reads and clears the mark in one step, so one throw is logged once and
            // a throw after it sets the mark afresh.
            if (slot->processThrew.exchange (false))
                log (slot->description.name + " threw while it processed audio");
            // Counting comes first because it compares `now` with the previous event's time; the
            // bypass it decides on is applied only after the reset, in noteInvalidAudio.
            const auto bypassNow = countInvalidEvent (*slot, now);
            resetAfterInvalidAudio (*slot, s);
            noteInvalidAudio (*slot, bypassNow);
            handled.push_back ({ slot->uid, slot->description.name, bypassNow });
        }

        // prepareToPlay can change the tail or latency a plug-in reports. One recompute after the
        // loop covers all handled slots, and a pass without events skips it.
        if (! handled.empty())
            recomputeTailAndLatency();
    }
    return handled;
}

// With the last event at 5,000 ms, a call at 14,999 keeps the notice and one at 15,000 drops it.
// Once an automatic bypass is switched off, the next call past the window clears the notice and
// the mark together.
void RackChain::expireInvalidNotice (Slot& slot, juce::int64 now)
{
    // A notice goes 10 s after the last event; an automatic bypass keeps its
    // notice while the slot stays bypassed.
    if (slot.invalidNotice.isEmpty() || now - slot.lastInvalidMs < invalidWindowMs
        || (slot.autoBypassed && slot.bypassed.load()))
        return;
    {
        const juce::SpinLock::ScopedLockType labels (labelsLock);
        slot.invalidNotice = {};
    }
    slot.autoBypassed = false;
}

// The window runs from the previous event, not from the first: events at 0, 9,000 and 18,000 ms
// count 1, 2, 3 and return true, while a gap of exactly 10,000 ms starts again at 1.
bool RackChain::countInvalidEvent (Slot& slot, juce::int64 now)
{
    if (now - slot.lastInvalidMs >= invalidWindowMs)
        slot.invalidCount = 1;
    else
        slot.invalidCount += 1;
    slot.lastInvalidMs = now;
    return slot.invalidCount >= bypassAtEvent;
}

void RackChain::resetAfterInvalidAudio (Slot& slot, const Settings& s)
{
    // Out of the audio path while the instance is reset. The flag is cleared
    // while the slot is out, before it goes back: invalid audio it puts out
    // once back is a new event, never cleared with this one.
    const auto g = s.generation;
    bool taken = false;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // Only a slot prepared for the current generation is taken out. Any other is reset without
        // prepareToPlay and left unprepared, with its flag cleared all the same.
        if (g != 0 && slot.preparedGeneration.load() == g)
        {
            takeOutLocked (slot);
            taken = true;
        }
        slot.invalidAudio.exchange (false);
    }

    auto& instance = *slot.instance;
    handEdits.suppress(); // what it announces while it is reset is no hand edit
    const auto threw = pluginCall::thrownBy ([&]
    {
        instance.reset();
        if (taken)
            instance.prepareToPlay (s.sampleRate, s.blockSize);
    }).has_value();
    if (threw)
        log (slot.description.name + " threw while it was reset after invalid audio");
    if (! taken)
        return;

    // Read again after prepareToPlay, since a plug-in may change its channel layout there.
    const auto counts = SlotChannels::of (instance);
    if (threw)
    {
        passDry (slot, "the plugin threw while it was reset after putting out invalid audio");
    }
    else if (auto problem = unusableLayout (counts, s.channels); problem.isNotEmpty())
    {
        passDry (slot, problem);
    }
    else
    {
        // Built before the spin lock is taken. The new counts, the buffer size and the slot's
        // return then happen under one hold of slotsLock, so no holder of that lock sees the slot
        // back with a buffer of the old size.
        const StagedRenderBuffer staged (*this, s, counts.widest());
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        slot.channels = counts;
        resizeRenderBufferLocked (s);
        putBackLocked (slot, g);
    }
}

void RackChain::noteInvalidAudio (Slot& slot, bool bypassNow)
{
    juce::String notice = resetNotice;
    if (bypassNow)
    {
        {
            const juce::SpinLock::ScopedLockType lock (slotsLock);
            slot.bypassed.exchange (true);
        }
        // This mark is what makes expireInvalidNotice keep the notice for as long as the slot
        // stays bypassed.
        slot.autoBypassed = true;
        notice = bypassNotice;
    }
    {
        const juce::SpinLock::ScopedLockType labels (labelsLock);
        slot.invalidNotice = notice;
    }
    log (slot.description.name + " " + notice);
}

void RackChain::logUnrenderableSlots()
{
    jassert (onMessageThread());
    const auto g = publishedGeneration.load();
    // A new generation forgets what was logged, so a slot that still does not fit after a new
    // prepare is reported once more.
    if (g != loggedGeneration)
    {
        loggedGeneration = g;
        loggedUnrenderable = 0;
    }

    // Taking the bits clears them, so later ones wait for the next call. With seen 0b0110 and
    // 0b0010 already logged, fresh is 0b0100 and only slot 2 is logged.
    const auto seen = unrenderableSlotBits.exchange (0);
    const auto fresh = seen & ~loggedUnrenderable;
    if (fresh == 0)
        return;
    loggedUnrenderable |= seen;

    int channels, samples;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        channels = renderBuffer.getNumChannels();
        samples = renderBuffer.getNumSamples();
    }
    for (const auto& info : slots())
    {
        // The mask has 32 bits, and a shift by 32 or more is undefined, so the index is checked
        // before it is used.
        if (! juce::isPositiveAndBelow (info.index, 32) || (fresh & (1u << info.index)) == 0)
            continue;
        log ("bypassing " + info.description.name + ": needs " + juce::String (info.channels.widest())
             + " channels (" + info.channels.describe() + "), staging buffer holds " + juce::String (channels)
             + " x " + juce::String (samples)
             + " samples; the host sent a longer block or a wider layout than it prepared");
    }
}

juce::String RackChain::renderDryNotice()
{
    jassert (onMessageThread());
    const auto giveUps = renderGiveUpCount.load();
    if (giveUps == 0)
        return {};

    const auto slots = renderDrySlotCount.load();
    const auto notice = "the render passed " + juce::String (slots) + (slots == 1 ? " slot" : " slots")
                        + " dry: not prepared in time";
    // The notice is returned on every call once a give-up has happened, but logged only when the
    // count has changed.
    if (giveUps != loggedRenderGiveUps)
    {
        loggedRenderGiveUps = giveUps;
        log (notice);
    }
    return notice;
}

// Works in two passes: every instance is reset and measured first, then the buffer is sized for
// the widest and all usable slots are marked prepared under one lock. Widths 2, 6 and 2 give an
// incoming width of 6.
void RackChain::resetInstances()
{
    jassert (onMessageThread());
    const auto s = currentSettings();
    const SlotUse use (*this);

    std::vector<std::pair<Slot*, SlotChannels>> ready;
    ready.reserve (maxSlots);
    for (auto* slot : livePointers())
    {
        if (slot->instance == nullptr)
            continue;
        auto& instance = *slot->instance;
        instance.reset();
        instance.prepareToPlay (s.sampleRate, s.blockSize);
        const auto counts = SlotChannels::of (instance);
        if (auto problem = unusableLayout (counts, s.channels); problem.isNotEmpty())
        {
            passDry (*slot, problem);
            continue;
        }
        clearLayoutError (*slot);
        ready.emplace_back (slot, counts);
    }

    int incomingWidth = 0;
    for (auto& entry : ready)
        incomingWidth = juce::jmax (incomingWidth, (int) entry.second.widest());
    const StagedRenderBuffer staged (*this, s, incomingWidth);
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        for (auto& [slot, counts] : ready)
            slot->channels = counts;
        // The counts read may be wider than before: the render buffer fits them before any slot runs.
        resizeRenderBufferLocked (s);
        for (auto& [slot, counts] : ready)
        {
            // Cleared before the slot is marked prepared, so a flag from before the reset does not
            // count as an event afterwards.
            slot->invalidAudio.store (false);
            markPrepared (*slot, s.generation);
        }
    }

    recomputeTailAndLatency();
}
}
