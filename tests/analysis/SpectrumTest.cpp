#include "analysis/FftFactory.h"
#include "analysis/Spectrum.h"
#include "tests/analysis/SignalSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    SpectrumSnapshot analyse (const juce::AudioBuffer<float>& signal, bool detailed, double rate = 48000.0,
                              int seconds = 3)
    {
        Spectrum s;
        s.prepare (rate, seconds, 0);
        feed (signal, 512, [&] (const auto& b) { s.push (b); });
        return s.snapshot (detailed);
    }

    // White noise through a peaking filter: a narrow bump of `gainDb` at `hz`.
    juce::AudioBuffer<float> noiseWithPeak (double hz, double gainDb, double q, int seconds = 3)
    {
        auto signal = noise (1, seconds * 48000, 0.25f, 11);
        if (gainDb != 0.0)
        {
            juce::IIRFilter peak;
            peak.setCoefficients (juce::IIRCoefficients::makePeakFilter (48000.0, hz, q,
                                                                         (float) std::pow (10.0, gainDb / 20.0)));
            peak.processSamples (signal.getWritePointer (0), signal.getNumSamples());
        }
        return signal;
    }
}

// The spectrum's own transform against a plain DFT of the same signal, at the
// spectrum's size and the probe's, and for a signal of one bin's tone exactly.
TEST (Spectrum, PowerTransformMatchesTheDiscreteFourierTransform)
{
    for (const int order : { 4, 12, 14 })
    {
        SCOPED_TRACE (order);
        RealPowerFft fft (order);
        const auto n = fft.size();
        ASSERT_EQ (n, 1 << order);
        juce::Random r (order);
        std::vector<float> signal ((size_t) n);
        for (auto& x : signal)
            x = r.nextFloat() * 2.0f - 1.0f;
        std::copy (signal.begin(), signal.end(), fft.input());
        std::vector<float> powers ((size_t) n / 2 + 1, -1.0f);
        fft.powers (powers.data(), 0.5f);
        EXPECT_TRUE (std::equal (signal.begin(), signal.end(), fft.input())); // the input is kept

        double largest = 0.0;
        for (int k = 0; k <= n / 2; k += (k < 8 || k > n / 2 - 8 ? 1 : std::max (1, n / 64)))
        {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < n; ++i)
            {
                const auto angle = -2.0 * juce::MathConstants<double>::pi * (double) k * i / n;
                re += signal[(size_t) i] * std::cos (angle);
                im += signal[(size_t) i] * std::sin (angle);
            }
            const auto expected = 0.5 * (re * re + im * im);
            largest = std::max (largest, expected);
            EXPECT_NEAR (powers[(size_t) k], expected, 1e-4 * std::max (expected, (double) n)) << "bin " << k;
        }
        EXPECT_GT (largest, 0.0);

        // A cosine of exactly bin 3: all its power in that bin, (n / 2)^2.
        for (int i = 0; i < n; ++i)
            fft.input()[i] = (float) std::cos (2.0 * juce::MathConstants<double>::pi * 3.0 * i / n);
        fft.powers (powers.data(), 1.0f);
        EXPECT_NEAR (powers[3], (float) n * n / 4.0f, 1e-3f * n * n);
        EXPECT_NEAR (powers[4], 0.0f, 1e-3f * n);
    }
}

