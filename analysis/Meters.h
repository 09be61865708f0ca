#pragma once

#include "analysis/PageAllocator.h"
#include "analysis/TruePeak.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <memory>
#include <vector>

namespace dorvel
{
// EBU R128 loudness of one signal (momentary, short-term, integrated, loudness range,
// true peak) with counts of samples near full scale and of flat-topped runs.
//
// Threads: push on the audio thread only: it copies the block into a lock-free queue
// of 8 s and counts clip figures, without a lock or an allocation. The worker
// "Dorvel Meters" drains the queue into the loudness library every 20 ms while awake;
// a reader may drain on its own thread (drainNow) before it reads. prepare, release,
// reset, discardQueued and setAwake come from the owner, who keeps push from running
// during prepare and release.
class Meters
{
public:
    struct Loudness
    {
        double momentaryLufs = -std::numeric_limits<double>::infinity();
        double shortTermLufs = -std::numeric_limits<double>::infinity();
        double integratedLufs = -std::numeric_limits<double>::infinity();
        double rangeLu = 0.0;
        double truePeakDbtp = -std::numeric_limits<double>::infinity();
    };

    struct Clipping
    {
        juce::int64 flatTopRuns = 0;
        double hotRatio = 0.0;
    };

    class Worker : public juce::Thread
    {
    public:
        explicit Worker (Meters& m) : juce::Thread ("Dorvel Meters"), meters (m) {}
        void run() override;

    private:
        Meters& meters;
    };

    static constexpr int libraryMode = 127; // M, S, I, LRA, sample peak, true peak, histogram
    static constexpr int truePeakMode = 1 << 5; // the library's true-peak bit alone
    static constexpr int samplePeakMode = 1 << 4;
    static constexpr double hotLevel = 0.999;
    static constexpr int drainFrames = 8192;
    static constexpr int queueSeconds = 8;

    Meters();
    ~Meters();

    // Throws std::bad_alloc when the queue's pages are refused; the meter is then left
    // without state, queue or worker, as when the library refuses the settings.
    // `mode` is the library's mode; a meter without true peak reads it as not measured.
    void prepare (double sampleRate, int channels, int mode = libraryMode);
    void release();

    void push (const juce::AudioBuffer<float>& buffer) noexcept;

    void drain();
    void drainNow() { drain(); }

    void setAwake (bool awake);
    bool isAwake() const noexcept { return awakeFlag.load(); }

    void discardQueued();
    Loudness snapshot() const;
    Clipping clipping() const noexcept;
    void reset();
    void stopWorker();

    bool hasState() const;
    bool hasWorker() const noexcept { return worker != nullptr; }
    juce::int32 droppedBlocks() const noexcept { return dropped.load(); }
    int queuedSamples() const noexcept { return queue.getNumReady(); }

    // The meter's lock; exposed so that tests can hold it the way a slow reader would.
    juce::SpinLock& meterLock() const noexcept { return lock; }

private:
    void destroyState() noexcept;
    void freeBuffers() noexcept;

    void* state = nullptr; // the library's ebur128_state; its header names an unnamed struct
    mutable juce::SpinLock lock;
    int channels = 2;
    double sampleRate = 48000.0;
    int mode = libraryMode;
    std::unique_ptr<Worker> worker;
    juce::WaitableEvent wake;
    std::atomic<bool> awakeFlag { true };
    juce::AbstractFifo queue { 1 };
    PageFloats storage;
    std::vector<float> scratch;
    TruePeak truePeak; // used under the lock, as the library's state
    std::atomic<juce::int32> dropped { 0 };
    std::vector<juce::int32> runLength;
    std::vector<float> previous;
    std::atomic<juce::int64> hot { 0 };
    std::atomic<juce::int64> checked { 0 };
    std::atomic<juce::int64> flatTops { 0 };
    std::atomic<bool> clearRuns { false };

    JUCE_DECLARE_NON_COPYABLE (Meters)
};
}
