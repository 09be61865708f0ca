// Restores a real VST3 plug-in (the gain fixture, through the framework's VST3 host)
// from hostile state bytes, as a project or rack preset could carry them: a state the
// rack's check lets through must never crash, hang or exhaust the host, and a state it
// refuses never reaches the plug-in.
#include "rack/SavedPluginState.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <cstdlib>

namespace
{
struct QuietLogger : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

struct World
{
    World()
    {
        juce::Logger::setCurrentLogger (&quiet);
        formats.addFormat (new juce::VST3PluginFormat());
        juce::OwnedArray<juce::PluginDescription> found;
        formats.getFormat (0)->findAllTypesForFile (found, DORVEL_FUZZ_GAIN_BUNDLE);
        if (found.isEmpty())
            std::abort(); // the fixture must be built first
        description = *found.getFirst();
        juce::String error;
        instance = formats.createPluginInstance (description, 48000.0, 256, error);
        if (instance == nullptr)
            std::abort();
        instance->prepareToPlay (48000.0, 256);
    }

    juce::ScopedJuceInitialiser_GUI framework; // this thread is the message thread
    QuietLogger quiet;
    juce::AudioPluginFormatManager formats;
    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};

World& world()
{
    static World w;
    return w;
}
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& w = world();
    if (! dorvel::readsFrameworkVst3State (w.formats, w.description))
        std::abort();

    if (dorvel::vst3StateProblem (data, size).isNotEmpty())
        return 0; // refused: the plug-in never sees it

    w.instance->setStateInformation (data, (int) size);
    juce::MemoryBlock again;
    w.instance->getStateInformation (again);
    return 0;
}
