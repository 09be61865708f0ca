#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>

namespace dorvel::analysis
{
// Frames start..start+length of the buffer mixed to mono into `out`: the channels
// summed in order, then scaled by one over their count. A stretch at a time through
// the vector operations, with the same arithmetic per sample as a sum taken one sample
// at a time, so that the figures do not depend on how a block is split.
inline void mixToMono (const juce::AudioBuffer<float>& buffer, int start, int length, float* out) noexcept
{
    const auto channels = buffer.getNumChannels();
    juce::FloatVectorOperations::clear (out, length);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::add (out, buffer.getReadPointer (ch, start), length);
    juce::FloatVectorOperations::multiply (out, 1.0f / (float) std::max (1, channels), length);
}
}
