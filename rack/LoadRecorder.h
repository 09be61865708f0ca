#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace dorvel
{
// What the chain tells about every plug-in instance it creates, so that a host
// crash during a load can be pinned on the plug-in being loaded. The crash
// pedal implements it; a chain without one records nothing.
class LoadRecorder
{
public:
    virtual ~LoadRecorder() = default;

    // A load begins; answers the token that names it (empty when it could not be recorded).
    virtual juce::String noteLoading (const juce::PluginDescription& description) = 0;

    // The instance of the load named by `token` was created.
    virtual void noteLoaded (const juce::String& token) = 0;

    // The attempt named by `token` is over (successful or not).
    virtual void noteSetUp (const juce::String& token) = 0;
};
}
