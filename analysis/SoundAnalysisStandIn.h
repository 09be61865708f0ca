#pragma once

#include "analysis/FramePower.h"
#include "analysis/SoundClassifierBackend.h"

#include <vector>

namespace dorvel
{
// Stands in for the operating system's built-in sound classifier (SoundAnalysis),
// which this platform lacks. It knows no instruments: it tells five broad kinds of
// sound apart by plain measurements, and its labels say where they come from
// ("standin.quiet", "standin.tonal", "standin.noisy", "standin.percussive",
// "standin.bass").
//
// Per window: L = the level of its mean square in dB (at least -120); quiet =
// (-50 - L) / 20 within 0..1 and a = 1 - quiet; the power spectrum averaged over
// 4096-point Hann frames at a 2048 hop (one zero-padded frame when the window is
// shorter); its flatness (geometric over arithmetic mean of the bins from 50 Hz to
// 16 kHz or 0.45 x the rate, the lower) and its bass share (power below 250 Hz over
// all power), both 0 without power; the onsets per second of the transient
// detector's rule, run over the whole stretch with its first 0.1 s ignored (where
// the rule's envelopes start from silence). Confidences: quiet, a (1 - flatness),
// a flatness, a min(1, onsets per second / 8) and a bass, each reported when above 0.
class SoundAnalysisStandIn final : public SoundClassifierBackend
{
public:
    static constexpr const char* quiet = "standin.quiet";
    static constexpr const char* tonal = "standin.tonal";
    static constexpr const char* noisy = "standin.noisy";
    static constexpr const char* percussive = "standin.percussive";
    static constexpr const char* bass = "standin.bass";

    bool begin (const float* samples, int count, double sampleRate) override;
    Window classify (int start, int length) override;

private:
    const float* samples = nullptr;
    int count = 0;
    double sampleRate = 0.0;
    std::vector<int> onsets;
    FramePower frames;
    std::vector<double> power;
};
}
