/*
 * Brings the hosted instances into line with the host's sample rate, block size and channel count,
 * and keeps the render buffer, dry delays, latency and tail in step with them. A prepare or
 * release raises a generation number and hands the slow part to the message thread, where a job
 * whose generation is no longer the published one gives up. Plug-ins are prepared outside
 * slotsLock; their channel counts, a wide enough buffer and their generation marks then go in
 * together under it. A slot whose layout is unusable or whose preparation threw passes audio
 * through dry instead.
 */
#include "rack/RackChain.h"

#include "rack/Clock.h"
#include "rack/AudioToolboxStandIn.h"
#include "rack/RackChainInternal.h"

#include <cmath>

namespace dorvel
{
namespace
{
    using rackchain::log;

    // How long a host thread waits for the message thread to do its part.
    constexpr int handOffWaitMs = 150;

    // A job posted to the message thread. It runs only while the chain lives,
    // and signals its waiter whenever it is delivered.
    class HandOff final : public juce::MessageManager::MessageBase
    {
    public:
        // The waiter may give up before the job runs, so the event and the flag are shared and
        // outlive whichever side goes first.
        HandOff (std::function<void()> j,
                 std::shared_ptr<juce::WaitableEvent> d,
                 std::shared_ptr<std::atomic<bool>> a)
            : job (std::move (j)), done (std::move (d)), alive (std::move (a))
        {
        }

        void messageCallback() override
        {
            if (alive->load())
                pluginCall::logged (log, "a job on the message thread threw", job);
            // Signalled also after a job that was skipped or threw, so the waiter does not sit out
            // its full wait.
            done->signal();
        }

    private:
        std::function<void()> job;
        std::shared_ptr<juce::WaitableEvent> done;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    // The tail one instance adds, clamped to 0..30 s.
    double clampedTail (juce::AudioPluginInstance& instance)
    {
        double tail = 0.0;
        if (pluginCall::thrownBy ([&] { tail = instance.getTailLengthSeconds(); }))
            return 0.0;
        // A NaN compares false with everything, so it needs its own test. An infinite tail passes
        // here and becomes 30.
        if (std::isnan (tail) || tail <= 0.0)
            return 0.0;
        return juce::jmin (tail, 30.0);
    }
}

//==============================================================================
void RackChain::prepare (double sampleRate, int blockSize, int channels)
{
    // The rates for the ramps and the play head are kept above zero: a host rate of 0 becomes
    // 44100 there, while the stored settings keep the host's own figure.
    const auto rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    rampSampleRate.store (rate);
    pieceHead.sampleRate.store (rate);
    maxPieceSize.store (juce::jmax (0, blockSize));
    restartGainRamps.store (true);
    restartBypassMix.store (true);
    restartAllDryPaths.store (true);
    outputGuard.prepare (sampleRate);
    meters.prepare (sampleRate);

    Settings next;
    {
        const juce::SpinLock::ScopedLockType lock (settingsLock);
        settings.sampleRate = sampleRate;
        settings.blockSize = blockSize;
        settings.channels = channels;
        // Raised and published under one lock, so two callers cannot publish their numbers out of
        // order. From here on a slot prepared for generation 6 is stale if 7 is published.
        settings.generation += 1;
        publishedGeneration.store (settings.generation);
        next = settings;
    }

    if (! runOnMessageThread ([this, next] { prepareJob (next); }))
        handOffFailureCount.fetch_add (1);
}

void RackChain::release()
{
    // A release takes a generation too, so a prepare job still queued finds a newer number and
    // does nothing: with 7 waiting and 8 published here, the job for 7 returns at once.
    juce::uint64 generation;
    {
        const juce::SpinLock::ScopedLockType lock (settingsLock);
        generation = ++settings.generation;
        publishedGeneration.store (generation);
    }

    // From here on the audio path passes every slot dry, before any instance is released.
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // A newer prepare may have come in since the settings lock was let go; this older release
        // must then not take its slots out.
        if (publishedGeneration.load() == generation)
            takeAllOutLocked();
    }

