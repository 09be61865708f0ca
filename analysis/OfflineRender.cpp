/*
 * Drives a rack chain over one stretch of a clip and feeds the dry and the processed audio to the
 * analysis engine. The stretch is first aligned to whole blocks, then a step machine advances
 * through silence, warm-up material and the section itself as its caller hands out block budgets.
 * Its cursor counts clip samples and is kept between calls, so rendering can pause and resume at a
 * block's end. Analysed audio is cut into pieces so that loudness is sampled at fixed positions.
 */
#include "analysis/OfflineRender.h"

#include "analysis/AnalysisEngine.h"
#include "analysis/SlotTaps.h"
#include "rack/RackChain.h"

#include <cmath>

namespace dorvel
{
namespace
{
    bool usableRate (double rate) noexcept { return rate > 0.0 && std::isfinite (rate); }

    // Samples at a rate, rounded, as a whole count (0 for a rate that is no use).
    juce::int64 samplesOf (double seconds, double rate) noexcept
    {
        return usableRate (rate) ? (juce::int64) std::llround (seconds * rate) : 0;
    }
}

void OfflineRender::prepare (RackChain& chain, AnalysisEngine& engine, OfflinePlayHead& playHead, const Clip& clip)
{
    playHead.configure (clip.bpm, clip.sampleRate);
    playHead.moveTo (0, false);
    chain.setPlayHead (&playHead);
    chain.prepare (clip.sampleRate, blockSize, 2);
    engine.prepare (clip.sampleRate, 2, 3, false);
}

OfflineRender::Section OfflineRender::sectionFor (const Clip& clip, double startSeconds, double lengthSeconds)
{
    const auto rate = clip.sampleRate;
    const auto clipLength = (juce::int64) clip.audio.getNumSamples();
    if (! usableRate (rate))
        return {};
    if (! std::isfinite (startSeconds))
        startSeconds = 0.0;
    if (! std::isfinite (lengthSeconds))
        lengthSeconds = 0.0;

    // Whole blocks first, then within the clip; compared as doubles, so that no huge
    // count is cast.
    const auto first = std::floor (std::floor (std::max (startSeconds, 0.0) * rate) / blockSize) * blockSize;
    // A start of 1 s at 48000 Hz gives 48000 / 512 = 93.75, so the section begins with block 93,
    // at sample 47616.
    const auto start = first >= (double) clipLength ? clipLength : (juce::int64) first;

    auto end = clipLength;
    if (lengthSeconds > 0.0)
    {
        const auto wanted = std::round (lengthSeconds * rate);
        // A positive length that rounds to no samples gives an empty section here, whereas 0 or
        // less has already taken the rest of the clip.
        end = wanted >= (double) (clipLength - start) ? clipLength : start + (juce::int64) wanted;
    }
    return { start, end < start ? 0 : std::min (end, clipLength) - start };
}

//==============================================================================
OfflineRender::SectionRender::SectionRender (RackChain& c, AnalysisEngine& e, OfflinePlayHead& p, const Clip& material,
                                             Section s, SlotTaps* t)
    : chain (c), engine (e), playHead (p), clip (material), section (s), taps (t)
{
    const auto rate = clip.sampleRate;
    // Rounded up to whole blocks: 96000 samples at 48000 Hz make 188 blocks, a little over 2 s.
    preRollBlocks = (samplesOf (2.0, rate) + blockSize - 1) / blockSize;
    shortTermFirst = samplesOf (3.0, rate);
    // At least 1, because pushInPieces divides by it and advances by it.
    shortTermEvery = std::max ((juce::int64) 1, samplesOf (0.1, rate));
    // A clip without a usable rate has nothing to render.
    end = usableRate (rate) ? section.start + section.length : 0;
    playHead.moveTo (0, false);
}

void OfflineRender::SectionRender::pushInPieces (juce::int64 offset, int length, bool outputSide)
{
    auto* const* channels = scratch.getArrayOfWritePointers();
    const auto channelCount = scratch.getNumChannels();
    auto push = [&] (int from, int to)
    {
        if (to <= from)
            return;
        const juce::AudioBuffer<float> piece (channels, channelCount, from, to - from); // a view, no copy
        if (outputSide)
            engine.pushOutput (piece);
        else
            engine.pushInput (piece);
    };

    // The short-term points u = first + k x every with offset < u <= offset + length.
    auto u = offset < shortTermFirst ? shortTermFirst
                                     : shortTermFirst + ((offset - shortTermFirst) / shortTermEvery + 1) * shortTermEvery;
    int pushed = 0;
    // At 48000 Hz the first point is 144000. The block of 512 at offset 143872 is pushed up to
    // 128, sampled, then finished with its other 384 samples. A point on a block's end belongs to
    // that block, so the next block does not sample it again.
    for (; u <= offset + length; u += shortTermEvery)
    {
        const auto at = (int) (u - offset);
        push (pushed, at);
        pushed = at;
        engine.sampleShortTerm (outputSide);
    }
    push (pushed, length);
}

bool OfflineRender::SectionRender::step (int budget)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto rate = clip.sampleRate;

