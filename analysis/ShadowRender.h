#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace dorvel
{
class CrashPedal;

// The background renderer that renders captures through a private copy of the
// chain on a worker thread. This build has no render jobs yet: it keeps the crash
// pedal it is given and the analysis state it follows, and after shutdown it
// takes no jobs.
//
// Message thread only.
class ShadowRender
{
public:
    explicit ShadowRender (juce::AudioPluginFormatManager&);
    ~ShadowRender();

    // The processor's crash pedal, or null; handed on to the private chain when one exists.
    void setCrashPedal (CrashPedal*);
    CrashPedal* crashPedal() const noexcept { return pedal; }

    // When the analysis sleeps and no job runs or waits, the private chain is
    // released at once.
    void followAnalysis (bool awake);
    bool followsAwake() const noexcept { return awakeNow; }

    // The rack is closing: refuses new jobs and finishes (at once: no job runs).
    void shutdown();
    bool isShutDown() const noexcept { return closed; }

    static constexpr const char* notAvailable = "capture renders are not available in this build";

private:
    juce::AudioPluginFormatManager& formats;
    CrashPedal* pedal = nullptr;
    bool awakeNow = true;
    bool closed = false;

    JUCE_DECLARE_NON_COPYABLE (ShadowRender)
};
}
