#pragma once

#include "analysis/FftFactory.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace dorvel
{
// A narrow region whose level stands above its surroundings.
struct Resonance
{
    float hz = 0.0f;           // interpolated centre
    float aboveLocalDb = 0.0f; // typical height above the neighbourhood
    float steady = 0.0f;       // share of the loud frames in which it stood out, 0..1
};

struct SpectrumSnapshot
{
    std::array<float, 31> bands {};      // average third-octave levels in dB
    float centroid = 0.0f;               // Hz
    float sibilance = -120.0f;           // 5..9 kHz power in dB
    float sub = -120.0f;                 // power below 80 Hz in dB
    float sibilanceRelative = 0.0f;      // sibilance minus the total level
    float subRelative = 0.0f;            // sub minus the total level
    float noiseFloor = -120.0f;          // 10th-percentile frame power in dB
    float sibilancePeakRelative = -120.0f;
    std::vector<float> localExcessDb;    // detailed only: 199 fine-band heights above their surroundings
    std::vector<Resonance> resonances;   // detailed only: at most 5, tallest first
};

// The tone of one signal: a 4096-point FFT of the mono mix every 2048 samples, as
// third-octave and 1/24-octave band powers, with a low path (2 kHz low-pass, about
// 12 kHz after decimation) for the twelve bands from 20 to 250 Hz.
//
// Threads: push on the audio thread (or an offline render thread) only; it try-locks
// and drops a whole block (counted) when the lock is busy, and never allocates.
// prepare, release, reset and discardQueued take the lock; the owner keeps push from
// running during prepare and release. snapshot copies under the lock and works
// outside it.
class Spectrum
{
public:
    static constexpr int fftOrder = 12;
    static constexpr int fftSize = 1 << fftOrder;
    static constexpr int hop = fftSize / 2;
    static constexpr int numBands = 31;
    static constexpr int numLowBands = 12;
    static constexpr int numFineBands = 199;

    struct Frame
    {
        float band[numBands] {};
        float fine[numFineBands] {};
        float centroid = 0.0f;
        float sibilance = 0.0f;
        float sub = 0.0f;
        float total = 0.0f;
    };

    struct LowFrame
    {
        float band[numLowBands] {};
    };

    // Which bins a band sums and by what it scales their sum.
    struct BandTable
    {
        int first = 1;
        int last = 1;
        float weight = 0.0f;
    };

    static const std::array<float, numBands>& bandCentersHz();
    static float fineBandHz (int i);
    static float heightAt (const std::vector<float>& fineProfile, float hz);

    Spectrum();

    void prepare (double sampleRate, int windowSeconds, int phase);
    void release();
    void push (const juce::AudioBuffer<float>& buffer) noexcept;
    void reset();
    void discardQueued();
    SpectrumSnapshot snapshot (bool detailed) const;

    juce::int64 droppedBlocks() const noexcept { return dropped.load(); }
    int decimation() const noexcept { return decimationFactor; }
    int frameCapacity() const noexcept { return (int) frames.size(); }
    int lowFrameCapacity() const noexcept { return (int) lowFrames.size(); }
    BandTable band (int k) const noexcept { return bands[(size_t) k]; }
    BandTable lowBand (int k) const noexcept { return lowBands[(size_t) k]; }
    BandTable fineBand (int k) const noexcept { return fineBands[(size_t) k]; }

    // The lock; exposed so that tests can hold it the way a slow reader would.
    juce::SpinLock& spectrumLock() const noexcept { return lock; }

private:
    static constexpr int monoStretch = 256;

    void pushFullRate (const float* mono, int length) noexcept;
    void pushLowRate (const float* mono, int length) noexcept;
    void processFrame() noexcept;
    void processLowFrame() noexcept;
    void transform (const std::vector<float>& ring, int oldest) noexcept;

    double sampleRate = 48000.0;
    std::unique_ptr<RealPowerFft> fft;
    juce::dsp::WindowingFunction<float> window;
    std::vector<float> input;
    juce::int32 writePos = 0;
    juce::int32 hopCounter = 0;
    juce::int32 phase = 0;
    std::vector<float> work;
    std::vector<Frame> frames;
    juce::int32 frameHead = 0;
    juce::int32 framesFilled = 0;
    mutable juce::SpinLock lock;
    std::atomic<juce::int64> dropped { 0 };
    std::array<BandTable, numBands> bands {};
    BandTable sibilanceBins, subBins; // bin ranges only; last < first when empty

    juce::int32 decimationFactor = 1;
    juce::int32 decimationCounter = 0;
    juce::int32 lowWritePos = 0;
    juce::int32 lowHopCounter = 0;
    juce::int32 lowFrameHead = 0;
    juce::int32 lowFramesFilled = 0;
    double lowPass[3][5] {};
    double lowState[3][2] {};
    std::vector<float> lowInput;
    std::vector<LowFrame> lowFrames;
    std::array<BandTable, numLowBands> lowBands {};
    std::array<BandTable, numFineBands> fineBands {};
};
}
