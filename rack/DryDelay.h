#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace dorvel
{
// A multichannel circular delay line whose size is a power of two. Every
// latency-matched dry path of the chain is one. Storage is made only by
// `prepare` (on the message thread); write, read and clear never allocate.
class DryDelay
{
public:
    DryDelay() = default;

    // Sizes the line for `delay` samples behind blocks of up to `blockSize`
    // samples and rewinds it. Keeps the stored samples when neither the size nor
    // the channel count change.
    void prepare (int channels, int delay, int blockSize);

    // Exchanges everything with `other` (storage, sizes and positions).
    void swapWith (DryDelay& other) noexcept;

    void setDelay (int samples) noexcept { delaySamples = juce::jmax (0, samples); }

    // Appends a block; callers check `canHold` first.
    void write (const juce::AudioBuffer<float>& block) noexcept;

    // Replaces the block by the input of `delay()` samples ago; follows the write of the same block.
    void read (juce::AudioBuffer<float>& block) const noexcept;

    // Zeroes the storage and rewinds.
    void clear() noexcept;

    // The capacity test made before a write of `numSamples`.
    bool canHold (int numSamples) const noexcept { return mask != 0 && delaySamples + numSamples <= size(); }

    // Whether the line has room for `delay` samples behind blocks of up to
    // `blockSize` samples of `channels` channels (each counted as at least 1).
    bool fits (int channels, int delay, int blockSize) const noexcept
    {
        return hasStorage() && numChannels() >= juce::jmax (1, channels)
               && size() >= (juce::int64) delay + juce::jmax (1, blockSize);
    }

    bool hasStorage() const noexcept { return mask > 0; }
    int size() const noexcept { return mask > 0 ? mask + 1 : 0; }
    int numChannels() const noexcept { return mask > 0 ? buffer.getNumChannels() : 0; }
    int delay() const noexcept { return delaySamples; }
    int getMask() const noexcept { return mask; }
    int channelsWrittenLast() const noexcept { return channelsWritten; }
    int lastBlockStart() const noexcept { return blockStart; }
    const juce::AudioBuffer<float>& storage() const noexcept { return buffer; }

private:
    juce::AudioBuffer<float> buffer;
    int mask = 0;
    int writePos = 0;
    int blockStart = 0;
    int channelsWritten = 0;
    int delaySamples = 0;
};
}