    if (! runOnMessageThread ([this, generation] { releaseJob (generation); }))
        handOffFailureCount.fetch_add (1);
}

bool RackChain::runOnMessageThread (std::function<void()> job)
{
    if (onMessageThread())
    {
        // Posting and waiting here would block the very thread that delivers the message. An
        // exception reaches the caller on this path, while one from a posted job is logged.
        job();
        return true;
    }

    auto done = std::make_shared<juce::WaitableEvent>();
    auto* message = new HandOff (std::move (job), done, alive);
    if (! message->post()) // a failed post deletes the message
        return false;
    // The outcome of the wait is ignored: after 150 ms the caller goes on and the job runs later.
    // True means handed over, not finished.
    done->wait (handOffWaitMs);
    return true;
}

void RackChain::prepareJob (const Settings& s)
{
    if (publishedGeneration.load() != s.generation)
        return;

    const SlotUse use (*this);

    // A block that started under the older generation may still be inside an
    // instance; taking the lock once waits for it to leave, and every later
    // block sees the new generation and passes the slots dry.
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
    }

    std::vector<std::pair<Slot*, SlotChannels>> ready;
    ready.reserve (maxSlots);
    for (auto* slot : livePointers())
    {
        if (slot->instance == nullptr || slot->preparedGeneration.load() == s.generation)
            continue;
        SlotChannels counts;
        // A slot that fails stays out of the ready list: it keeps its old counts, gets no new mark
        // and passes dry.
        if (prepareSlot (*slot, s, counts, "plugin threw while it was prepared").isEmpty())
            ready.emplace_back (slot, counts);
    }

    bool current;
    int incomingWidth = 0;
    for (auto& entry : ready)
        incomingWidth = juce::jmax (incomingWidth, (int) entry.second.widest());
    const StagedRenderBuffer staged (*this, s, incomingWidth);
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // Checked again because the host may have changed its settings while the plug-ins were
        // being prepared. The results are then dropped, and the newer generation's own job takes
        // over.
        current = publishedGeneration.load() == s.generation;
        if (current)
        {
            for (auto& [slot, counts] : ready)
                slot->channels = counts;
            resizeRenderBufferLocked (s);
            for (auto& entry : ready)
                markPrepared (*entry.first, s.generation);
        }
    }

    if (current)
        recomputeTailAndLatency();
}

void RackChain::releaseJob (juce::uint64 generation)
{
    if (publishedGeneration.load() != generation)
        return;

    const SlotUse use (*this);
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // Taken out once more, since a slot inserted after release ran may already be marked for
        // this generation.
        takeAllOutLocked();
    }

    for (auto* slot : livePointers())
        if (slot->instance != nullptr)
            rackchain::releaseResources (*slot->instance, slot->description.name);
}

//==============================================================================
SlotChannels RackChain::prepareInstance (juce::AudioPluginInstance& instance,
                                         Slot::OfflineRender& offline,
                                         const Settings& s)
{
    // A plug-in that announces parameter changes while it is prepared has not been edited by hand.
    handEdits.suppress();

    const auto offlineNow = rendersOffline.load();
    if (instance.isNonRealtime() != offlineNow)
    {
        instance.releaseResources();
        instance.setNonRealtime (offlineNow);
    }

    // Audio Units learn of offline rendering through a property of their own;
    // it goes back to 0 only on a slot that had taken 1.
    if (offlineNow || offline.current == 1)
    {
        if (auto* unit = AudioToolboxStandIn::of (instance))
        {
            const juce::uint32 value = offlineNow ? 1 : 0;
            const auto status = unit->setProperty (AudioToolboxStandIn::offlineRenderProperty,
                                                   AudioToolboxStandIn::globalScope, 0, &value,
                                                   (juce::uint32) sizeof (value));
            // The stored value follows success only. After an accepted 1, the next real-time
            // preparation sends 0 and stores 0, and later ones skip the property. A refused value
            // is tried again at the next preparation in that mode, with one warning per slot.
            if (status == AudioToolboxStandIn::noErr)
            {
                offline.current = (juce::uint8) value;
            }
            else if (! offline.warned)
            {
                offline.warned = true;
                log (instance.getName() + " did not take kAudioUnitProperty_OfflineRender = " + juce::String (value)
                     + " (OSStatus " + juce::String (status) + ")");
            }
        }
    }

    instance.setPlayHead (hostPlayHead.load() != nullptr ? &pieceHead : nullptr);
    instance.setRateAndBufferSizeDetails (s.sampleRate, s.blockSize);
    instance.prepareToPlay (s.sampleRate, s.blockSize);
    return SlotChannels::of (instance);
}

