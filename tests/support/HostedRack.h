#pragma once

#include "host/PluginHost.h"
#include "host/RackProject.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

// The built Sonivane bundle and the fixture plug-ins, hosted as a music host hosts
// them: loaded through the framework's VST3 format, stereo in and out, prepared for
// 48 kHz. Used by the allocation test and the host-side benchmark. Set up and torn
// down on the message thread; the process calls may come from any one thread.
namespace dorvel::testing
{
struct HostedPlugin
{
    host::PluginHost host;
    juce::AudioPluginInstance& instance() const { return *host.instance(); }
};

// The rack with the plug-ins of `slotBundles` in its chain, in order, each set by
// `slotParams` (a slot object's "params": names to values in the plug-in's units).
inline juce::String loadRack (HostedPlugin& rack, const juce::File& rackBundle, const juce::Array<juce::File>& slotBundles,
                              const juce::var& slotParams, double rate, int blockSize, int channels = 2)
{
    if (auto error = rack.host.load (rackBundle); error.isNotEmpty())
        return error;
    if (auto error = rack.host.setChannels (channels); error.isNotEmpty())
        return error;

    juce::Array<juce::PluginDescription> chain;
    for (auto& bundle : slotBundles)
    {
        juce::PluginDescription slot;
        if (auto error = host::describeBundle (bundle, slot); error.isNotEmpty())
            return error;
        chain.add (slot);
    }

    auto project = juce::JSON::parse (host::rackProjectJson (chain, 0.0, 0.0));
    if (auto* entries = project.getProperty ("slots", {}).getArray())
        for (auto& entry : *entries)
            if (auto* object = entry.getDynamicObject())
                object->setProperty ("params", slotParams);
    const auto json = juce::JSON::toString (project, true);
    if (auto error = rack.host.restoreState (host::vst3StateFor (host::projectStateBlock (json))); error.isNotEmpty())
        return error;
    return rack.host.prepare (rate, blockSize, false);
}

// Lets the rack's message thread build and prepare its chain.
inline void settle (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// A repeatable stereo signal well inside full scale.
inline void fillNoise (juce::AudioBuffer<float>& block, juce::int64 seed = 1)
{
    juce::Random random (seed);
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        for (int i = 0; i < block.getNumSamples(); ++i)
            block.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
}
}
