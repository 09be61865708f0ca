#pragma once

#include "host/HostPlayHead.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace dorvel::host
{
// Checks that `bundle` is a VST3 bundle and lists the plug-in types it holds into
// `types` (emptied first): "" when it holds at least one, else what went wrong.
juce::String listBundleTypes (juce::VST3PluginFormat& format, const juce::File& bundle,
                              juce::Array<juce::PluginDescription>& types);

// One hosted VST3 plug-in, driven the way a music host drives it: load, bus
// layout, state, parameters and preparation on the message thread (the thread
// that made this object), audio on a separate audio thread. Every call answers
// "" on success or says what went wrong; an exception thrown by the plug-in is
// caught at the call and reported the same way.
class PluginHost
{
public:
    PluginHost();
    ~PluginHost();

    // Finds the plug-in types in the bundle and creates an instance of the one
    // named `typeName` (any case), or of the first when the name is empty.
    juce::String load (const juce::File& bundle, const juce::String& typeName = {});

    // Main input and output of `channels` channels (1 or 2); other buses off.
    juce::String setChannels (int channels);

    // Tells the plug-in the name of the track it sits on, as a host does.
    juce::String setTrackName (const juce::String& name);

    juce::String restoreState (const juce::MemoryBlock&);
    juce::String saveState (juce::MemoryBlock&);

    // Sets a parameter by name (any case) or "#<index>" to a value as the plug-in
    // writes it, or to "norm:<0..1>"; `applied` receives the value text it then shows.
    juce::String setParameter (const juce::String& name, const juce::String& value, juce::String* applied = nullptr);

    // One line per parameter: index, name, value text, label, normalised value.
    juce::String describeParameters() const;

    juce::String prepare (double sampleRate, int blockSize, bool offline);

    // Plays `audio` through the plug-in in place, block by block, on an audio
    // thread; meanwhile this thread keeps dispatching messages, as a host's
    // message thread does. `realtime` paces the blocks at the speed of the audio.
    juce::String render (juce::AudioBuffer<float>& audio, const HostPlayHead::Transport&, bool realtime);

    void release();

    // Releases and destroys the plug-in, as a host does when the user removes it;
    // the calls above then say that no plug-in is loaded.
    void unload();

    juce::AudioPluginInstance* instance() const noexcept { return plugin.get(); }
    const juce::PluginDescription& description() const noexcept { return chosen; }
    const juce::Array<juce::PluginDescription>& typesFound() const noexcept { return types; }

    int latencySamples() const;
    double tailSeconds() const;
    int channels() const noexcept { return layoutChannels; }

private:
    class AudioThread;

    juce::VST3PluginFormat format;
    juce::Array<juce::PluginDescription> types;
    juce::PluginDescription chosen;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    int layoutChannels = 2;
    int preparedBlockSize = 0;
    bool prepared = false;

    JUCE_DECLARE_NON_COPYABLE (PluginHost)
};
}