void RackChain::catchUpPreparation (Slot& slot)
{
    if (slot.instance == nullptr)
        return;

    // A host that keeps changing its settings meanwhile is followed three
    // times; the prepare job of its newest settings covers the rest.
    for (int round = 0; round < 3; ++round)
    {
        // Usually round one prepares, and round two finds the generations equal and returns. If
        // the host goes from 4 to 5 during round one, round two prepares for 5 and round three
        // returns.
        const auto s = currentSettings();
        if (slot.preparedGeneration.load() == s.generation)
            return;

        SlotChannels counts;
        // The empty text lets an exception pass to the caller. An unusable layout ends the rounds,
        // and the slot is left passing dry.
        if (prepareSlot (slot, s, counts, {}).isNotEmpty())
            return;
        slot.channels = counts;
        markPrepared (slot, s.generation);
    }
}

SlotChannels RackChain::configureBuses (juce::AudioPluginInstance& instance, int channels)
{
    // For 6 channels the order is 6 with the other buses off, 6 with them as they are, then 2 in
    // the same two ways. For 2 channels the second pair would repeat the first. If all are
    // refused, the instance keeps the layout it had.
    if (! trySetMainBuses (instance, channels, true) && ! trySetMainBuses (instance, channels, false) && channels != 2)
        if (! trySetMainBuses (instance, 2, true))
            trySetMainBuses (instance, 2, false);
    return SlotChannels::of (instance);
}

bool RackChain::trySetMainBuses (juce::AudioPluginInstance& instance, int channels, bool disableOthers)
{
    auto layout = instance.getBusesLayout();
    // Instruments and analysers keep their own layout.
    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        return false;

    const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
    layout.inputBuses.getReference (0) = set;
    layout.outputBuses.getReference (0) = set;
    if (disableOthers)
    {
        for (int i = 1; i < layout.inputBuses.size(); ++i)
            layout.inputBuses.getReference (i) = juce::AudioChannelSet::disabled();
        for (int i = 1; i < layout.outputBuses.size(); ++i)
            layout.outputBuses.getReference (i) = juce::AudioChannelSet::disabled();
    }
    return instance.setBusesLayout (layout);
}

juce::String RackChain::unusableLayout (const SlotChannels& channels, int hostChannels)
{
    // Main buses of another width than the host's are accepted: a 1-in, 1-out plug-in passes in a
    // stereo rack, and the host's count only serves the message. A plug-in without a main input or
    // output is refused.
    if (channels.mainIn < 1 || channels.mainOut < 1)
        return "plugin cannot be configured for " + juce::String (hostChannels) + "-channel audio (ended up with "
               + channels.describe() + ")";
    if (channels.widest() > maxChannels)
        return "plugin needs " + juce::String (channels.widest()) + " channels to render, more than the "
               + juce::String (maxChannels) + " this rack hosts (" + channels.describe() + ")";
    return {};
}

// Leaves the new counts with the caller, who must store them under the lock if the slot is already
// in the list, and returns an empty string on success. With an empty threwText an exception goes
// to the caller; otherwise it is caught and becomes the reason for passing dry.
juce::String RackChain::prepareSlot (Slot& slot, const Settings& s, SlotChannels& counts, const juce::String& threwText)
{
    juce::String problem;
    const auto prepare = [&]
    {
        counts = prepareInstance (*slot.instance, slot.offline, s);
        problem = unusableLayout (counts, s.channels);
    };
    if (threwText.isEmpty())
        prepare();
    else if (const auto thrown = pluginCall::thrownBy (prepare))
        problem = pluginCall::withDetail (threwText, *thrown);

    if (problem.isNotEmpty())
        return passDry (slot, problem);
    clearLayoutError (slot);
    return {};
}

