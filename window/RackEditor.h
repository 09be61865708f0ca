#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace dorvel
{
class RackChain;
class ToolDispatcher;
class UiBridge;
struct CompareDuck;
struct CompareTrim;

// The page's "compareTrim": the trim in dB (non-finite as 0, clamped to
// -12..+12), the rack revision it belongs to, whether it is a rack-off
// comparison, and active while not 0 dB; a given `rackBypassed` also switches
// the live chain's rack bypass. Message thread.
void applyCompareTrim (CompareTrim&, RackChain&, juce::uint64 revision, double gainDb, bool forBypass,
                       std::optional<bool> rackBypassed);

// The page's "compareDuck": down (with the millisecond counter) or up.
void applyCompareDuck (CompareDuck&, bool down);

// The plug-in's editor. This build has no page yet: the editor shows the rack's
// name and says so.
class RackEditor : public juce::AudioProcessorEditor
{
public:
    // What the editor reaches of the rack; the processor outlives it.
    struct Parts
    {
        UiBridge& bridge;
        ToolDispatcher& dispatcher;
        RackChain& chain;
        CompareTrim& trim;
        CompareDuck& duck;
    };

    RackEditor (juce::AudioProcessor& processor, Parts);

    // Ends any listening comparison: trim back to 0 dB and inactive, rack bypass off.
    ~RackEditor() override;

    void compareTrim (double gainDb, bool forBypass, std::optional<bool> rackBypassed);
    void compareDuck (bool down);

    void paint (juce::Graphics&) override;

private:
    Parts parts;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackEditor)
};
}
