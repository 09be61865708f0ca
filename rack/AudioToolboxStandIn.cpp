/*
 * Reaches a hosted instance's Audio Unit through a visitor that records its handle, which stays
 * null when no client is visited.
 */
#include "rack/AudioToolboxStandIn.h"

namespace dorvel
{
AudioToolboxStandIn* AudioToolboxStandIn::of (const juce::AudioPluginInstance& instance)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        AudioUnit handle = nullptr;
        void visitAudioUnitClient (const AudioUnitClient& client) override { handle = client.getAudioUnitHandle(); }
    };

    Visitor visitor;
    instance.getExtensions (visitor);
    return fromHandle (visitor.handle);
}
}