juce::String RackChain::passDry (Slot& slot, const juce::String& reason)
{
    const auto text = "passes audio through dry: " + reason;
    if (text != slot.dryReason)
        log (slot.description.name + " " + text);
    {
        // Readers off the message thread copy the reason under the labels lock.
        const juce::SpinLock::ScopedLockType lock (labelsLock);
        slot.dryReason = text;
    }
    slot.passesDry.store (true);
    return text;
}

void RackChain::clearLayoutError (Slot& slot)
{
    if (slot.dryReason.isNotEmpty())
    {
        const juce::SpinLock::ScopedLockType lock (labelsLock);
        slot.dryReason = {};
    }
    // This only lifts the dry pass; the slot still needs its generation mark before it counts as
    // prepared.
    slot.passesDry.store (false);
}

RackChain::StagedRenderBuffer::StagedRenderBuffer (RackChain& c, const Settings& s, int incomingWidth,
                                                   const Slot* leaving)
    : chain (c)
{
    // Covers the host, the incoming slots and each slot that stays. With a 2-channel host, a
    // 4-wide newcomer and a 6-wide slot in the list the width is 6, or 4 if the 6-wide one is
    // leaving.
    auto width = juce::jmax (s.channels, incomingWidth);
    for (auto& slot : chain.slotList) // the message thread's own list: read without the lock
        if (slot.get() != leaving)
            width = juce::jmax (width, (int) slot->channels.widest());
    width = juce::jmax (0, width);
    const auto length = juce::jmax (0, s.blockSize);
    if (width == chain.renderBuffer.getNumChannels() && length == chain.renderBuffer.getNumSamples())
        return;

    chain.spareRenderBuffer.setSize (width, length);
    chain.spareRenderBuffer.clear();
}

RackChain::StagedRenderBuffer::~StagedRenderBuffer()
{
    chain.spareRenderBuffer = juce::AudioBuffer<float>(); // the old buffer, if one was swapped out
}

void RackChain::resizeRenderBufferLocked (const Settings& s)
{
    auto width = s.channels;
    for (auto& slot : slotList)
        width = juce::jmax (width, (int) slot->channels.widest());
    width = juce::jmax (0, width);
    const auto length = juce::jmax (0, s.blockSize);
    // When replaceAll goes from a 6-wide list to a 2-wide one, staging may find its size unchanged
    // and stage nothing. The spare then has 0 channels, fails the test below, and the 6-wide
    // buffer stays in use.
    if (width == renderBuffer.getNumChannels() && length == renderBuffer.getNumSamples())
        return;

    // Only what was staged: a staged buffer wider than needed serves as well.
    if (spareRenderBuffer.getNumChannels() >= width && spareRenderBuffer.getNumSamples() == length
        && (spareRenderBuffer.getNumChannels() != renderBuffer.getNumChannels()
            || length != renderBuffer.getNumSamples()))
        std::swap (renderBuffer, spareRenderBuffer);
}

//==============================================================================
int RackChain::updateLatency()
{
    // A dry line that cannot be allocated leaves that path unused (its slot,
    // or the rack, passes undelayed); it never reaches the edit or the host.
    dryLineFailuresNow.clearQuick();
    try
    {
        const auto total = updateLatencyOrThrow();
        // What failed this time and not the last is logged; what works again is forgotten.
        dryLineFailures = dryLineFailuresNow;
        return total;
    }
    catch (const std::bad_alloc&)
    {
        noteDryLineFailure ("the latency bookkeeping");
        dryLineFailures.addArray (dryLineFailuresNow);
        dryLineFailures.removeDuplicates (false);
        return latency.load();
    }
}

void RackChain::noteDryLineFailure (const juce::String& what)
{
    // One list holds the last round's failures and one the present round's. A failure in rounds 1
    // and 2 is logged once; if round 3 works and round 4 fails, it is logged again.
    const auto text = "could not allocate memory for " + what + "; it passes audio without latency compensation";
    // Logged once while the same failure repeats at every recomputation.
    if (! dryLineFailures.contains (text))
        log (text);
    dryLineFailuresNow.addIfNotAlreadyThere (text);
}

