#pragma once

#include <vector>

namespace dorvel
{
// The true peak of each channel of a signal after ITU-R BS.1770: the largest
// magnitude of the signal oversampled 4 times (2 times from 96 kHz, not at all from
// 192 kHz), with the interpolator the loudness library uses for its own true peak (a
// 49-tap Hann-windowed sinc, split into one sub-filter per phase), so that the two
// agree. The samples themselves count too.
//
// The library's own true peak computes every oversampled value; this one first
// bounds each run of samples by the sum of the filter's magnitudes times the run's
// largest sample and skips the filtering of runs that cannot raise the peak, which is
// most of music once its loud part has passed.
//
// One thread at a time. prepare allocates; add and reset do not.
class TruePeak
{
public:
    void prepare (int channels, double sampleRate);
    void reset() noexcept;

    // `frames` frames of interleaved audio over the prepared channels.
    void add (const float* interleaved, int frames) noexcept;

    // The linear peak of a channel so far (0 before any audio, or for a channel out of range).
    double peak (int channel) const noexcept;

    int factor() const noexcept { return oversampling; }

private:
    static constexpr int designTaps = 49;
    static constexpr int run = 64; // samples filtered together

    void filterRun (int channel, int count) noexcept;

    int channels = 0;
    int oversampling = 4;
    int taps = 13;          // per phase
    std::vector<float> phaseTaps; // (oversampling - 1) phases x taps, oldest sample first
    float gainBound = 1.0f; // the largest sum of a phase's coefficient magnitudes
    std::vector<float> lines; // per channel: the last taps - 1 samples, then the run
    std::vector<float> outputs;
    std::vector<float> peaks;
};
}
