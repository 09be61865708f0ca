/*
 * Delays audio by writing each block into a ring and reading the same span back from further
 * behind. A write records where its block began and how many channels it stored, and the following
 * read works from those two values, so the pair must stay in that order. The power-of-two size
 * lets a bit mask wrap positions.
 */
#include "rack/DryDelay.h"

#include <new>

namespace dorvel
{
void DryDelay::prepare (int channels, int delay, int blockSize)
{
    delaySamples = juce::jmax (0, delay);
    // Summed in 64 bits, so a huge delay cannot overflow before the limit below is tested. A delay
    // of 100 with blocks of 512 needs 612 samples, which gives a size of 1024 and a mask of 1023.
    const auto needed = (juce::int64) delaySamples + juce::jmax (1, blockSize);
    int size = 2;
    if (needed > (1 << 30))
        throw std::bad_alloc();
    while (size < needed)
        size <<= 1;

    const auto width = juce::jmax (1, channels);
    if (size != buffer.getNumSamples() || width != buffer.getNumChannels())
    {
        buffer.setSize (width, size, false, false, false);
        buffer.clear();
    }

    mask = size - 1;
    writePos = 0;
    blockStart = 0;
    channelsWritten = 0;
}

void DryDelay::swapWith (DryDelay& other) noexcept
{
    // Positions mean something only together with the mask and storage they were made for, so all
    // of them change hands.
    std::swap (buffer, other.buffer);
    std::swap (mask, other.mask);
    std::swap (writePos, other.writePos);
    std::swap (blockStart, other.blockStart);
    std::swap (channelsWritten, other.channelsWritten);
    std::swap (delaySamples, other.delaySamples);
}

void DryDelay::write (const juce::AudioBuffer<float>& block) noexcept
{
    const auto n = block.getNumSamples();
    const auto k = juce::jmin (block.getNumChannels(), buffer.getNumChannels());
    jassert (k == 0 || n <= mask + 1);
    channelsWritten = k;
    // The wrapped span is two straight copies: up to the end of the line and from its start.
    const auto size = mask + 1;
    const auto first = juce::jmin (n, size - writePos);
    for (int ch = 0; ch < k; ++ch)
    {
        auto* line = buffer.getWritePointer (ch);
        // A block flagged as clear is stored as zeros without reading its samples.
        if (block.hasBeenCleared())
        {
            juce::FloatVectorOperations::clear (line + writePos, first);
            juce::FloatVectorOperations::clear (line, n - first);
            continue;
        }
        const auto* in = block.getReadPointer (ch);
        juce::FloatVectorOperations::copy (line + writePos, in, first);
        juce::FloatVectorOperations::copy (line, in + first, n - first);
    }
    blockStart = writePos;
    writePos = (writePos + n) & mask;
}

void DryDelay::read (juce::AudioBuffer<float>& block) const noexcept
{
    const auto n = block.getNumSamples();
    const auto k = juce::jmin (block.getNumChannels(), channelsWritten);
    const auto size = mask + 1;
    // The mask also wraps negative positions: block start 0, delay 100 and mask 1023 give 924, so
    // a block of 512 takes 100 samples from there and 412 from the front.
    const auto start = (blockStart - delaySamples) & mask;
    const auto first = juce::jmin (n, size - start);
    for (int ch = 0; ch < k; ++ch)
    {
        const auto* line = buffer.getReadPointer (ch);
        auto* out = block.getWritePointer (ch);
        juce::FloatVectorOperations::copy (out, line + start, first);
        juce::FloatVectorOperations::copy (out + first, line, n - first);
    }
    if (k == 0 && n > 0 && block.getNumChannels() > 0)
        block.getWritePointer (0, 0); // the block is no longer marked clear, as after any read
}

void DryDelay::clear() noexcept
{
    buffer.clear();
    writePos = 0;
    blockStart = 0;
    channelsWritten = 0;
}
}