int RackChain::updateLatencyOrThrow()
{
    jassert (onMessageThread());
    const SlotUse use (*this);
    const auto s = currentSettings();

    struct Resized
    {
        Slot* slot;
        int latency;
        bool replace;
        DryDelay line;
    };
    std::vector<Resized> changes;
    changes.reserve (maxSlots);

    juce::int64 sum = 0;
    for (auto* slot : livePointers())
    {
        if (slot->instance == nullptr)
            continue;
        const auto own = juce::jmax (0, slot->instance->getLatencySamples());
        sum += own;

        // A line with storage is always set to its slot's latency.
        const auto& line = slot->dryDelay;
        // A slot with latency 0 should own no storage, so a line left from an earlier latency is
        // replaced by an empty one.
        const auto adequate = own > 0 ? line.fits (s.channels, own, s.blockSize) : ! line.hasStorage();
        if (adequate && line.delay() == own)
            continue;

        changes.push_back ({ slot, own, ! adequate, {} });
        if (! adequate && own > 0)
        {
            try
            {
                changes.back().line.prepare (s.channels, own, s.blockSize);
            }
            catch (const std::bad_alloc&)
            {
                // An empty line goes in instead: the slot passes undelayed when it is not run.
                changes.back().line = {};
                noteDryLineFailure ("the dry path of " + slot->description.name);
            }
        }
    }
    // The sum is 64-bit because several large latencies could overflow an int. The cap of
    // 268435456 also leaves room for publishMissDry, which doubles the value and adds a block.
    const auto total = (int) juce::jmin (sum, (juce::int64) (1 << 28));

    if (! changes.empty())
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        for (auto& change : changes)
        {
            if (change.replace)
                change.slot->dryDelay.swapWith (change.line);
            else
                change.slot->dryDelay.setDelay (change.latency);
        }
    }
    changes.clear(); // the lines swapped out go here, outside the lock

    if (! rackDry.fits (s.channels, total, s.blockSize))
    {
        DryDelay fresh;
        try
        {
            fresh.prepare (s.channels, total, s.blockSize);
        }
        catch (const std::bad_alloc&)
        {
            fresh = {};
            noteDryLineFailure ("the rack's dry path");
        }
        {
            const juce::SpinLock::ScopedLockType lock (slotsLock);
            rackDry.swapWith (fresh);
        }
    }
    else if (rackDry.delay() != total)
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        rackDry.setDelay (total);
    }

    latency.store (total);
    publishMissDry (s.channels, total, s.blockSize);
    return total;
}

void RackChain::publishMissDry (int channels, int latencySamples, int blockSize)
{
    delete retiredMissDry.exchange (nullptr);

    const auto needed = latencySamples + juce::jmax (1, blockSize);
    // Holding twice the latency saves later work: at latency 1000 and block size 512 the line is
    // recorded as holding 2512, so the latency can grow to 2000 before a new line is needed.
    if (publishedMissDryChannels >= channels && publishedMissDryCapacity >= needed)
        return;

    std::unique_ptr<DryDelay> line;
    try
    {
        line = std::make_unique<DryDelay>();
        line->prepare (channels, 2 * latencySamples, blockSize);
    }
    catch (const std::bad_alloc&)
    {
        // The line in use stays; the next call tries again.
        noteDryLineFailure ("the path of blocks that find the chain busy");
        return;
    }
    publishedMissDryChannels = channels;
    publishedMissDryCapacity = 2 * latencySamples + juce::jmax (1, blockSize);
    // Hands the line over. One still waiting here was not picked up, so it comes back from the
    // exchange and is deleted.
    delete pendingMissDry.exchange (line.release());
}

int RackChain::latencyForHost()
{
    // Recomputing calls plug-ins and may allocate, so other threads get the last published total
    // instead.
    if (onMessageThread())
        return updateLatency();
    return latency.load();
}

