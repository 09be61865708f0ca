/*
 * Decides once per block which gain the chain's output needs, then applies it to every channel
 * alike. `process` takes over pending requests, records the input peak, measures the output, picks
 * a target and multiplies last, so it judges the level before the trim. `setTarget` restarts the
 * smoother from its present value, and `publishTarget` mirrors the target into the atomics that
 * `state` and `toVar` read. Requesters store their data first and raise a flag last; `process`
 * lowers the flag with an exchange.
 */
#include "rack/LevelGuard.h"

#include "rack/BlockScan.h"
#include "rack/Clock.h"

#include <cmath>

namespace dorvel
{
LevelGuard::LevelGuard() : history ((size_t) historySize) {}

void LevelGuard::prepare (double newRate) noexcept
{
    // The comparison is false for NaN too, so that also falls back to 44100.
    sampleRate.store (newRate > 0.0 ? newRate : 44100.0);
    needsPrepare.store (true);
}

void LevelGuard::requestRelease (bool atOnce, juce::int64 nowMs) noexcept
{
    if (atOnce)
        releaseAtOnce.store (true);
    releaseRequestedMs.store (nowMs);
    releaseRequested.store (true);
}

void LevelGuard::publishTarget (float target) noexcept
{
    targetGain = target;
    // The trim is published as positive decibels of reduction, capped at 100: a target of 0.2228
    // gives about 13.04.
    if (target >= 1.0f)
        trimDb.store (0.0f);
    else if (target > 0.0f)
        trimDb.store (-juce::jmax (20.0f * std::log10 (target), -100.0f));
    else
        trimDb.store (100.0f);
    active.store (target < 1.0f);
}

void LevelGuard::setTarget (float target, double seconds) noexcept
{
    gain.rampLength = (int) std::floor (seconds * rate);
    // Stopping first makes the present value the smoother's target, so `retarget` compares with
    // where the gain really is and ramps from there.
    gain.stop();
    gain.retarget (target);
    publishTarget (target);
}

float LevelGuard::inputPeakOver (float peak, int samples, juce::int64 window) noexcept
{
    history[(size_t) historyPos] = { peak, samples };
    const auto newest = historyPos;
    historyPos = (historyPos + 1) % historySize;
    // The count saturates at `historySize`; from then on each new entry overwrites the oldest.
    const auto older = juce::jmin (historyCount, historySize - 1);
    historyCount = older + 1;

    float aligned = 0.0f;
    if (window <= 0)
        return aligned;

    juce::int64 covered = 0;
    // Walks back from the newest entry. With blocks of 512 and a window of 1512 it takes three
    // entries (1536 samples).
    for (int seen = 0, index = newest; seen < older + 1; ++seen)
    {
        const auto& entry = history[(size_t) index];
        aligned = juce::jmax (aligned, entry.peak);
        covered += entry.samples;
        if (covered >= window)
            break;
        index = index == 0 ? historySize - 1 : index - 1;
    }
    return aligned;
}

bool LevelGuard::process (juce::AudioBuffer<float>& block, float inputPeak, int latency, float knownPeak) noexcept
{
    const auto n = block.getNumSamples();
    const auto c = block.getNumChannels();
    // Leaves before the flags are exchanged, so a pending request waits for a block with samples.
    if (n == 0 || c == 0)
        return false;

    if (needsPrepare.exchange (false))
    {
        rate = sampleRate.load();
        gain.rampLength = (int) std::floor (rate * 0.005);
        gain.jumpTo (targetGain);
        historyCount = 0;
    }

    if (releaseRequested.exchange (false))
    {
        const auto atOnce = releaseAtOnce.exchange (false);
        if (targetGain < 1.0f)
            setTarget (1.0f, atOnce ? 0.0 : 0.5);
        // At 48000 Hz and a latency of 1024 the grace is 1024 + 2400 = 3424 samples; the latency
        // part is capped at a quarter second.
        graceSamples = juce::jmin ((juce::int64) (0.25 * rate), (juce::int64) juce::jmax (0, latency))
                       + (juce::int64) (0.05 * rate);
    }

    const auto grace = graceSamples;
    if (grace > 0)
        graceSamples = grace - n;

    const auto aligned = inputPeakOver (inputPeak, n, (juce::int64) juce::jmax (0, latency) + n);

    // The non-finite test and the output peak share one pass, or none.
    const auto clear = block.hasBeenCleared();
    blockscan::PeakScan scan;
    if (knownPeak >= 0.0f)
        scan.peak = clear ? 0.0f : knownPeak;
    else
        scan = blockscan::scanPeak (block);

    if (scan.nonFinite)
    {
        block.clear();
        nonFiniteBlocks.fetch_add (1);
        quietSamples = 0;
        // The ramp keeps its timing through a silenced block.
        gain.advanceBy (n);
        return true;
    }

    const auto p = scan.peak;
    if (! clear && p > engageAbove && p > aligned)
    {
        if (grace < 1)
        {
            const auto t = trimmedPeak / p;
            // A running trim only gets deeper here. A peak of 4.0 asks for about 0.2228; a later
            // 3.0 asks for 0.2971 and changes nothing.
            if (targetGain > t)
            {
                if (targetGain >= 1.0f)
                    triggeredCount.fetch_add (1);
                setTarget (t, 0.005);
            }
        }
        quietSamples = 0;
    }
    else if (clear || p < 1.0f)
    {
        // At 48000 Hz the trim lets go after 480000 quiet samples in a row; any block peaking at
        // 1.0 or more restarts the count.
        quietSamples += n;
        if (targetGain < 1.0f && (double) quietSamples >= 10.0 * rate)
            setTarget (1.0f, 0.5);
    }
    else
    {
        quietSamples = 0;
    }

    // Apply: per sample while a ramp runs, else one multiply per channel.
    if (gain.isRamping())
    {
        // Every channel runs the same copy of the ramp; the ramp ends where they did.
        auto advanced = gain;
        for (int ch = 0; ch < c; ++ch)
        {
            auto g = gain;
            g.multiplyInto (block.getWritePointer (ch), n);
            advanced = g;
        }
        gain = advanced;
        return true;
    }
    if (targetGain < 1.0f && ! block.hasBeenCleared())
    {
        for (int ch = 0; ch < c; ++ch)
            juce::FloatVectorOperations::multiply (block.getWritePointer (ch), targetGain, n);
        return true;
    }
    return false;
}

LevelGuard::State LevelGuard::state (juce::int64 nowMs) const noexcept
{
    State s;
    s.active = active.load();
    s.trimDb = trimDb.load();
    s.triggeredCount = triggeredCount.load();
    s.nonFiniteBlocks = nonFiniteBlocks.load();
    // The time limit ends the report even when no block arrives to take the request.
    s.releasing = releaseRequested.load() && nowMs - releaseRequestedMs.load() < 1000;
    return s;
}

juce::var LevelGuard::toVar() const
{
    const auto s = state (clock::epochMs());
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    object->setProperty ("active", s.active);
    object->setProperty ("trim_db", (double) s.trimDb);
    object->setProperty ("triggered_count", (juce::int64) s.triggeredCount);
    object->setProperty ("releasing", s.releasing);
    if (s.nonFiniteBlocks != 0)
        object->setProperty ("non_finite_blocks", (juce::int64) s.nonFiniteBlocks);
    return result;
}
}
