#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <mutex>

namespace dorvel
{
// The analysis of the rack's live input and output. The processor feeds it every
// host block (the dry input before the chain, the processed output after it) and
// wakes it while someone may read it.
//
// This build has no analysers yet: the engine keeps its settings, its wake state
// and the output latency, counts the blocks it would analyse, and answers every
// reading with "not available".
//
// Threads: prepare and setAwake on the message thread or a host thread, under the
// engine's mutex; pushInput and pushOutput on the audio thread, which never waits.
class AnalysisEngine
{
public:
    static constexpr double defaultSampleRate = 48000.0;
    static constexpr int defaultChannels = 2;
    static constexpr int defaultWindowSeconds = 3;

    // The spectrum hop phase of a new instance: a process-wide counter raised by
    // one per call, times 1266, masked with 0x7fe (an even number 0..2046), so
    // racks of one process analyse on different hops.
    static int nextInstancePhase() noexcept;

    // With the defaults (48000 Hz, 2 channels, a 3-second window), awake.
    explicit AnalysisEngine (int instancePhase);

    int instancePhase() const noexcept { return phase; }

    // The host's rate, the rack's channel count, the analysis window in seconds and
    // live mode (the spectrum hops use the instance phase).
    void prepare (double sampleRate, int channels, int windowSeconds, bool liveMode);

    // Audio thread. The input block, when awake; never blocks.
    void pushInput (const juce::AudioBuffer<float>&) noexcept;

    // Audio thread. The output block of the same host block: taken only when its
    // input was taken awake and nothing was re-prepared in between.
    void pushOutput (const juce::AudioBuffer<float>&) noexcept;

    // The chain latency in samples (negative as 0), so that output frame k lines
    // up with input frame k.
    void setOutputLatency (int samples) noexcept;
    int outputLatency() const noexcept { return latency.load(); }

    // Starts the readings again: a new generation, so an output block whose input
    // came before it is not taken.
    void reset();

    // Lets the loudness meters finish their queued work on the calling thread; with
    // no meters in this build, nothing.
    void drainNow() const {}

    // Takes a short-term loudness sample of one side in section mode; with no
    // meters in this build, nothing.
    void sampleShortTerm (bool /*outputSide*/) {}

    // Message thread. Calling it with the current state does nothing.
    void setAwake (bool awake);
    bool isAwake() const noexcept { return awakeNow.load(); }

    // The analysis snapshot of the measuring tools: {"ok": false, "error": ...}.
    juce::var snapshot() const;

    // What was asked of the engine so far.
    struct Settings
    {
        double sampleRate = defaultSampleRate;
        int channels = defaultChannels;
        int windowSeconds = defaultWindowSeconds;
        bool liveMode = false;
        int prepareCount = 0;
    };
    Settings settings() const;

    juce::uint64 inputBlocks() const noexcept { return inputCount.load(); }
    juce::uint64 outputBlocks() const noexcept { return outputCount.load(); }

    static constexpr const char* notAvailable = "the analysis is not available in this build";

private:
    const int phase;
    mutable std::mutex mutex;
    Settings current;
    std::atomic<bool> awakeNow { true };
    std::atomic<int> latency { 0 };
    std::atomic<juce::uint32> generation { 1 };
    std::atomic<juce::uint32> inputGeneration { 0 }; // generation of the last input taken awake; 0 = none
    std::atomic<juce::uint64> inputCount { 0 };
    std::atomic<juce::uint64> outputCount { 0 };

    JUCE_DECLARE_NON_COPYABLE (AnalysisEngine)
};
}