TEST (Spectrum, TablesAtFortyEightKilohertz)
{
    Spectrum s;
    s.prepare (48000.0, 3, 0);
    EXPECT_EQ (s.decimation(), 4);
    EXPECT_EQ (s.frameCapacity(), 71);
    EXPECT_EQ (s.lowFrameCapacity(), 18);

    // 20 Hz: one bin on the full path (round(20 / 11.71875) = 2), bin 7 on the low path.
    EXPECT_EQ (s.band (0).first, 2);
    EXPECT_EQ (s.band (0).last, 2);
    EXPECT_EQ (s.lowBand (0).first, 7);
    EXPECT_EQ (s.lowBand (0).last, 7);
    // A band's weight is its width in bins spread over the bins it reads.
    const auto lo = 1000.0 / 1.122462048309373, hi = 1000.0 * 1.122462048309373;
    const auto b17 = s.band (17);
    EXPECT_EQ (b17.first, (int) std::ceil (lo / 11.71875));
    EXPECT_EQ (b17.last, (int) std::ceil (hi / 11.71875) - 1);
    EXPECT_NEAR (b17.weight, ((hi - lo) / 11.71875) / (b17.last - b17.first + 1), 1e-5);
    // The top band ends at 22.4 kHz here; at 44.1 kHz it ends at Nyquist, bin 2047.
    EXPECT_EQ (s.band (30).last, (int) std::ceil (20000.0 * 1.122462048309373 / 11.71875) - 1);
    Spectrum cd;
    cd.prepare (44100.0, 3, 0);
    EXPECT_EQ (cd.band (30).last, 2047);
    EXPECT_NEAR (cd.band (30).weight, ((22050.0 - 20000.0 / 1.122462048309373) / (44100.0 / 4096.0))
                                          / (2047 - cd.band (30).first + 1), 1e-4);

    EXPECT_FLOAT_EQ (Spectrum::fineBandHz (12), 80.0f);
    EXPECT_NEAR (Spectrum::fineBandHz (0), 56.57f, 0.01f);
    EXPECT_NEAR (Spectrum::fineBandHz (198), 17222.0f, 1.0f);

    Spectrum slow;
    slow.prepare (12000.0, 3, 0);
    EXPECT_EQ (slow.decimation(), 1);

    // A rate that is not a number is taken as the default 48 kHz.
    Spectrum unusable;
    unusable.prepare (std::nan (""), 3, 0);
    EXPECT_EQ (unusable.decimation(), 4);
    EXPECT_EQ (unusable.band (0).first, 2);
}

TEST (Spectrum, BandsAboveNyquistReadTheFloor)
{
    // At 32 kHz the 20 kHz band starts at 17.8 kHz, above Nyquist: it has no bins.
    Spectrum s;
    s.prepare (32000.0, 3, 0);
    EXPECT_EQ (s.band (30).weight, 0.0f);
    EXPECT_GT (s.band (29).weight, 0.0f); // 16 kHz starts at 14.3 kHz
    feed (noise (1, 3 * 32000, 0.5f, 7), 512, [&] (const auto& b) { s.push (b); });
    const auto snap = s.snapshot (false);
    EXPECT_EQ (snap.bands[30], -120.0f);
    EXPECT_GT (snap.bands[29], -60.0f);
}

TEST (Spectrum, SineSilenceAndHeights)
{
    const auto sine = analyse (sineSegments ({ { -6.0, 3.0 } }, 1000.0, 48000.0, 2), false);
    const auto loudest = std::max_element (sine.bands.begin(), sine.bands.end()) - sine.bands.begin();
    EXPECT_EQ (loudest, 17);
    for (int k = 0; k < 31; ++k)
    {
        if (k == 17)
            continue;
        EXPECT_LT (sine.bands[(size_t) k], sine.bands[17] - 20.0f) << k;
    }
    EXPECT_NEAR (sine.centroid, 1000.0f, 30.0f);
    EXPECT_TRUE (sine.resonances.empty());
    EXPECT_TRUE (sine.localExcessDb.empty());

    const auto silence = analyse (constant (2, 3 * 48000, 0.0f), true);
    for (auto b : silence.bands)
        EXPECT_EQ (b, -120.0f);
    EXPECT_EQ (silence.centroid, 0.0f);
    EXPECT_EQ (silence.sibilancePeakRelative, -120.0f);
    EXPECT_EQ (silence.noiseFloor, -120.0f);
    EXPECT_TRUE (silence.resonances.empty());
    EXPECT_EQ (silence.localExcessDb, std::vector<float> (199, 0.0f));

    // Nothing pushed: the defaults.
    Spectrum s;
    s.prepare (48000.0, 3, 0);
    const auto empty = s.snapshot (true);
    EXPECT_EQ (empty.bands[0], -120.0f);
    EXPECT_EQ (empty.sibilance, -120.0f);
    EXPECT_TRUE (empty.localExcessDb.empty());

    std::vector<float> profile (199, 0.0f);
    profile[12] = 5.0f;
    profile[198] = 7.0f;
    EXPECT_EQ (Spectrum::heightAt (profile, 80.0f), 5.0f);
    EXPECT_EQ (Spectrum::heightAt (profile, 40000.0f), 7.0f); // clamped to the top band
    EXPECT_EQ (Spectrum::heightAt (profile, 0.0f), 0.0f);
    EXPECT_EQ (Spectrum::heightAt ({}, 80.0f), 0.0f);
}

