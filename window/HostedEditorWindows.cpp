#include "window/HostedEditorWindows.h"

#include "rack/RackChain.h"

namespace dorvel
{
HostedEditorWindows::HostedEditorWindows (RackChain& liveChain) : chain (liveChain)
{
    // With no windows open, a retiring instance has nothing to close.
    chain.setOnInstanceRetiring ([this] (juce::AudioPluginInstance&) { ++retired; });
}

HostedEditorWindows::~HostedEditorWindows()
{
    chain.setOnInstanceRetiring ({});
}

juce::String HostedEditorWindows::open (int slot, const juce::String&, juce::Component*)
{
    if (chain.instanceAt (slot) == nullptr)
        return "slot " + juce::String (slot) + " has no plugin to show";
    return notAvailable;
}

void HostedEditorWindows::close (int) {}

std::vector<juce::uint64> HostedEditorWindows::openUids() const
{
    return {};
}
}
