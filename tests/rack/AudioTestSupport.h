#pragma once

#include "tests/rack/ChainTestSupport.h"

#include <vector>

// What the audio-path tests share: blocks of known content, a host play head,
// taps that record what they see, and a run of a signal through the chain.
namespace dorvel::testing
{
inline juce::AudioBuffer<float> steadyBlock (int channels, int samples, float value)
{
    juce::AudioBuffer<float> b (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, samples);
    return b;
}

// A test signal that never repeats: sample t of channel ch is (t + 1) * 1e-4,
// negated on odd channels, so that a delay shows as an exact offset.
inline float rampSample (juce::int64 t, int ch)
{
    const auto v = t < 0 ? 0.0f : (float) (t + 1) * 1.0e-4f;
    return ch % 2 == 0 ? v : -v;
}

inline void fillRamp (juce::AudioBuffer<float>& block, juce::int64 start)
{
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        for (int i = 0; i < block.getNumSamples(); ++i)
            block.setSample (ch, i, rampSample (start + i, ch));
}

// Plays the ramp through the chain block by block and keeps what comes out.
struct RampRun
{
    RampRun (RackChain& c, int channels, int blockSize) : chain (c), block (channels, blockSize) {}

    // One block of the ramp through `process` (or the host-bypass path).
    juce::AudioBuffer<float>& next (bool hostBypass = false)
    {
        fillRamp (block, position);
        juce::MidiBuffer midi;
        if (hostBypass)
            chain.processBypassed (block);
        else
            chain.process (block, midi);
        position += block.getNumSamples();
        return block;
    }

    // The first sample of the last block in the ramp's time.
    juce::int64 blockStart() const { return position - block.getNumSamples(); }

    RackChain& chain;
    juce::AudioBuffer<float> block;
    juce::int64 position = 0;
};

// Where an impulse at sample 0 comes out: the first sample that is not 0 on
// each channel, and its value.
struct Arrival
{
    int at = -1;
    float value = 0.0f;
};

inline std::vector<Arrival> impulseThrough (RackChain& chain, int channels, int blockSize, int blocks,
                                           float height = 1.0f)
{
    std::vector<Arrival> found ((size_t) channels);
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> block (channels, blockSize);
        block.clear();
        if (b == 0)
            for (int ch = 0; ch < channels; ++ch)
                block.setSample (ch, 0, height);
        juce::MidiBuffer midi;
        chain.process (block, midi);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < blockSize; ++i)
                if (found[(size_t) ch].at < 0 && block.getSample (ch, i) != 0.0f)
                    found[(size_t) ch] = { b * blockSize + i, block.getSample (ch, i) };
    }
    return found;
}

// A host play head at a fixed position.
class FixedPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (samples);
        info.setTimeInSeconds (seconds);
        info.setBpm (bpm);
        info.setPpqPosition (ppq);
        info.setIsPlaying (true);
        return info;
    }

    juce::int64 samples = 10000;
    double seconds = 1.0;
    double bpm = 120.0;
    double ppq = 8.0;
};

// Taps that note every call: (-1, peak) for the input, (slot index, peak) after a slot.
class RecordingTaps : public TapListener
{
public:
    void input (const juce::AudioBuffer<float>& block) override { calls.emplace_back (-1, peakOf (block)); }
    void afterSlot (int index, const juce::AudioBuffer<float>& block) override
    {
        calls.emplace_back (index, peakOf (block));
    }

    std::vector<std::pair<int, float>> calls;

private:
    static float peakOf (const juce::AudioBuffer<float>& b) { return b.getMagnitude (0, b.getNumSamples()); }
};
}
