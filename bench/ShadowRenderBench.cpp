// A capture measurement's speed: a 30 s, 48 kHz stereo clip rendered with
// ShadowRender::measure through 4 slots of an in-process stereo biquad, taps
// included. Prints the render's "rendered_faster_than_realtime_x" and, from the
// same run, what two parts of it cost by themselves:
//   bare_loudness_s  bare loudness library states fed the same audio: the engine's
//                    two sides (with true peak) and the five tap points (without)
//   fft_s            the spectrum transforms of the render (2 engine sides, and a
//                    spectrum and a side spectrum at each tap point), counted, times
//                    the measured cost of one transform
// and the render's speed without those two ("rendered_without_both_x").
//
//   shadow_render_bench
#include "analysis/ShadowRender.h"
#include "analysis/FftFactory.h"
#include "bench/BenchPlugins.h"

#include <ebur128.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
using namespace dorvel;

constexpr double rate = 48000.0;
constexpr int seconds = 30;
constexpr int slots = 4;
constexpr int tapPoints = slots + 1;

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

dorvel::Clip noiseClip (int samples)
{
    dorvel::Clip clip;
    clip.sampleRate = rate;
    clip.bpm = 120.0;
    clip.audio.setSize (2, samples);
    juce::Random random (3);
    for (int i = 0; i < samples; ++i)
    {
        const auto level = (i / 24000) % 2 == 0 ? 0.3f : 0.05f;
        clip.audio.setSample (0, i, level * (random.nextFloat() * 2.0f - 1.0f));
        clip.audio.setSample (1, i, level * (random.nextFloat() * 2.0f - 1.0f));
    }
    dorvel::Clip::Segment segment;
    segment.hostSample = 0;
    segment.bpm = 120.0;
    juce::AudioPlayHead::PositionInfo p;
    p.setTimeInSamples (0);
    p.setTimeInSeconds (0.0);
    p.setBpm (120.0);
    p.setPpqPosition (0.0);
    p.setPpqPositionOfLastBarStart (0.0);
    p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    p.setIsPlaying (true);
    segment.position = p;
    clip.segments = { segment };
    return clip;
}

// Seconds the bare library takes for the clip in `states` states of `mode`, fed in blocks of 512.
double bareLoudnessSeconds (const dorvel::Clip& clip, int states, int mode)
{
    std::vector<ebur128_state*> meters;
    for (int i = 0; i < states; ++i)
        meters.push_back (ebur128_init (2, (unsigned long) rate, mode));
    const auto n = clip.audio.getNumSamples();
    std::vector<float> frames ((size_t) 512 * 2);
    const auto began = nowMs();
    for (int start = 0; start < n; start += 512)
    {
        const auto length = std::min (512, n - start);
        for (int i = 0; i < length; ++i)
            for (int ch = 0; ch < 2; ++ch)
                frames[(size_t) (i * 2 + ch)] = clip.audio.getSample (ch, start + i);
        for (auto* m : meters)
            ebur128_add_frames_float (m, frames.data(), (size_t) length);
    }
    const auto took = (nowMs() - began) / 1000.0;
    for (auto* m : meters)
    {
        double peak = 0.0;
        if ((mode & EBUR128_MODE_TRUE_PEAK) == EBUR128_MODE_TRUE_PEAK)
            ebur128_true_peak (m, 0, &peak);
        ebur128_destroy (&m);
    }
    return took;
}

// Milliseconds of one spectrum transform, as the analysers make it.
double transformMs()
{
    auto fft = dorvel::makeFft (dorvel::Spectrum::fftOrder);
    std::vector<float> work ((size_t) dorvel::Spectrum::fftSize * 2);
    juce::Random random (5);
    constexpr int reps = 400;
    const auto began = nowMs();
    for (int r = 0; r < reps; ++r)
    {
        for (int i = 0; i < dorvel::Spectrum::fftSize; ++i)
            work[(size_t) i] = random.nextFloat();
        fft->performFrequencyOnlyForwardTransform (work.data(), true);
    }
    return (nowMs() - began) / reps;
}
}

int main()
{
    const juce::ScopedJuceInitialiser_GUI framework;
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new dorvel::bench::BenchFormat());

    dorvel::RackChain live (formats);
    live.prepare (rate, 512, 2);
    for (int i = 0; i < slots; ++i)
    {
        juce::String error;
        live.insertSlot (live.createSlot (dorvel::bench::BenchFormat::biquad(), error));
    }

    const auto clip = noiseClip ((int) rate * seconds);
    juce::String error;
    dorvel::ShadowRender shadow (formats);
    shadow.measure (live, noiseClip ((int) rate), error); // builds and prepares the copy
    const auto result = shadow.measure (live, clip, error);
    if (! result.isObject())
    {
        std::printf ("measure failed: %s\n", error.toRawUTF8());
        return 1;
    }

    const auto x = (double) result.getProperty ("rendered_faster_than_realtime_x", 0.0);
    const auto renderS = seconds / x;
    const auto loudnessS = bareLoudnessSeconds (clip, 2, dorvel::Meters::libraryMode)
                           + bareLoudnessSeconds (clip, tapPoints, dorvel::SlotTaps::meterMode);

    // Each spectrum transforms every hop, and its low path every hop of the decimated signal.
    dorvel::Spectrum probe;
    probe.prepare (rate, 1, 0);
    const auto n = (double) clip.audio.getNumSamples();
    const auto perSpectrum = std::floor (n / dorvel::Spectrum::hop)
                             + std::floor (n / probe.decimation() / dorvel::Spectrum::hop);
    const auto transforms = perSpectrum * (2 + 2 * tapPoints);
    const auto oneMs = transformMs();
    const auto fftS = transforms * oneMs / 1000.0;

    const auto rest = renderS - loudnessS - fftS;
    std::printf ("rendered_faster_than_realtime_x %.1f (render %.2f s for %d s)\n", x, renderS, seconds);
    std::printf ("bare_loudness_s %.2f (2 engine sides with true peak, %d tap points without)\n", loudnessS, tapPoints);
    std::printf ("fft_s %.2f (%.0f transforms x %.3f ms)\n", fftS, transforms, oneMs);
    std::printf ("rendered_without_both_x %.1f (%.2f s)\n", rest > 0.0 ? seconds / rest : 0.0, rest);
    std::printf ("timing_ms %s\n", juce::JSON::toString (result.getProperty ("timing_ms", {}), true).toRawUTF8());
    return 0;
}
