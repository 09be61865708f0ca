#include "window/RackEditor.h"

#include "dispatch/ToolDispatcher.h"
#include "rack/Clock.h"
#include "rack/CompareStages.h"
#include "rack/RackChain.h"

#include <cmath>

namespace dorvel
{
void applyCompareTrim (CompareTrim& trim, RackChain& chain, juce::uint64 revision, double gainDb, bool forBypass,
                       std::optional<bool> rackBypassed)
{
    const auto db = std::isfinite (gainDb) ? juce::jlimit (-12.0, 12.0, gainDb) : 0.0;
    trim.gainDb.store ((float) db);
    trim.revisionAtSet = revision;
    trim.forBypass = forBypass;
    trim.active = db != 0.0;
    if (rackBypassed)
        chain.setRackBypassed (*rackBypassed);
}

void applyCompareDuck (CompareDuck& duck, bool down)
{
    if (down)
        duck.sinceMs.store (clock::millisecondCounter());
    duck.down.store (down);
}

RackEditor::RackEditor (juce::AudioProcessor& processor, Parts rackParts)
    : juce::AudioProcessorEditor (processor), parts (rackParts)
{
    setSize (640, 400);
}

RackEditor::~RackEditor()
{
    applyCompareTrim (parts.trim, parts.chain, parts.trim.revisionAtSet, 0.0, false, false);
}

void RackEditor::compareTrim (double gainDb, bool forBypass, std::optional<bool> rackBypassed)
{
    applyCompareTrim (parts.trim, parts.chain, parts.dispatcher.revision, gainDb, forBypass, rackBypassed);
}

void RackEditor::compareDuck (bool down)
{
    applyCompareDuck (parts.duck, down);
}

void RackEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1d1f24));
    g.setColour (juce::Colours::white);
    g.setFont (22.0f);
    g.drawText ("Sonivane", getLocalBounds().removeFromTop (getHeight() / 2), juce::Justification::centredBottom);
    g.setFont (14.0f);
    g.setColour (juce::Colours::lightgrey);
    g.drawText ("The rack's page is not part of this build.", getLocalBounds().removeFromBottom (getHeight() / 2),
                juce::Justification::centredTop);
}
}
