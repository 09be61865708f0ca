#include "rack/RackChain.h"

#include "rack/BlockScan.h"
#include "rack/Clock.h"
#include "rack/RackChainInternal.h"

#include <cmath>
#if defined(__GLIBCXX__)
 #include <cxxabi.h>
#endif

// The real-time side of the chain. Nothing here allocates, logs or waits on a
// lock in real-time operation: the slots lock is only tried, and every buffer
// is sized beforehand on the message thread.
namespace dorvel
{
namespace
{
    constexpr auto relaxed = std::memory_order_relaxed;

    // Views of a block or the render buffer keep their channel-pointer array
    // inside the buffer object only below this many channels.
    constexpr int viewChannelLimit = 32;

    // What one MIDI event takes in the piece buffer beyond its data.
    constexpr int midiEventOverhead = 6;

    using rackchain::pieceMidiBytes;

    // Releases the slots lock on every way out of a locked piece.
    struct HeldSlotsLock
    {
        const juce::SpinLock& lock;
        ~HeldSlotsLock() { lock.exit(); }
    };

    // Puts the piece offset back to 0 on every way out of a split block.
    struct PieceOffsetReset
    {
        std::atomic<int>& offset;
        ~PieceOffsetReset() { offset.store (0, relaxed); }
    };
}

//==============================================================================
bool RackChain::isLayoutSupported (int inputs, int outputs) noexcept
{
    return (inputs == 1 || inputs == 2) && (outputs == 1 || outputs == 2) && outputs >= inputs;
}

bool RackChain::prepareInput (juce::AudioBuffer<float>& block, int inputChannels) noexcept
{
    float peak = 0.0f;
    return prepareInput (block, inputChannels, peak);
}

bool RackChain::prepareInput (juce::AudioBuffer<float>& block, int inputChannels, float& peak) noexcept
{
    const auto n = block.getNumSamples();
    if (inputChannels == 1 && block.getNumChannels() >= 2 && n > 0 && ! block.hasBeenCleared())
        for (int ch = 1; ch < block.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, block, 0, 0, n);
    // The clean-up and the peak in one pass; a second only when there was something to clean.
    const auto scan = blockscan::scanPeak (block);
    peak = blockscan::cleanPeak (block, scan);
    return scan.nonFinite;
}

//==============================================================================
template <typename RunPiece>
void RackChain::forEachPiece (juce::AudioBuffer<float>& block, RunPiece&& runPiece)
{
    const auto n = block.getNumSamples();
    const auto c = block.getNumChannels();
    const auto pieceSize = maxPieceSize.load (relaxed);

    // A block of 32 channels or more is never split: a view of it would need
    // an allocated channel array. Slots it does not fit pass it dry.
    if (pieceSize < 1 || n <= pieceSize || c >= viewChannelLimit)
    {
        runPiece (block, 0, false);
        return;
    }

    const PieceOffsetReset offsetReset { pieceHead.pieceOffset };
    auto* const* channels = block.getArrayOfWritePointers();
    for (int start = 0; start < n; start += pieceSize)
    {
        juce::AudioBuffer<float> piece (channels, c, start, juce::jmin (pieceSize, n - start));
        pieceHead.pieceOffset.store (start, relaxed);
        runPiece (piece, start, true);
    }
}

void RackChain::process (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi, TapListener* taps)
{
    lastBlockStartMs.store (clock::millisecondCounter(), relaxed);
    const auto cleanPeak = std::exchange (cleanInputPeak, -1.0f);
    outputPeak = -1.0f;
    float peak = 0.0f;
    forEachPiece (block, [&] (juce::AudioBuffer<float>& piece, int start, bool split)
    {
        float piecePeak;
        if (! split)
        {
            piecePeak = processPiece (piece, midi, taps, cleanPeak);
        }
        else
        {
            fillPieceMidi (midi, start, piece.getNumSamples());
            piecePeak = processPiece (piece, pieceMidi, taps, -1.0f);
        }
        // Known for the block only when known for every piece.
        peak = peak < 0.0f || piecePeak < 0.0f ? -1.0f : juce::jmax (peak, piecePeak);
    });
    outputPeak = peak;
}

void RackChain::processBypassed (juce::AudioBuffer<float>& block) noexcept
{
    cleanInputPeak = outputPeak = -1.0f;
    forEachPiece (block, [this] (juce::AudioBuffer<float>& piece, int, bool) { processBypassedPiece (piece); });
}

void RackChain::fillPieceMidi (const juce::MidiBuffer& hostMidi, int start, int length) noexcept
{
    pieceMidi.clear();
    int used = 0;
    const auto end = start + length;
    for (auto it = hostMidi.findNextSamplePosition (start); it != hostMidi.cend(); ++it)
    {
        const auto event = *it;
        if (event.samplePosition >= end)
            break;
        // Only what the reserved bytes hold: the piece buffer never grows here.
        used += event.numBytes + midiEventOverhead;
        if (used > pieceMidiBytes)
            break;
        pieceMidi.addEvent (event.data, event.numBytes, event.samplePosition - start);
    }
}

//==============================================================================
bool RackChain::lockForBlock() noexcept
{
    if (slotsLock.tryEnter())
        return true;
    if (! rendersOffline.load (relaxed))
        return false;
    return retakeLock();
}

bool RackChain::retakeLock() noexcept
{
    // Offline only: every 1 ms until the limit, on a clock of its own.
    const auto start = clock::millisecondCounter();
    const auto limit = (juce::uint32) juce::jmax (0, offlineWaitLimitMs.load (relaxed));
    for (;;)
    {
        if (clock::elapsed (clock::millisecondCounter(), start) >= limit)
            return false;
        juce::Thread::sleep (1);
        if (slotsLock.tryEnter())
            return true;
    }
}

bool RackChain::yieldSlotsLock() noexcept
{
    // Offline only: the lock is let go for 1 ms, so the message thread can do
    // its part, and then taken again as a block takes it.
    slotsLock.exit();
    juce::Thread::sleep (1);
    return lockForBlock();
}

int RackChain::owesPreparation (juce::uint64 generation) const noexcept
{
    int owing = 0;
    for (auto& slot : slotList)
        if (slot->instance != nullptr && ! slot->bypassed.load (relaxed) && ! slot->passesDry.load (relaxed)
            && slot->preparedGeneration.load() != generation)
            ++owing;
    return owing;
}

bool RackChain::waitForPreparation() noexcept
{
    const auto start = clock::millisecondCounter();
    for (;;)
    {
        const auto g = publishedGeneration.load();
        const auto owing = owesPreparation (g);
        if (owing == 0)
            return true;
        if (g == givenUpGeneration.load() || onMessageThread())
            return true;
        if (clock::elapsed (clock::millisecondCounter(), start) >= (juce::uint32) juce::jmax (0, offlineWaitLimitMs.load()))
        {
            // The slots that still owe it pass dry for the rest of this generation;
            // the message thread logs it and the diagnostics show it.
            givenUpGeneration.store (g);
            renderDrySlotCount.store (owing);
            renderGiveUpCount.fetch_add (1);
            return true;
        }

        if (! yieldSlotsLock())
            return false;
    }
}

bool RackChain::waitForRecovery() noexcept
{
    const auto start = clock::millisecondCounter();
    for (;;)
    {
        bool flagged = false;
        for (auto& slot : slotList)
            if (slot->instance != nullptr && slot->invalidAudio.load() && ! slot->bypassed.load())
                flagged = true;
        if (! flagged)
            return true;

        const auto events = (juce::int64) invalidAudioEventCount.load();
        if (handledInvalid == events || onMessageThread())
            return true;
        if (clock::elapsed (clock::millisecondCounter(), start) >= (juce::uint32) juce::jmax (0, offlineWaitLimitMs.load()))
        {
            // No further wait until a new invalid-audio event.
            handledInvalid = events;
            return true;
        }

        if (! yieldSlotsLock())
            return false;
    }
}

//==============================================================================
// What one locked piece carries from slot to slot.
struct RackChain::PieceRun
{
    juce::AudioBuffer<float>& block;
    juce::MidiBuffer& midi;
    TapListener* const taps;
    const int n, c;
    const juce::uint64 generation;
    const bool armed;
    // What the meters read of the block last, while they are armed.
    SlotMeters::Reading reading;
    // The block's peak while a pass over it measured it on the way (the meters,
    // an output test), negative once a stage changed it unmeasured: the level
    // guard then needs no pass of its own.
    float knownPeak;
    bool notedUnprepared = false;
};

float RackChain::processPiece (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi, TapListener* taps,
                               float cleanPeak)
{
    const auto locked = lockPiece();

    // Cleaning the input and taking its peak share one pass, and none at all
    // when the caller already cleaned and measured this very block.
    const auto inputPeak = cleanPeak >= 0.0f ? cleanPeak : blockscan::cleanPeak (block, blockscan::scanPeak (block));
    const auto missUsable = writeMissDry (block);
    if (! locked)
        return processMissedPiece (block, inputPeak, missUsable);

    const HeldSlotsLock held { slotsLock };
    const auto generation = publishedGeneration.load();
    restartAskedDryPaths();

    const auto dryWritten = rackDry.canHold (block.getNumSamples());
    if (dryWritten)
        rackDry.write (block);
    if (taps != nullptr)
        taps->input (block);

    const auto armed = meters.beginBlock();
    PieceRun run { block, midi, taps, block.getNumSamples(), block.getNumChannels(), generation, armed,
                   armed ? SlotMeters::read (block) : SlotMeters::Reading {}, inputPeak };
    {
        struct SlotsOfPiece
        {
            PieceHead& head;
            explicit SlotsOfPiece (PieceHead& h) : head (h) { head.beginPiece(); }
            ~SlotsOfPiece() { head.endPiece(); }
        } const slotsOfPiece { pieceHead };
        for (int i = 0; i < (int) slotList.size(); ++i)
            runSlot (run, i, *slotList[(size_t) i]);
    }
    return endLockedPiece (run, inputPeak, dryWritten);
}

bool RackChain::lockPiece() noexcept
{
    auto locked = lockForBlock();
    if (locked && rendersOffline.load())
    {
        locked = waitForPreparation();
        // A recovery takes its slot out of the audio path while it resets it and
        // clears the slot's flag there: once the recovery is over, wait for the
        // slot to be back as for any preparation, so it never passes dry.
        if (locked && recoveryRan.load())
            locked = waitForRecovery() && waitForPreparation();
    }
    return locked;
}

float RackChain::processMissedPiece (juce::AudioBuffer<float>& block, float inputPeak, bool missUsable) noexcept
{
    // The chain is busy: the input of the chain's latency ago keeps the timing.
    missedBlockCount.fetch_add (1, relaxed);
    if (missUsable)
        missDry->read (block);
    if (missFollowsBypass (block))
        return -1.0f;
    const auto gained = applyOutputGain (block);
    return finishPiece (block, inputPeak, missUsable || gained ? -1.0f : inputPeak);
}

void RackChain::restartAskedDryPaths() noexcept
{
    if (restartAllDryPaths.exchange (false))
        restartDryPaths (true);
    else if (clearSlotDryPaths)
        restartDryPaths (false);
}

void RackChain::runSlot (PieceRun& run, int index, Slot& slot)
{
    const auto bypassed = slot.bypassed.load (relaxed);
    if (run.armed)
        meters.input (index, slot.uid, bypassed, run.reading);

    auto& line = slot.dryDelay;
    auto* const dry = line.delay() > 0 && line.canHold (run.n) ? &line : nullptr;
    if (dry != nullptr)
        dry->write (run.block);

    // A bypassed slot has no tap point.
    if (bypassed)
    {
        passSlotDry (run, index, dry, false);
        return;
    }

    auto* instance = slot.instance.get();
    const auto invalid = slot.invalidAudio.load (relaxed);
    if (instance == nullptr || invalid || slot.preparedGeneration.load() != run.generation)
    {
        if (instance != nullptr && ! invalid)
            run.notedUnprepared = true;
        passSlotDry (run, index, dry, true);
        return;
    }

    const auto& counts = slot.channels;
    const auto width = (int) counts.widest();
    bool intact;
    if (width == run.c && counts.mainIn == run.c && counts.mainOut == run.c)
    {
        intact = runInstance (slot, run.block, run.midi);
    }
    else if (width > renderBuffer.getNumChannels() || run.n > renderBuffer.getNumSamples()
             || width >= viewChannelLimit)
    {
        unrenderableSlotBits.fetch_or (1u << index);
        passSlotDry (run, index, dry, true);
        return;
    }
    else
    {
        intact = renderThroughBuffer (slot, run.block, run.midi);
    }

    if (intact)
        intact = testSlotOutput (run, slot);
    if (! intact)
    {
        run.knownPeak = 0.0f; // silenced
        if (run.armed)
            run.reading = SlotMeters::silence (run.c, run.n);
    }

    if (run.taps != nullptr)
        run.taps->afterSlot (index, run.block);
    if (run.armed)
        meters.output (index, run.reading);
}

void RackChain::passSlotDry (PieceRun& run, int index, DryDelay* dry, bool tapped) noexcept
{
    // The slot's input comes out of its dry path, delayed by its latency.
    if (dry != nullptr)
    {
        dry->read (run.block);
        run.knownPeak = -1.0f;
    }
    if (tapped && run.taps != nullptr)
        run.taps->afterSlot (index, run.block);
    if (run.armed)
    {
        if (dry != nullptr)
        {
            run.reading = SlotMeters::read (run.block);
            run.knownPeak = run.reading.finite ? run.reading.peak : -1.0f;
        }
        meters.output (index, run.reading);
    }
}

bool RackChain::testSlotOutput (PieceRun& run, Slot& slot) noexcept
{
    // A slot that put out an infinity or a NaN silences the piece from here on
    // and is flagged for the recovery. The pass also measures the output for
    // the meters or the level guard.
    bool nonFinite;
    if (run.armed)
    {
        run.reading = SlotMeters::read (run.block);
        nonFinite = ! run.reading.finite;
        run.knownPeak = run.reading.peak;
    }
    else
    {
        const auto scan = blockscan::scanPeak (run.block);
        nonFinite = scan.nonFinite;
        run.knownPeak = scan.peak;
    }
    if (nonFinite)
        flagInvalid (slot, run.block);
    return ! nonFinite;
}

float RackChain::endLockedPiece (PieceRun& run, float inputPeak, bool dryWritten)
{
    if (run.notedUnprepared)
        unpreparedBlockCount.fetch_add (1, relaxed);
    const auto rate = rampSampleRate.load (relaxed);
    if (rate > 0.0)
        secondsRendered.store (secondsRendered.load (relaxed) + run.n / rate, relaxed);

    if (applyOutputGain (run.block))
        run.knownPeak = -1.0f;
    const auto knownPeak = finishPiece (run.block, inputPeak, run.knownPeak);
    return applyRackBypass (run.block, dryWritten) ? -1.0f : knownPeak;
}

float RackChain::finishPiece (juce::AudioBuffer<float>& block, float inputPeak, float knownPeak) noexcept
{
    const auto changed = outputGuard.process (block, inputPeak, latency.load (relaxed), knownPeak);
    return changed ? -1.0f : knownPeak;
}

void RackChain::flagInvalid (Slot& slot, juce::AudioBuffer<float>& block) noexcept
{
    block.clear();
    slot.invalidAudio.exchange (true);
    invalidAudioEventCount.fetch_add (1);
}

bool RackChain::runInstance (Slot& slot, juce::AudioBuffer<float>& block, juce::MidiBuffer& midi)
{
    try
    {
        slot.instance->processBlock (block, midi);
        return true;
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&)
    {
        throw; // a cancelled thread must unwind
    }
#endif
    catch (...)
    {
        if (pluginExceptionsThrough.load (relaxed))
            throw;
        // Contained like invalid audio: the recovery resets the instance.
        slot.processThrew.store (true);
        flagInvalid (slot, block);
        return false;
    }
}

bool RackChain::renderThroughBuffer (Slot& slot, juce::AudioBuffer<float>& block, juce::MidiBuffer& midi)
{
    const auto n = block.getNumSamples();
    const auto c = block.getNumChannels();
    const auto& counts = slot.channels;
    const auto width = (int) counts.widest();
    const auto mainIn = (int) counts.mainIn;
    const auto mainOut = (int) counts.mainOut;

    juce::AudioBuffer<float> view (renderBuffer.getArrayOfWritePointers(), width, 0, n);

    // The main inputs: the block's channels, a mono chain spread over every
    // main input; every other input bus (side chains) hears silence. A plug-in
    // with one main input in a wider chain hears the mid, the mean of every
    // channel, so that no channel's music is lost.
    const auto inputs = juce::jmin (width, mainIn);
    const auto shared = juce::jmin (inputs, c);
    for (int ch = 0; ch < shared; ++ch)
        view.copyFrom (ch, 0, block, ch, 0, n); // a block marked clear clears them
    if (inputs == 1 && c >= 2 && ! block.hasBeenCleared())
    {
        for (int ch = 1; ch < c; ++ch)
            view.addFrom (0, 0, block, ch, 0, n);
        view.applyGain (0, 0, n, 1.0f / (float) c);
    }
    for (int ch = c; ch < inputs; ++ch)
    {
        if (shared == 0)
            view.clear (ch, 0, n);
        else
            view.copyFrom (ch, 0, view, shared - 1, 0, n);
    }
    for (int ch = mainIn; ch < width; ++ch)
        view.clear (ch, 0, n);

    if (! runInstance (slot, view, midi))
    {
        block.clear();
        return false;
    }

    // The main outputs back; a mono plug-in in a wider chain feeds every channel.
    const auto back = juce::jmin (mainOut, c);
    for (int ch = 0; ch < back; ++ch)
        block.copyFrom (ch, 0, view, ch, 0, n);
    if (c >= 2 && mainOut == 1)
        for (int ch = 1; ch < c; ++ch)
            block.copyFrom (ch, 0, view, 0, 0, n);
    return true;
}

void RackChain::processBypassedPiece (juce::AudioBuffer<float>& block) noexcept
{
    const auto locked = lockForBlock();
    const auto missUsable = writeMissDry (block);
    if (! locked)
    {
        missedBlockCount.fetch_add (1, relaxed);
        if (missUsable)
            missDry->read (block);
        return;
    }

    const HeldSlotsLock held { slotsLock };
    if (restartAllDryPaths.exchange (false))
        restartDryPaths (true);
    // The slot dry paths are not fed while the host bypasses: they start from
    // silence at the next normal piece.
    clearSlotDryPaths = true;

    if (rackDry.canHold (block.getNumSamples()))
    {
        rackDry.write (block);
        rackDry.read (block);
    }
}

//==============================================================================
bool RackChain::writeMissDry (const juce::AudioBuffer<float>& block) noexcept
{
    // Take a line the message thread handed over, parking the old one for it
    // to free, but only once it freed the one parked before.
    if (retiredMissDry.load() == nullptr)
    {
        if (auto* fresh = pendingMissDry.exchange (nullptr))
        {
            retiredMissDry.store (missDry.release());
            missDry.reset (fresh);
        }
    }

    auto* line = missDry.get();
    const auto delay = juce::jmax (0, latency.load (relaxed));
    if (line == nullptr || ! line->fits (block.getNumChannels(), delay, block.getNumSamples()))
        return false;

    line->setDelay (delay);
    line->write (block);
    return true;
}

void RackChain::restartDryPaths (bool all) noexcept
{
    if (all)
    {
        rackDry.clear();
        if (missDry != nullptr)
            missDry->clear();
    }
    for (auto& slot : slotList)
        if (slot->dryDelay.getMask() > 0)
            slot->dryDelay.clear();
    clearSlotDryPaths = false;
}

//==============================================================================
std::pair<float, float> RackChain::targetGains (int channels) const noexcept
{
    return gainsFor (gainDb.load (relaxed), panPosition.load (relaxed), channels);
}

std::pair<float, float> RackChain::currentGains (int channels) noexcept
{
    const auto db = gainDb.load (relaxed);
    const auto pan = panPosition.load (relaxed);
    // (A value that is not a number never equals the one kept, and is worked out each time.)
    if (db != outputLaw.db || pan != outputLaw.pan || channels != outputLaw.channels)
        outputLaw = { db, pan, channels, gainsFor (db, pan, channels) };
    return outputLaw.gains;
}

std::pair<float, float> RackChain::gainsFor (float db, float pan, int channels) noexcept
{
    const auto g = juce::Decibels::decibelsToGain (db, -100.0f);
    if (channels <= 1)
        return { g, g };

    // Constant power: +3 dB on the side panned to, silence on the other, unity
    // in the middle. The law is evaluated in double and rounded once, so that
    // the middle is exactly unity (a float cosine would leave 0.99999994) and
    // the far side exactly silent.
    const auto theta = (1.0 + (double) pan) * 0.25 * juce::MathConstants<double>::pi;
    auto law = [] (double v) { return v < 1.0e-9 ? 0.0f : (float) (v * juce::MathConstants<double>::sqrt2); };
    return { g * law (std::cos (theta)), g * law (std::sin (theta)) };
}

bool RackChain::applyOutputGain (juce::AudioBuffer<float>& block) noexcept
{
    const auto c = block.getNumChannels();
    const auto n = block.getNumSamples();
    if (c == 0)
        return false;

    const auto [left, right] = currentGains (c);
    if (restartGainRamps.exchange (false))
    {
        const auto ramp = (int) std::floor (0.02 * rampSampleRate.load (relaxed));
        gainLeft.rampLength = gainRight.rampLength = ramp;
        gainLeft.jumpTo (left);
        gainRight.jumpTo (right);
    }
    else
    {
        gainLeft.retarget (left);
        gainRight.retarget (right);
    }

    // At unity and at rest the stage makes no pass.
    auto apply = [&] (int ch, LinearSmoother<double>& gain)
    {
        if (gain.isRamping())
            gain.multiplyInto (block.getWritePointer (ch), n);
        else if (! block.hasBeenCleared() && gain.target != 1.0)
            juce::FloatVectorOperations::multiply (block.getWritePointer (ch), (float) gain.target, n);
        else
            return false;
        return true;
    };
    const auto changedLeft = apply (0, gainLeft);
    const auto changedRight = c >= 2 && apply (1, gainRight);
    return changedLeft || changedRight;
}

bool RackChain::missFollowsBypass (juce::AudioBuffer<float>& block) noexcept
{
    // The mix stays where the last locked piece left it. At its dry end the dry
    // signal passes as it is; within a crossfade, the share of the dry signal
    // passes without the output gain.
    const auto m = bypassMix.current;
    if (! (m > 0.0f))
        return false;
    if (m < 1.0f && ! block.hasBeenCleared())
    {
        const auto c = block.getNumChannels();
        const auto [left, right] = currentGains (c);
        const auto blend = [m] (float g) { return (float) (g + (1.0f - g) * m); };
        block.applyGain (0, 0, block.getNumSamples(), blend (left));
        if (c >= 2)
            block.applyGain (1, 0, block.getNumSamples(), blend (right));
    }
    return true;
}

bool RackChain::applyRackBypass (juce::AudioBuffer<float>& block, bool dryWritten) noexcept
{
    const auto c = block.getNumChannels();
    const auto n = block.getNumSamples();
    const auto target = rackBypass.load (relaxed) && ! rendersOffline.load (relaxed) ? 1.0f : 0.0f;

    if (restartBypassMix.exchange (false))
    {
        bypassMix.rampLength = (int) std::floor (0.02 * rampSampleRate.load (relaxed));
        bypassMix.jumpTo (target);
    }
    else
    {
        bypassMix.retarget (target);
    }

    if (! bypassMix.isRamping())
    {
        if (! dryWritten || target != 1.0f)
            return false;
        rackDry.read (block);
        return true;
    }

    if (! dryWritten)
    {
        bypassMix.advanceBy (n);
        return false;
    }

    // Crossfade to the input of the chain's latency ago; every channel runs
    // the same copy of the mix, which ends where they did.
    const auto& line = rackDry.storage();
    const auto mask = rackDry.getMask();
    const auto from = rackDry.lastBlockStart() - rackDry.delay();
    const auto channels = juce::jmin (c, rackDry.channelsWrittenLast());
    auto advanced = bypassMix;
    if (channels == 0)
    {
        for (int i = 0; i < n; ++i)
            advanced.advance();
    }
    for (int ch = 0; ch < channels; ++ch)
    {
        auto mix = bypassMix;
        auto* out = block.getWritePointer (ch);
        const auto* dry = line.getReadPointer (ch);
        for (int i = 0; i < n; ++i)
        {
            mix.advance();
            const auto wet = out[i];
            out[i] = wet + (dry[(from + i) & mask] - wet) * mix.current;
        }
        advanced = mix;
    }
    bypassMix = advanced;
    return channels > 0;
}
}