void RackChain::updateTailSeconds()
{
    jassert (onMessageThread());
    const SlotUse use (*this);
    const auto generation = publishedGeneration.load();
    double sum = 0.0;
    // Placeholders, bypassed slots and those not prepared for the present generation add nothing.
    // Tails of 20 s and 15 s together are published as 30.
    for (auto* slot : livePointers())
        if (slot->instance != nullptr && ! slot->bypassed.load() && slot->preparedGeneration.load() == generation)
            sum += clampedTail (*slot->instance);
    tailSeconds.store (juce::jmin (30.0, sum));
}

juce::String RackChain::followLayoutChange (juce::uint64 uid)
{
    jassert (onMessageThread());
    const SlotUse use (*this);
    Slot* slot = nullptr;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        slot = findLocked (uid);
    }
    if (slot == nullptr || slot->instance == nullptr)
        return {};
    // A slot that passes dry is tried again even with the same layout, since the change may have
    // cured the cause.
    if (slot->dryReason.isEmpty() && SlotChannels::of (*slot->instance) == slot->channels)
        return {};

    const auto s = currentSettings();
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // Taken out first, so no block runs the instance while it is being prepared.
        takeOutLocked (*slot);
    }

    SlotChannels counts;
    if (auto reason = prepareSlot (*slot, s, counts, "plugin threw while it was prepared for its new layout");
        reason.isNotEmpty())
        return reason;

    const StagedRenderBuffer staged (*this, s, counts.widest());
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // The slot is ready only once its counts and the render buffer fit it; the
        // audio path reads all three under this lock.
        if (putBackLocked (*slot, s.generation))
        {
            slot->channels = counts;
            resizeRenderBufferLocked (s);
        }
    }
    return {};
}

void RackChain::setPlayHead (juce::AudioPlayHead* head)
{
    // Off the message thread only the head is stored, and the instances are given theirs at their
    // next preparation. Swapping one host head for another changes nothing for instances that
    // already hold the chain's own head.
    hostPlayHead.exchange (head);
    if (! onMessageThread())
        return;
    const SlotUse use (*this);
    for (auto* slot : livePointers())
        if (slot->instance != nullptr)
            slot->instance->setPlayHead (head != nullptr ? &pieceHead : nullptr);
}

//==============================================================================
bool RackChain::deliverParameterChanges (juce::uint64 uid, juce::uint32 quietMs)
{
    // Runs one short silent block through a VST3 instance, so that waiting parameter changes reach
    // it while the host is idle. True means the block was processed; false means it was not run or
    // the plug-in threw.
    jassert (onMessageThread());
    if (! onMessageThread())
        return false;
    // The host is running audio: its next block hands the changes over.
    if (clock::elapsed (clock::millisecondCounter(), lastBlockStartMs.load()) < quietMs)
        return false;

    juce::AudioPluginInstance* instance = nullptr;
    int width = 1;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (auto* slot = findLocked (uid); slot != nullptr && slot->instance != nullptr && slot->isVst3())
        {
            instance = slot->instance.get();
            width = juce::jmax (1, (int) slot->channels.widest());
        }
    }
    if (instance == nullptr)
        return false;

    const SlotUse use (*this);
    DrySlot dry (*this, uid);
    // Only an instance prepared for the settings now in force, and not passing
    // dry, may be run: anything else is stale, released or unusable.
    const auto s = currentSettings();
    // A slot prepared for 6 while 7 is published is refused, as is one whose settings moved on
    // before they were read here.
    if (dry.generationBefore() == 0 || dry.generationBefore() != dry.publishedBefore()
        || s.generation != dry.generationBefore())
        return false;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (auto* slot = findLocked (uid); slot == nullptr || slot->passesDry.load())
            return false;
    }

    // At most 32 samples: a block size of 512 gives 32, 16 stays 16, and 0 becomes 1 so that the
    // buffer is not empty.
    const auto length = juce::jlimit (1, 32, s.blockSize);
    juce::AudioBuffer<float> block (width, length);
    block.clear();
    juce::MidiBuffer midi;
    if (pluginCall::thrownBy ([&] { instance->processBlock (block, midi); }))
    {
        log (instance->getName() + " threw while it was handed a parameter change");
        return false;
    }
    return true;
}
}
