#pragma once

#include "analysis/CaptureBuffer.h"
#include "analysis/OfflinePlayHead.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace dorvel
{
class AnalysisEngine;
class RackChain;
class SlotTaps;

// Rendering a clip through a private chain, faster than real time, into an analysis
// engine: the preparation, the choice of the stretch to analyse, and a step machine
// that renders one section in small portions so that its caller can interleave,
// time and stop it.
namespace OfflineRender
{
    static constexpr int blockSize = 512;

    // The analysed stretch of a clip, in samples.
    struct Section
    {
        juce::int64 start = 0;
        juce::int64 length = 0;
    };

    // Sets the play head to the clip's tempo and rate (synthetic, stopped at 0), hands
    // it to the chain, and prepares the chain (blocks of 512, 2 channels) and the
    // engine (3 s window, not staggered) for the clip's rate.
    void prepare (RackChain& chain, AnalysisEngine& engine, OfflinePlayHead& playHead, const Clip& clip);

    // The section from `startSeconds` (rounded down to a whole block, within the clip)
    // for `lengthSeconds` (0 or less: to the clip's end). Seconds that are not finite
    // count as 0; a start past the clip gives an empty section at its end.
    Section sectionFor (const Clip& clip, double startSeconds, double lengthSeconds);

    // Renders one section: 2 s of silence to settle the plug-ins (on a stopped
    // transport at 0), the clip's material before the section to warm them up with the
    // real signal and transport, then the section itself, analysed and tapped. Blocks
    // end at every transport change and at the section's first sample; the short-term
    // loudness is sampled every 0.1 s of section time from 3 s on, on both sides at the
    // same samples however the blocks were cut.
    //
    // One thread at a time; exceptions from hosted plug-ins pass through `step`. The
    // chain, engine, play head, clip and taps must outlive it; the caller prepares
    // them first (`prepare`).
    class SectionRender
    {
    public:
        SectionRender (RackChain& chain, AnalysisEngine& engine, OfflinePlayHead& playHead, const Clip& clip,
                       Section section, SlotTaps* taps);

        // Renders at most `budget` blocks (pre-roll and material alike); true once the
        // whole section is rendered and analysed, after which the play head stands
        // stopped at the section's end.
        bool step (int budget);

        juce::int64 samplesRendered() const noexcept { return renderedSamples; }
        double preRollMilliseconds() const noexcept { return preRollMs; }
        const Section& sectionRendered() const noexcept { return section; }

    private:
        void pushInPieces (juce::int64 offset, int length, bool outputSide);

        RackChain& chain;
        AnalysisEngine& engine;
        OfflinePlayHead& playHead;
        const Clip& clip;
        const Section section;
        SlotTaps* const taps;
        juce::int64 preRollBlocks = 0;
        juce::int64 shortTermFirst = 0;
        juce::int64 shortTermEvery = 1;
        juce::int64 end = 0;
        juce::int64 cursor = 0;
        juce::int64 renderedSamples = 0;
        bool started = false;
        double preRollMs = 0.0;
        juce::AudioBuffer<float> scratch { 2, blockSize };
        juce::MidiBuffer midi;

        JUCE_DECLARE_NON_COPYABLE (SectionRender)
    };
}
}
