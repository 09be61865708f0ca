/*
 * Measures what each rack slot does to a rendered section by listening to the signal between
 * slots. Preparing lays down one measuring point at the chain input and one behind each slot that
 * is not bypassed; blocks then arrive through `input` and `afterSlot`, and `toVar` compares each
 * active slot's point with the nearest point before it. Each point counts the samples it has been
 * fed, so a point must receive its blocks in order and without gaps. Delays taken from the slots'
 * latencies line the points up on the same source material.
 */
#include "analysis/SlotTaps.h"

#include "analysis/Change.h"
#include "analysis/Space.h"
#include "rack/RackChain.h"

#include <cmath>
#include <limits>

namespace dorvel
{
namespace
{
    // Analysed stretches never get shorter than one spectrum frame for the latency's sake.
    constexpr juce::int64 shortestDelayedWindow = 4096;

    std::vector<LevelFrame> framesOf (const LevelWindow& levels, bool sameRestart, int mostFrames)
    {
        std::vector<LevelFrame> frames;
        levels.copyFrames (frames, 0, sameRestart, mostFrames);
        return frames;
    }
}

void SlotTaps::addPoint (juce::int64 delay, double sampleRate, int channels, double seconds)
{
    auto point = std::make_unique<Point>();
    // The offset is an int while the summed delay is 64-bit, so it is clamped rather than allowed
    // to wrap.
    point->levels.setOffset ((int) juce::jlimit ((juce::int64) 0, (juce::int64) std::numeric_limits<int>::max(), delay));
    point->levels.prepare (sampleRate, seconds);
    // Whole seconds, rounded up and at least 1: 2.5 gives 3 and 0 gives 1. The small subtraction
    // keeps rounding noise such as 3.0000000001 from becoming 4.
    const auto spectrumSeconds = std::max (1, (int) std::ceil (seconds - 1e-9));
    point->spectrum.prepare (sampleRate, spectrumSeconds, 0);
    point->sideSpectrum.prepare (sampleRate, spectrumSeconds, 0);
    point->meters.prepare (sampleRate, channels, meterMode);
    point->delay = delay;
    point->fed = 0;
    points.push_back (std::move (point));
}

// Discards all earlier measurements, so it has to run before the first block of a section. Slots
// and bypass states are fixed here; later chain changes do not reach the entries.
void SlotTaps::prepare (const RackChain& chain, double sampleRate, int channels, double seconds)
{
    points.clear();
    entries.clear();
    window = 0;
    if (! std::isfinite (seconds) || seconds < 0.0)
        seconds = 0.0;

    // What the slots are now, read in one go under the slots lock; the points are
    // built outside it.
    std::vector<SlotInfo> infos;
    // Runs parallel to `infos`: the same position means the same slot, which holds because both
    // are filled under one lock.
    std::vector<int> latencies;
    {
        const RackChain::SlotsLock held (chain);
        infos = chain.slotsLocked();
        for (const auto& info : infos)
        {
            const auto* instance = chain.instanceAtLocked (info.index);
            latencies.push_back (instance != nullptr ? std::max (0, instance->getLatencySamples()) : 0);
        }
    }

    addPoint (0, sampleRate, channels, seconds);
    juce::int64 total = 0;
    for (size_t i = 0; i < infos.size(); ++i)
    {
        const auto& info = infos[i];
        SlotEntry entry;
        entry.slot = info.index;
        entry.name = info.description.name;
        entry.bypassed = info.bypassed;
        // The newest point so far is what this slot hears. With latencies A 100, B 50 (bypassed)
        // and C 200, the points sit at delays 0, 100 and 350, and C is compared with A's point
        // because B added none.
        entry.before = (int) points.size() - 1;
        // A bypassed slot still delays the signal by its latency (the chain keeps its
        // dry path latency-matched), so the points after it must skip that too.
        total += latencies[i];
        if (! info.bypassed)
        {
            // A held or empty slot gets a point of its own, with no latency added.
            entry.latency = latencies[i];
            addPoint (total, sampleRate, channels, seconds);
            entry.point = (int) points.size() - 1;
        }
        entries.push_back (entry);
    }

    const auto whole = (juce::int64) std::llround (seconds * sampleRate);
    // One common length for all points, so that the most delayed one still fits in the section.
    // 96000 samples with 1000 of latency leave 95000: the input analyses 0 to 95000, the last
    // point 1000 to 96000. With 5000 samples only 4000 would remain, below the minimum, so the
    // full 5000 are used.
    window = whole - total >= shortestDelayedWindow ? whole - total : whole;
    if (window == whole)
        for (auto& point : points)
            point->delay = 0; // each point analyses the whole section undelayed; the grids keep their offsets
}

void SlotTaps::input (const juce::AudioBuffer<float>& block)
{
    if (! points.empty())
        feed (*points.front(), block);
}

// A bypassed slot has no point and an index unknown to `prepare` has no entry; both are ignored.
void SlotTaps::afterSlot (int slotIndex, const juce::AudioBuffer<float>& block)
{
    for (const auto& entry : entries)
        if (entry.slot == slotIndex)
        {
            if (entry.point >= 0)
                feed (*points[(size_t) entry.point], block);
            return;
        }
}

// Levels take the whole block, while spectra and meters take only the part inside the point's
// window.
void SlotTaps::feed (Point& point, const juce::AudioBuffer<float>& block)
{
    const auto n = (juce::int64) block.getNumSamples();
    point.levels.push (block, 0);

    // Window start relative to this block. With delay 1000 and blocks of 512, the first block
    // gives an empty range; in the second, 488 samples remain to be skipped, so samples 488 to 512
    // are analysed.
    const auto d = point.delay - point.fed;
    const auto from = std::max ((juce::int64) 0, std::min (n, d));
    const auto to = std::max ((juce::int64) 0, std::min (n, d + window));
    // Counted before the early return, since skipped samples also move the window closer.
    point.fed += n;
    if (to <= from)
        return;

    const auto length = (int) (to - from);
    const auto channels = block.getNumChannels();
    // A view of the analysed samples, not a copy; below 32 channels it allocates nothing.
    const juce::AudioBuffer<float> part (const_cast<float* const*> (block.getArrayOfReadPointers()), channels,
                                         (int) from, length);
    point.spectrum.push (part);

    // Reuses the existing allocation where it is large enough and leaves the contents undefined,
    // so both branches below must write every sample.
    side.setSize (1, length, false, false, true);
    auto* s = side.getWritePointer (0);
    // Half the left-right difference: 0.5 and -0.5 give 0.5, equal channels give 0. With fewer
    // than two channels the side is silence, which keeps its spectrum fed for the same length as
    // the main one.
    if (channels >= 2)
    {
        const auto* l = part.getReadPointer (0);
        const auto* r = part.getReadPointer (1);
        for (int i = 0; i < length; ++i)
            s[i] = (l[i] - r[i]) * 0.5f;
    }
    else
    {
        juce::FloatVectorOperations::clear (s, length);
    }
    point.sideSpectrum.push (side);

    point.meters.push (part);
    point.meters.drainNow();
}

// Gives one object per slot in chain order. Bypassed slots carry just their identity and state,
// and an unprepared object yields an empty array.
juce::var SlotTaps::toVar() const
{
    juce::Array<juce::var> report;
    if (points.empty())
        return report;

    const auto& inputLevels = points.front()->levels;
    // Taken once from the chain input, so the space readings before and after every slot refer to
    // the same ends even if a slot alters the level curve.
    const auto ends = Space::endsOf (framesOf (inputLevels, false, inputLevels.ringSize()));

    for (const auto& entry : entries)
    {
        auto* o = new juce::DynamicObject();
        // Takes shared ownership of the raw pointer, which keeps `o` valid until the object is in
        // the report.
        const juce::var object (o);
        o->setProperty ("slot", entry.slot);
        o->setProperty ("name", entry.name);
        o->setProperty ("bypassed", entry.bypassed);
        if (! entry.bypassed && entry.point >= 0)
        {
            const auto& b = *points[(size_t) entry.before];
            const auto& a = *points[(size_t) entry.point];
            // The level change uses this fuller history of the preceding point, whereas the space
            // reading uses `beforeWindow`, fetched with the same settings as `after` so that its
            // two sides are comparable.
            const auto beforeAll = framesOf (b.levels, false, b.levels.ringSize());
            const auto beforeWindow = framesOf (b.levels, true, b.levels.capacity());
            const auto after = framesOf (a.levels, true, a.levels.capacity());

            const auto beforeTone = b.spectrum.snapshot (false);
            const auto afterTone = a.spectrum.snapshot (false);
            const auto beforeSide = b.sideSpectrum.snapshot (false);
            const auto afterSide = a.sideSpectrum.snapshot (false);
            const auto beforeLoudness = b.meters.snapshot().integratedLufs;
            const auto afterLoudness = a.meters.snapshot().integratedLufs;

            o->setProperty ("latency_samples", entry.latency);
            o->setProperty ("level_change_db", Change::toVar (Change::levelChange (beforeAll, after)));
            o->setProperty ("bands_delta_db",
                            Change::bandsDelta (beforeTone.bands,
                                                Change::monoMixLoudness (beforeLoudness, beforeTone.bands, beforeSide.bands),
                                                afterTone.bands,
                                                Change::monoMixLoudness (afterLoudness, afterTone.bands, afterSide.bands)));
            o->setProperty ("side_bands_delta_db",
                            Change::sideBandsDelta (beforeSide.bands, beforeTone.bands, beforeLoudness,
                                                    afterSide.bands, afterTone.bands, afterLoudness));
            o->setProperty ("space_change", Space::changeVar (Space::read (beforeWindow, ends), Space::read (after, ends)));
        }
        report.add (object);
    }
    return report;
}
}