TEST (Spectrum, LowPathMeasuresTheLowestBands)
{
    // 25 Hz falls between the full path's bins 2 and 3; the low path resolves it
    // into its own band, well above the 20 Hz and 40 Hz bands. A Hann-windowed sine
    // of amplitude A spreads 1.5 A^2 over its bins: -4.3 dB at A = 0.5.
    const auto snap = analyse (sineSegments ({ { -6.0, 3.0 } }, 25.0, 48000.0, 1), false);
    EXPECT_NEAR (snap.bands[1], -4.26f, 1.0f);
    EXPECT_LT (snap.bands[0], snap.bands[1] - 10.0f);
    EXPECT_LT (snap.bands[3], snap.bands[1] - 20.0f);
    EXPECT_GT (snap.sub, snap.sibilance + 40.0f);
}

TEST (Spectrum, HopPhaseDelaysTheFirstFrame)
{
    // The first frame comes after 2048 + phase samples; after a discard, after
    // 4096 + phase fresh ones. Frames made before the discard stay.
    Spectrum s;
    s.prepare (48000.0, 3, 1000);
    const auto tone = sineSegments ({ { -6.0, 1.0 } }, 1000.0, 48000.0, 1);
    auto framesAfter = [&] (int samples)
    {
        juce::AudioBuffer<float> part (const_cast<float* const*> (tone.getArrayOfReadPointers()), 1, 0, samples);
        s.push (part);
        return s.snapshot (false).bands[17] > -120.0f;
    };
    EXPECT_FALSE (framesAfter (3047));
    EXPECT_TRUE (framesAfter (1));

    s.reset();
    s.discardQueued();
    EXPECT_FALSE (framesAfter (5095));
    EXPECT_TRUE (framesAfter (1));
}

// A host may call with any block size, and change it: the figures are the same to the
// last bit as when the audio came one sample at a time, across frames, the low path's
// decimation and a discard.
TEST (Spectrum, TheBlockSizeChangesNothing)
{
    struct Case
    {
        double rate;
        int phase;
    };
    for (const auto c : { Case { 48000.0, 0 }, Case { 44100.0, 700 }, Case { 96000.0, 2047 } })
    {
        const auto music = musicLike (2.5, 5, -1.0, c.rate);
        auto run = [&] (int blockSize)
        {
            Spectrum s;
            s.prepare (c.rate, 3, c.phase);
            const auto half = music.getNumSamples() / 2;
            juce::AudioBuffer<float> first (const_cast<float* const*> (music.getArrayOfReadPointers()), 2, 0, half);
            juce::AudioBuffer<float> second (const_cast<float* const*> (music.getArrayOfReadPointers()), 2, half,
                                             music.getNumSamples() - half);
            feed (first, blockSize, [&] (const auto& b) { s.push (b); });
            s.discardQueued();
            feed (second, blockSize, [&] (const auto& b) { s.push (b); });
            return s.snapshot (true);
        };
        const auto reference = run (1);
        ASSERT_EQ (reference.localExcessDb.size(), 199u);
        for (const auto blockSize : { 7, 255, 256, 257, 512, 4096, 10000 })
        {
            SCOPED_TRACE (juce::String (c.rate) + " Hz, blocks of " + juce::String (blockSize));
            const auto snap = run (blockSize);
            EXPECT_EQ (snap.bands, reference.bands);
            EXPECT_EQ (snap.centroid, reference.centroid);
            EXPECT_EQ (snap.sibilance, reference.sibilance);
            EXPECT_EQ (snap.sub, reference.sub);
            EXPECT_EQ (snap.noiseFloor, reference.noiseFloor);
            EXPECT_EQ (snap.sibilancePeakRelative, reference.sibilancePeakRelative);
            EXPECT_EQ (snap.localExcessDb, reference.localExcessDb);
            ASSERT_EQ (snap.resonances.size(), reference.resonances.size());
            for (size_t i = 0; i < snap.resonances.size(); ++i)
            {
                EXPECT_EQ (snap.resonances[i].hz, reference.resonances[i].hz);
                EXPECT_EQ (snap.resonances[i].aboveLocalDb, reference.resonances[i].aboveLocalDb);
            }
        }
    }
}

