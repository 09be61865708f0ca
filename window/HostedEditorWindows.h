#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace dorvel
{
class RackChain;

// The windows of hosted plug-ins' own editors, one per slot at most. The chain
// tells it about every instance it retires, so that a window never outlives its
// plug-in. Message thread only.
//
// This build opens no windows yet: `open` refuses with a reason.
class HostedEditorWindows
{
public:
    // Installs the chain's instance-retiring hook.
    explicit HostedEditorWindows (RackChain&);
    // Installs an empty hook.
    ~HostedEditorWindows();

    // "" when the slot's editor window is open, else the refusal.
    juce::String open (int slot, const juce::String& rackName, juce::Component* parent);
    void close (int slot);

    // The uids of the slots with an open window, ascending.
    std::vector<juce::uint64> openUids() const;

    // How many retiring instances the chain reported.
    int retiredInstances() const noexcept { return retired; }

    static constexpr const char* notAvailable = "plugin windows are not available in this build";

private:
    RackChain& chain;
    int retired = 0;

    JUCE_DECLARE_NON_COPYABLE (HostedEditorWindows)
};
}
