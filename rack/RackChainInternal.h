#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <exception>

// Small helpers that the parts of the chain (RackChain*.cpp) share. Only those
// files include this header.
namespace dorvel::rackchain
{
// Bytes the piece MIDI buffer reserves up front; the audio path never lets it grow past them.
constexpr int pieceMidiBytes = 16384;

inline bool onMessageThread() noexcept
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

inline void log (const juce::String& line)
{
    juce::Logger::writeToLog ("[RackChain] " + line);
}

// Releases a hosted instance's resources; a plug-in that throws is noted in the log by its name.
inline void releaseResources (juce::AudioPluginInstance& instance, const juce::String& name)
{
    try
    {
        instance.releaseResources();
    }
    catch (const std::exception& e)
    {
        log (name + " threw while it was released: " + juce::String (e.what()));
    }
    catch (...)
    {
        log (name + " threw while it was released");
    }
}
}
