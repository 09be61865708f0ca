#pragma once

#include "analysis/LevelWindow.h"
#include "analysis/Meters.h"
#include "analysis/Microdynamics.h"
#include "analysis/PageAllocator.h"
#include "analysis/Spectrum.h"
#include "analysis/StereoAndTransients.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace dorvel
{
// Analyses a rack's input and output side by side (loudness, spectrum, level frames,
// onsets, micro-dynamics) and turns both into the analysis snapshot that every
// measurement reports. It also keeps the last 4 s of the input as mono samples.
//
// The live engine of a processor is fed by the audio callback and is awake only while
// someone may read it; a private engine beside an offline render is prepared per
// section, fed by the render worker and read once at its end (section mode).
//
// A generation number separates runs: every preparation, wake-up and reset starts a
// new one, and readers see only frames of the current one. The output side's frame
// grid is shifted by the chain's latency, so frame k of both sides is the same music.
//
// Threads: pushInput and pushOutput on the audio thread (or the render worker) only;
// they never wait and never allocate, and count themselves in and out so that
// prepare and setAwake (serialised by the engine's mutex) touch the buffers only when
// no block is inside, waiting at most 200 ms for one. reset, setOutputLatency,
// snapshot and copyRecentInputMono take no engine lock; they work through the
// analysers' own locks.
class AnalysisEngine
{
public:
    static constexpr double defaultSampleRate = 48000.0;
    static constexpr int defaultChannels = 2;
    static constexpr int defaultWindowSeconds = 3;
    static constexpr int historySeconds = 4;
    static constexpr int waitLimitMs = 200;
    static constexpr int retryWaitLimitMs = 20;

    // One side's analysers, at their defaults until the engine allocates.
    struct SideReading;
    struct Side
    {
        Meters meters;
        Spectrum spectrum;
        LevelWindow levels;
        TransientDetector transients;
        Microdynamics micro;
        std::vector<double> shortTerm; // short-term loudness values taken in section mode

        SideReading read (juce::uint32 generation) const;
    };

    // A plain reading of one side.
    struct SideReading
    {
        double momentaryLufs = 0.0, shortTermLufs = 0.0, integratedLufs = 0.0, rangeLu = 0.0, truePeakDbtp = 0.0;
        double rmsDb = -120.0, crestDb = 0.0, correlation = 1.0, widthDb = -120.0;
        juce::int32 frames = 0;
        SpectrumSnapshot spectrum;
        float onsetsPerSecond = 0.0f;
        double hardClipRatio = 0.0;
        juce::int64 flatTopRuns = 0;
        double ldrDb = 0.0; // NaN when not measurable
    };

    // The spectrum hop phase of a new engine: a process-wide counter raised by one per
    // call, times 1266, masked with 0x7fe (even values 0..2046: 0, 1266, 484, 1750, ...),
    // so that the FFTs of the engines of one process fall on different blocks.
    static int nextInstancePhase() noexcept;

    // Awake, unprepared, nothing allocated: 48000 Hz, 2 channels, a 3 s window.
    AnalysisEngine();
    explicit AnalysisEngine (int instancePhase);
    ~AnalysisEngine();

    // The host's preparation: rate, channel count, window in seconds, and whether the
    // spectra use the staggered hop phase. A rate that is not a positive finite number
    // prepares nothing and leaves the engine unprepared.
    void prepare (double sampleRate, int channels, int windowSeconds, bool staggered);

    // The private engine before an offline render of `seconds` of audio.
    void prepareSection (double sampleRate, int channels, double seconds);

    // Audio thread (or the render worker).
    void pushInput (const juce::AudioBuffer<float>&) noexcept;
    void pushOutput (const juce::AudioBuffer<float>&) noexcept;

    // Wakes or puts the analysis to sleep; repeated calls with the same wish cost
    // nothing unless an earlier release is still pending.
    void setAwake (bool wanted);

    // Starts every reading again (a new generation); drops the queued loudness audio.
    void reset();

    // The chain's latency in samples (negative as 0): the output side's grid offset.
    void setOutputLatency (int samples) noexcept;

    // Section mode only: drains one side's loudness queue and keeps its short-term loudness.
    void sampleShortTerm (bool outputSide);

    // The newest `seconds` (0..4) of the input as mono samples, oldest first; zeros
    // where there is no history.
    void copyRecentInputMono (std::vector<float>& out, int seconds) const;

    // Feeds the queued loudness audio of both sides into their meters on this thread.
    void drainNow() const;

    // The side object of the snapshot, without "space" and the section figures.
    static juce::var sideObject (const SideReading& reading);

    // "lufs_s_dist" and "plr_db" of a side in section mode.
    void addSectionFigures (juce::var& sideObject, const SideReading& reading,
                            const std::vector<double>& shortTermSamples) const;

    // True peak minus integrated loudness, or null when either is not measurable.
    static juce::var plrDb (double truePeakDbtp, double integratedLufs);

    // The "change" object between the two sides' readings of a generation.
    juce::var changeVar (const SideReading& input, const SideReading& output, juce::uint32 generation) const;

    // The analysis snapshot (message thread or render worker).
    juce::var snapshot() const;

    int instancePhase() const noexcept { return phase; }
    int outputLatency() const noexcept { return outputSide.levels.requestedOffset(); }
    bool isAwake() const noexcept { return awake.load(); }
    bool isPrepared() const;
    bool isAllocated() const;
    bool releasePending() const;
    double sampleRate() const;
    int channels() const;
    int windowSeconds() const;
    juce::uint32 currentGeneration() const noexcept { return generation.load(); }
    juce::int64 droppedHistoryBlocks() const noexcept { return droppedHistory.load(); }
    const Side& input() const noexcept { return inputSide; }
    const Side& output() const noexcept { return outputSide; }

    // For tests: runs on the audio thread inside pushInput, after the block counted
    // itself in and took its generation, so that a test can hold a block in flight.
    // Set it before the audio runs.
    std::function<void()> insideInputHook;

private:
    bool prepareLocked (double rate, int channelCount, int window, bool staggeredPhase);
    void allocate();
    void releaseAll();
    bool allocateOrSleep();
    bool waitForBlocks (int limitMs) const;
    void raiseGeneration() noexcept;
    void resetAnalysers();
    void zeroHistory();
    void clearShortTerm();

    Side inputSide, outputSide;
    // Settings written under `lock` and read by the readers without it.
    std::atomic<int> windowSecs { defaultWindowSeconds };
    std::atomic<double> rate { defaultSampleRate };
    std::atomic<int> channelCount { defaultChannels };
    std::atomic<bool> sectionMode { false };
    std::atomic<double> sectionSeconds { 0.0 };
    bool staggered = false;
    const int phase;
    std::atomic<juce::uint32> generation { 1 };
    std::atomic<juce::uint32> generationSeen { 0 };
    std::atomic<bool> awake { true };
    bool inputPushed = false; // audio thread only
    std::atomic<int> blocksInFlight { 0 };
    bool prepared = false;
    bool pendingRelease = false;
    bool slowRelease = false;
    bool allocated = false;
    mutable std::mutex lock;
    mutable std::mutex buffersLock;   // analysers resized or freed, against their readers
    mutable std::mutex shortTermLock; // the sides' short-term samples
    mutable juce::SpinLock historyLock;
    std::atomic<juce::int64> droppedHistory { 0 };
    PageFloats history;
    juce::int32 historyWrite = 0;

    JUCE_DECLARE_NON_COPYABLE (AnalysisEngine)
};
}
