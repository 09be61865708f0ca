#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace dorvel
{
// What listens at the points between the slots while the chain renders: the
// chain hands it the block as it enters the chain and as it leaves each slot it
// ran (or passed dry). The live chain passes none; offline renders pass the
// analysis's per-slot taps. Both calls run inside the chain's locked piece on the
// render worker: they must not change the block or call back into the chain.
class TapListener
{
public:
    virtual ~TapListener() = default;

    // The chain's input.
    virtual void input (const juce::AudioBuffer<float>& block) = 0;

    // The block as it leaves slot `slotIndex`; nothing when no point is
    // registered for that index.
    virtual void afterSlot (int slotIndex, const juce::AudioBuffer<float>& block) = 0;
};
}
