#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace dorvel
{
// The channel counts of one hosted instance.
struct SlotChannels
{
    juce::int32 mainIn = 0;   // channels of the first input bus (0 without one)
    juce::int32 mainOut = 0;  // channels of the first output bus (0 without one)
    juce::int32 totalIn = 0;  // input channels over all enabled buses
    juce::int32 totalOut = 0; // output channels over all enabled buses

    // "main 2 in / 2 out, total 4 in / 2 out"
    juce::String describe() const
    {
        return "main " + juce::String (mainIn) + " in / " + juce::String (mainOut) + " out, total "
               + juce::String (totalIn) + " in / " + juce::String (totalOut) + " out";
    }

    juce::int32 widest() const noexcept { return juce::jmax (totalIn, totalOut); }

    bool operator== (const SlotChannels& o) const noexcept
    {
        return mainIn == o.mainIn && mainOut == o.mainOut && totalIn == o.totalIn && totalOut == o.totalOut;
    }
    bool operator!= (const SlotChannels& o) const noexcept { return ! operator== (o); }

    // The counts an instance reports right now.
    static SlotChannels of (const juce::AudioProcessor& instance)
    {
        SlotChannels c;
        c.mainIn = instance.getBusCount (true) > 0 ? instance.getChannelCountOfBus (true, 0) : 0;
        c.mainOut = instance.getBusCount (false) > 0 ? instance.getChannelCountOfBus (false, 0) : 0;
        c.totalIn = instance.getTotalNumInputChannels();
        c.totalOut = instance.getTotalNumOutputChannels();
        return c;
    }
};

// A value copy of one slot of a chain, as the chain's `slots()` answers it.
struct SlotInfo
{
    int index = -1;
    juce::PluginDescription description;
    juce::String presetName;
    bool bypassed = false;
    SlotChannels channels;
    juce::uint64 uid = 0;
    bool placeholder = false;
    // A placeholder's hold reason; for a live slot its dry reason, else its invalid-audio notice.
    juce::String status;
    juce::var saved; // the saved slot object a placeholder keeps
    bool presetEdited = false;
    bool crashHeld = false;
    bool invalidAudio = false;
};
}
