/*
 * Gathers level sums per slot on the audio thread and turns them into decibel figures for the
 * message thread, without a lock between the two. For each piece, beginBlock fixes the generation,
 * input opens or continues a slot's accumulator, and output adds the other side to it. A restart
 * asked for by another thread touches no accumulator: it raises the generation, and the audio
 * thread clears a slot when its next input arrives. toVar reports a snapshot from copyOf if it
 * still fits the slot the chain lists.
 */
#include "rack/SlotMeters.h"

#include "rack/BlockScan.h"
#include "rack/RackChain.h"

#include <cmath>

namespace dorvel
{
namespace
{
    constexpr auto relaxed = std::memory_order_relaxed;

    // Mean power in dB with a floor of -120: a sum of 0.5 over 2 values is a mean of 0.25, about
    // -6 dB.
    double powerDb (double sumSquares, juce::uint64 values)
    {
        // Written as a negated comparison so that a NaN sum takes the floor too.
        if (values == 0 || ! (sumSquares > 0.0))
            return -120.0;
        return juce::jmax (-120.0, 10.0 * std::log10 (sumSquares / (double) values));
    }

    double peakDb (float peak)
    {
        if (! (peak > 0.0f))
            return -120.0;
        return juce::jmax (-120.0, 20.0 * std::log10 ((double) peak));
    }
}

void SlotMeters::raiseGeneration() noexcept
{
    // 0 marks an accumulator being restarted, so the generation never takes it.
    if (generation.fetch_add (1) + 1 == 0)
        generation.fetch_add (1);
}

void SlotMeters::prepare (double rate) noexcept
{
    sampleRate.store (rate > 0.0 ? rate : 48000.0);
    raiseGeneration();
}

void SlotMeters::reset() noexcept
{
    raiseGeneration();
}

void SlotMeters::setArmed (bool shouldBeArmed) noexcept
{
    if (shouldBeArmed && ! armed.load())
        raiseGeneration();
    armed.store (shouldBeArmed);
}

bool SlotMeters::beginBlock() noexcept
{
    if (! armed.load (relaxed))
        return false;
    // Taken once for the whole piece, so a reset arriving midway cannot split it: the remaining
    // slots still write under the old number, which copyOf rejects, and the next armed piece
    // restarts them.
    blockGeneration = generation.load (relaxed);
    return true;
}

SlotMeters::Reading SlotMeters::read (const juce::AudioBuffer<float>& block) noexcept
{
    Reading r;
    r.samples = block.getNumSamples();
    r.values = block.getNumChannels() * block.getNumSamples();
    if (block.getNumChannels() == 0 || block.getNumSamples() == 0)
        return r;
    blockscan::squaresAndPeak (block, r.sumSquares, r.peak);
    r.finite = std::isfinite (r.sumSquares);
    return r;
}

SlotMeters::Reading SlotMeters::silence (int channels, int samples) noexcept
{
    Reading r;
    r.samples = samples;
    r.values = channels * samples;
    return r;
}

// Every change of an accumulator's fields is bracketed by its write count:
// odd while the fields change, raised again (release) once they are complete.
void SlotMeters::beginWrite (Accumulator& a) noexcept
{
    // A plain load and store suffice because one thread writes. The fence keeps the field changes
    // from becoming visible ahead of the odd count.
    a.writes.store (a.writes.load (relaxed) + 1, relaxed);
    std::atomic_thread_fence (std::memory_order_release);
}

void SlotMeters::endWrite (Accumulator& a) noexcept
{
    a.writes.store (a.writes.load (relaxed) + 1, std::memory_order_release);
}

void SlotMeters::restart (Accumulator& a, juce::uint64 uid, bool bypassed) noexcept
{
    beginWrite (a);
    a.generation.store (0, relaxed);
    a.sumSquaresIn.store (0.0, relaxed);
    a.sumSquaresOut.store (0.0, relaxed);
    a.peakIn.store (0.0f, relaxed);
    a.peakOut.store (0.0f, relaxed);
    a.samplesIn.store (0, relaxed);
    a.valuesIn.store (0, relaxed);
    a.blocksOut.store (0, relaxed);
    a.uid.store (uid, relaxed);
    a.bypassed.store (bypassed, relaxed);
    a.generation.store (blockGeneration, relaxed);
    endWrite (a);
}

void SlotMeters::input (int index, juce::uint64 uid, bool bypassed, const Reading& r) noexcept
{
    if (! juce::isPositiveAndBelow (index, numSlots))
        return;
    const auto bit = 1u << index;
    skipOutput &= ~bit;

    auto& a = accumulators[(size_t) index];
    // A window covers one instance in one bypass state. A change of either, or a new generation,
    // starts it over, so the levels of two instances are not averaged together.
    if (a.generation.load (relaxed) != blockGeneration || a.uid.load (relaxed) != uid
        || a.bypassed.load (relaxed) != bypassed || ! r.finite)
        restart (a, uid, bypassed);

    if (! r.finite)
    {
        // Without its input, this block's output would have nothing to compare with, so output is
        // told to pass over it.
        skipOutput |= bit;
        return;
    }
    beginWrite (a);
    a.sumSquaresIn.store (a.sumSquaresIn.load (relaxed) + r.sumSquares, relaxed);
    a.peakIn.store (juce::jmax (a.peakIn.load (relaxed), r.peak), relaxed);
    a.samplesIn.store (a.samplesIn.load (relaxed) + (juce::uint64) r.samples, relaxed);
    a.valuesIn.store (a.valuesIn.load (relaxed) + (juce::uint64) r.values, relaxed);
    endWrite (a);
}

// Relies on input having run for this slot in the same piece, since generation and uid are not
// checked here.
void SlotMeters::output (int index, const Reading& r) noexcept
{
    if (! juce::isPositiveAndBelow (index, numSlots) || (skipOutput & (1u << index)) != 0)
        return;
    auto& a = accumulators[(size_t) index];
    if (! r.finite)
    {
        // Drops the whole window, including the input just added, so both sides go on covering the
        // same blocks.
        restart (a, a.uid.load (relaxed), a.bypassed.load (relaxed));
        return;
    }
    beginWrite (a);
    a.sumSquaresOut.store (a.sumSquaresOut.load (relaxed) + r.sumSquares, relaxed);
    a.peakOut.store (juce::jmax (a.peakOut.load (relaxed), r.peak), relaxed);
    a.blocksOut.store (a.blocksOut.load (relaxed) + 1, relaxed);
    endWrite (a);
}

std::optional<SlotMeters::Copy> SlotMeters::copyOf (int index) const noexcept
{
    if (! juce::isPositiveAndBelow (index, numSlots))
        return {};
    const auto& a = accumulators[(size_t) index];
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const auto writes = a.writes.load (std::memory_order_acquire);
        const auto g = a.generation.load (relaxed);
        if (g == 0 || (writes & 1u) != 0)
            continue;
        if (g != generation.load())
            return {};
        Copy copy;
        copy.blocksOut = a.blocksOut.load (relaxed);
        copy.valuesIn = a.valuesIn.load (relaxed);
        copy.samplesIn = a.samplesIn.load (relaxed);
        copy.uid = a.uid.load (relaxed);
        copy.bypassed = a.bypassed.load (relaxed);
        copy.sumSquaresIn = a.sumSquaresIn.load (relaxed);
        copy.sumSquaresOut = a.sumSquaresOut.load (relaxed);
        copy.peakIn = a.peakIn.load (relaxed);
        copy.peakOut = a.peakOut.load (relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        // The fence keeps the field reads ahead of this one. A count of 6 both times accepts the
        // copy; 6 and then 7 or 8 means a write overlapped, and the loop tries again.
        if (a.writes.load (relaxed) == writes)
            return copy;
    }
    return {};
}

juce::var SlotMeters::toVar (const RackChain& chain) const
{
    juce::Array<juce::var> list;
    const auto rateNow = rate();
    for (const auto& info : chain.slots())
    {
        auto* object = new juce::DynamicObject();
        list.add (juce::var (object));
        object->setProperty ("slot", info.index);
        object->setProperty ("name", info.description.name);
        object->setProperty ("bypassed", info.bypassed);
        auto* instance = chain.instanceAt (info.index);
        object->setProperty ("latency_samples", instance != nullptr ? juce::jmax (0, instance->getLatencySamples()) : 0);

        std::optional<Copy> data;
        if (isArmed())
            data = copyOf (info.index);
        // The chain may have changed since the audio thread last ran, so uid and bypass state must
        // match. Zero blocksOut means no output has been counted in this window yet.
        if (data && (data->uid != info.uid || data->bypassed != info.bypassed || data->samplesIn == 0
                     || data->blocksOut == 0))
            data.reset();

        if (! data)
        {
            object->setProperty ("window_s", 0.0);
            for (auto* key : { "rms_in_db", "rms_out_db", "rms_change_db", "peak_in_db", "peak_out_db",
                               "peak_change_db", "crest_in_db", "crest_out_db" })
                object->setProperty (key, juce::var());
            continue;
        }

        const auto rmsIn = powerDb (data->sumSquaresIn, data->valuesIn);
        // Also divided by the input's value count, as no output count is kept.
        const auto rmsOut = powerDb (data->sumSquaresOut, data->valuesIn);
        const auto peakIn = peakDb (data->peakIn);
        const auto peakOut = peakDb (data->peakOut);
        const auto change = [&] (double in, double out) -> juce::var
        {
            if (info.bypassed)
                return 0.0;
            // From the floor no real gain can be told, so the change stays void; otherwise -20 in
            // and -14 out give 6.
            if (in <= -120.0)
                return {};
            return out - in;
        };
        const auto crest = [] (double peak, double rms)
        {
            // Peak over RMS: -6 and -9 give 3 dB. Silence or a negative difference gives 0.
            return peak > -120.0 && peak - rms > 0.0 ? peak - rms : 0.0;
        };

        // Samples per channel, so 96000 at 48000 Hz is 2 seconds whatever the channel count.
        object->setProperty ("window_s", (double) data->samplesIn / rateNow);
        object->setProperty ("rms_in_db", rmsIn);
        object->setProperty ("rms_out_db", rmsOut);
        object->setProperty ("rms_change_db", change (rmsIn, rmsOut));
        object->setProperty ("peak_in_db", peakIn);
        object->setProperty ("peak_out_db", peakOut);
        object->setProperty ("peak_change_db", change (peakIn, peakOut));
        object->setProperty ("crest_in_db", crest (peakIn, rmsIn));
        object->setProperty ("crest_out_db", crest (peakOut, rmsOut));
    }
    return list;
}
}
