#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace dorvel
{
// The tap points of an offline render: the chain hands them the block as it
// enters the chain and as it leaves each slot it ran (or passed dry). The live
// chain passes none. Both calls run inside the chain's locked piece on the
// render worker: they must not change the block and must never wait on a lock.
class SlotTaps
{
public:
    virtual ~SlotTaps() = default;

    // The chain's input.
    virtual void input (const juce::AudioBuffer<float>& block) = 0;

    // The block as it leaves slot `slotIndex`; nothing when no point is
    // registered for that index.
    virtual void afterSlot (int slotIndex, const juce::AudioBuffer<float>& block) = 0;
};
}