TEST (Spectrum, FindsANarrowPeakInNoiseAndNotAShallowOne)
{
    const auto found = analyse (noiseWithPeak (2000.0, 12.0, 8.0), true);
    ASSERT_FALSE (found.resonances.empty());
    EXPECT_NEAR (found.resonances[0].hz, 2000.0f, 2000.0f * 0.03f);
    EXPECT_GE (found.resonances[0].aboveLocalDb, 4.0f);
    EXPECT_GT (found.resonances[0].steady, 0.5f);
    EXPECT_GT (Spectrum::heightAt (found.localExcessDb, 2000.0f), 4.0f);

    const auto shallow = analyse (noiseWithPeak (2000.0, 3.9, 8.0), true);
    EXPECT_TRUE (shallow.resonances.empty());
    // The bar lies between: a 6 dB bump of the same shape is reported.
    EXPECT_EQ (analyse (noiseWithPeak (2000.0, 6.0, 8.0), true).resonances.size(), 1u);

    const auto flat = analyse (noiseWithPeak (2000.0, 0.0, 8.0), true);
    EXPECT_TRUE (flat.resonances.empty());
    EXPECT_EQ (flat.localExcessDb.size(), 199u);
}

TEST (Spectrum, KeepsAtMostFiveResonancesTallestFirst)
{
    auto signal = noise (1, 3 * 48000, 0.25f, 11);
    const double centres[] = { 300.0, 600.0, 1200.0, 2400.0, 4800.0, 9600.0 };
    const double gains[] = { 8.0, 10.0, 12.0, 14.0, 16.0, 18.0 };
    for (int i = 0; i < 6; ++i)
    {
        juce::IIRFilter peak;
        peak.setCoefficients (juce::IIRCoefficients::makePeakFilter (48000.0, centres[i], 8.0,
                                                                     (float) std::pow (10.0, gains[i] / 20.0)));
        peak.processSamples (signal.getWritePointer (0), signal.getNumSamples());
    }
    const auto snap = analyse (signal, true);
    ASSERT_EQ (snap.resonances.size(), 5u);
    for (size_t i = 1; i < snap.resonances.size(); ++i)
        EXPECT_GE (snap.resonances[i - 1].aboveLocalDb, snap.resonances[i].aboveLocalDb);
    EXPECT_NEAR (snap.resonances[0].hz, 9600.0f, 9600.0f * 0.03f);
}

TEST (Spectrum, BusyLockDropsTheBlock)
{
    Spectrum s;
    s.prepare (48000.0, 3, 0);
    {
        const juce::SpinLock::ScopedLockType held (s.spectrumLock());
        s.push (constant (1, 4096, 0.5f));
    }
    EXPECT_EQ (s.droppedBlocks(), 1);
    EXPECT_EQ (s.snapshot (false).bands[17], -120.0f);

    s.release();
    s.push (constant (1, 4096, 0.5f)); // released: ignored
    EXPECT_EQ (s.snapshot (false).bands[0], -120.0f);
}
}