    while (preRollBlocks > 0 && budget > 0)
    {
        scratch.setSize (2, blockSize, false, false, true);
        scratch.clear();
        midi.clear();
        const auto began = juce::Time::getMillisecondCounterHiRes();
        chain.process (scratch, midi, nullptr);
        renderedSamples += blockSize;
        preRollMs += juce::Time::getMillisecondCounterHiRes() - began;
        --preRollBlocks;
        --budget;
    }
    if (preRollBlocks > 0)
        return false;

    if (! started)
    {
        started = true;
        // Done once, after the pre-roll, so the latency is the one the chain reports after it has
        // processed audio.
        engine.setOutputLatency (std::max (0, chain.latencySamples()));
        if (taps != nullptr && usableRate (rate))
            taps->prepare (chain, rate, 2, (double) section.length / rate);
    }

    const auto clipLength = (juce::int64) clip.audio.getNumSamples();
    const auto clipChannels = clip.audio.getNumChannels();
    while (budget > 0 && cursor < end)
    {
        // No block straddles a transport change or the section's first sample.
        auto length = std::min (end - cursor, (juce::int64) blockSize);
        // The first later start ends the search, so the segments must be in ascending order of
        // start.
        for (const auto& segment : clip.segments)
            if (segment.start > cursor)
            {
                length = std::min (length, segment.start - cursor);
                break;
            }
        if (cursor < section.start)
            length = std::min (length, section.start - cursor);
        const auto n = (int) length;

        scratch.setSize (2, n, false, false, true);
        const auto available = (int) juce::jlimit ((juce::int64) 0, (juce::int64) n, clipLength - cursor);
        if (clip.audio.hasBeenCleared() || clipChannels == 0 || available == 0)
        {
            scratch.clear();
        }
        else
        {
            for (int ch = 0; ch < 2; ++ch)
            {
                // A mono clip is copied to both channels; a clip with more than two gives its
                // first two.
                scratch.copyFrom (ch, 0, clip.audio, std::min (ch, clipChannels - 1), (int) cursor, available);
                if (available < n)
                    scratch.clear (ch, available, n - available);
            }
        }

        if (cursor == section.start)
        {
            // The analysis covers exactly the section.
            engine.drainNow();
            engine.reset();
        }
        playHead.moveTo (clip, cursor, true);
        midi.clear();

        if (cursor < section.start)
        {
            chain.process (scratch, midi, nullptr);
        }
        else
        {
            const auto offset = cursor - section.start;
            // The input goes to the engine before the chain runs, because the chain overwrites
            // scratch in place.
            pushInPieces (offset, n, false);
            chain.process (scratch, midi, taps);
            pushInPieces (offset, n, true);
            engine.drainNow();
        }
        renderedSamples += n;
        cursor += n;
        --budget;
    }

    // An empty section, or a clip without a usable rate, also ends here; further calls answer true
    // again without rendering.
    if (started && cursor >= end)
    {
        playHead.moveTo (clip, end, false);
        return true;
    }
    return false;
}
}
