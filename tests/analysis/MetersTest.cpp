#include "analysis/Meters.h"
#include "tests/analysis/SignalSupport.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Pushes the signal in host-sized blocks and drains on this thread after each,
    // as a reader would, so the 8 s queue never overflows however fast the test runs.
    void measure (Meters& m, const juce::AudioBuffer<float>& signal, int blockSize = 512,
                  const std::function<void (juce::int64)>& after = {})
    {
        feed (signal, blockSize, [&] (const auto& b) { m.push (b); },
              [&] (juce::int64 fed)
              {
                  m.drainNow();
                  if (after)
                      after (fed);
              });
        EXPECT_EQ (m.droppedBlocks(), 0);
    }

    Meters::Loudness loudnessOf (const std::vector<Segment>& segments, double hz = 1000.0)
    {
        Meters m;
        m.prepare (48000.0, 2);
        measure (m, sineSegments (segments, hz));
        return m.snapshot();
    }
}

// EBU Tech 3341 minimum requirements, stereo 1 kHz sines at 48 kHz.
TEST (MetersLoudness, Tech3341SteadyTones)
{
    for (const auto level : { -23.0, -33.0 })
    {
        const auto l = loudnessOf ({ { level, 20.0 } });
        EXPECT_NEAR (l.momentaryLufs, level, 0.1) << level;
        EXPECT_NEAR (l.shortTermLufs, level, 0.1) << level;
        EXPECT_NEAR (l.integratedLufs, level, 0.1) << level;
    }
}

TEST (MetersLoudness, Tech3341IntegratedGating)
{
    const std::vector<std::vector<Segment>> cases {
        { { -36.0, 10.0 }, { -23.0, 60.0 }, { -36.0, 10.0 } },
        { { -72.0, 10.0 }, { -36.0, 10.0 }, { -23.0, 60.0 }, { -36.0, 10.0 }, { -72.0, 10.0 } },
        { { -26.0, 20.0 }, { -20.0, 20.1 }, { -26.0, 20.0 } },
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_NEAR (loudnessOf (cases[i]).integratedLufs, -23.0, 0.1) << "case " << i + 3;
}

TEST (MetersLoudness, Tech3341ShortTermOfAlternatingTones)
{
    std::vector<Segment> segments;
    for (int i = 0; i < 5; ++i)
    {
        segments.push_back ({ -20.0, 1.34 });
        segments.push_back ({ -30.0, 1.66 });
    }
    Meters m;
    m.prepare (48000.0, 2);
    int checks = 0;
    // 480-sample blocks land on every 0.1 s.
    measure (m, sineSegments (segments), 480,
             [&] (juce::int64 fed)
             {
                 if (fed >= 3 * 48000 && fed % 4800 == 0)
                 {
                     ++checks;
                     EXPECT_NEAR (m.snapshot().shortTermLufs, -23.0, 0.1) << fed / 48000.0 << " s";
                 }
             });
    EXPECT_EQ (checks, 121);
}

TEST (MetersLoudness, TruePeakOfInterSampleOvers)
{
    // 12 kHz at 45 degrees: the samples sit at 0.707 of the amplitude, so an
    // amplitude of 1.41 peaks near +3 dBTP while no sample reaches 0.999.
    for (const auto& [amplitude, expected] : { std::pair { 0.5, -6.0 }, std::pair { 1.41, 3.0 } })
    {
        const int n = 48000, fade = 4800;
        juce::AudioBuffer<float> signal (2, n);
        for (int i = 0; i < n; ++i)
        {
            const auto ramp = std::min ({ 1.0, (double) i / fade, (double) (n - 1 - i) / fade });
            const auto v = (float) (amplitude * ramp
                                    * std::sin (2.0 * juce::MathConstants<double>::pi * 12000.0 * i / 48000.0
                                                + juce::MathConstants<double>::pi / 4.0));
            signal.setSample (0, i, v);
            signal.setSample (1, i, v);
        }
        Meters m;
        m.prepare (48000.0, 2);
        measure (m, signal);
        const auto tp = m.snapshot().truePeakDbtp;
        EXPECT_LE (tp, expected + 0.2) << amplitude;
        EXPECT_GE (tp, expected - 0.4) << amplitude;
        EXPECT_EQ (m.clipping().hotRatio, 0.0);
    }
}

// The meter measures the true peak beside the loudness library, with the library's
// interpolator: it reads what the library's own true peak reads, within 0.1 dB, on
// tones whose peaks fall between samples and on music-like audio, at rates where the
// library oversamples 4 times, 2 times and not at all, in blocks of any size.
TEST (MetersLoudness, TruePeakAgreesWithTheLoudnessLibrary)
{
    // Two seconds of a sine, the second channel at half the amplitude, faded in and out.
    const auto tone = [] (double rate, double hz, double phase, double amplitude)
    {
        const auto n = (int) (2.0 * rate), fade = (int) (0.1 * rate);
        juce::AudioBuffer<float> signal (2, n);
        for (int i = 0; i < n; ++i)
        {
            const auto ramp = std::min ({ 1.0, (double) i / fade, (double) (n - 1 - i) / fade });
            const auto v = amplitude * ramp * std::sin (juce::MathConstants<double>::twoPi * hz * i / rate + phase);
            signal.setSample (0, i, (float) v);
            signal.setSample (1, i, (float) (0.5 * v));
        }
        return signal;
    };
    constexpr auto pi = juce::MathConstants<double>::pi;
    const struct
    {
        const char* name;
        double rate;
        int blockSize;
        juce::AudioBuffer<float> signal;
    } cases[] = {
        { "1 kHz at -20 dBFS", 48000.0, 512, tone (48000.0, 1000.0, 0.0, 0.1) },
        { "fs/4 at 45 degrees, +3 dBTP", 48000.0, 512, tone (48000.0, 12000.0, pi / 4.0, 1.41) },
        { "fs/6 at 60 degrees", 48000.0, 480, tone (48000.0, 8000.0, pi / 3.0, 0.9) },
        { "19 kHz at 44.1 kHz", 44100.0, 441, tone (44100.0, 19000.0, 0.3, 0.8) },
        { "music at -1 dBFS", 48000.0, 512, musicLike (6.0, 1, -1.0) },
        { "music at +0.5 dBFS", 48000.0, 64, musicLike (6.0, 2, 0.5) },
        { "music at 44.1 kHz", 44100.0, 1000, musicLike (6.0, 3, -0.3, 44100.0) },
        { "music at 96 kHz", 96000.0, 512, musicLike (4.0, 4, -0.5, 96000.0) },
        { "music at 192 kHz", 192000.0, 512, musicLike (2.0, 5, -3.0, 192000.0) },
    };
    for (const auto& c : cases)
    {
        Meters m;
        m.prepare (c.rate, 2);
        measure (m, c.signal, c.blockSize);

        auto* library = ebur128_init (2, (unsigned long) c.rate, Meters::libraryMode);
        ASSERT_NE (library, nullptr);
        const auto n = c.signal.getNumSamples();
        std::vector<float> frames ((size_t) n * 2);
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < 2; ++ch)
                frames[(size_t) (i * 2 + ch)] = c.signal.getSample (ch, i);
        ebur128_add_frames_float (library, frames.data(), (size_t) n);
        double left = 0.0, right = 0.0;
        ebur128_true_peak (library, 0, &left);
        ebur128_true_peak (library, 1, &right);
        ebur128_destroy (&library);

        const auto expected = 20.0 * std::log10 (std::max (left, right));
        EXPECT_NEAR (m.snapshot().truePeakDbtp, expected, 0.1) << c.name;
    }
}

TEST (MetersLoudness, Tech3342LoudnessRange)
{
    EXPECT_NEAR (loudnessOf ({ { -20.0, 20.0 }, { -30.0, 20.0 } }).rangeLu, 10.0, 1.0);
}

TEST (MetersLoudness, DefaultsBeforeAudioAndAfterReset)
{
    Meters m;
    m.prepare (48000.0, 2);
    auto l = m.snapshot();
    EXPECT_TRUE (std::isinf (l.momentaryLufs) && l.momentaryLufs < 0);
    EXPECT_TRUE (std::isinf (l.integratedLufs) && l.integratedLufs < 0);
    EXPECT_EQ (l.rangeLu, 0.0);
    EXPECT_TRUE (std::isinf (l.truePeakDbtp) && l.truePeakDbtp < 0);

    juce::AudioBuffer<float> square (2, 48000); // 500 Hz at full scale
    for (int i = 0; i < 48000; ++i)
        for (int ch = 0; ch < 2; ++ch)
            square.setSample (ch, i, (i / 48) % 2 == 0 ? 1.0f : -1.0f);
    measure (m, square);
    EXPECT_GT (m.snapshot().momentaryLufs, -10.0);
    EXPECT_GT (m.clipping().flatTopRuns, 0);

    m.reset();
    l = m.snapshot();
    EXPECT_TRUE (std::isinf (l.momentaryLufs));
    EXPECT_TRUE (std::isinf (l.truePeakDbtp));
    EXPECT_EQ (m.clipping().flatTopRuns, 0);
    EXPECT_EQ (m.clipping().hotRatio, 0.0);
    // A run that was under way before the reset does not carry over.
    measure (m, constant (2, 3, 1.0f));
    EXPECT_EQ (m.clipping().flatTopRuns, 0);
}

TEST (MetersClipping, HotSamplesAndFlatTopRuns)
{
    struct Case
    {
        const char* name;
        std::vector<float> samples;
        juce::int64 hot, runs;
    };
    const std::vector<Case> cases {
        { "lone full-scale sample", { 0.5f, 1.0f, 0.5f }, 1, 0 },
        { "three equal", { 1.0f, 1.0f, 1.0f }, 3, 0 },
        { "four equal", { 1.0f, 1.0f, 1.0f, 1.0f }, 4, 1 },
        { "six equal count once", { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f }, 6, 1 },
        { "exactly 0.999 is hot", { 0.999f, 0.999f, 0.999f, 0.999f }, 4, 1 },
        { "0.9989 is not", { 0.9989f, 0.9989f, 0.9989f, 0.9989f }, 0, 0 },
        { "hot but moving", { 0.9991f, 0.9993f, 0.9995f, 0.9997f }, 4, 0 },
        { "negative plateau", { -1.0f, -1.0f, -1.0f, -1.0f }, 4, 1 },
    };
    for (const auto& c : cases)
    {
        Meters m;
        m.prepare (48000.0, 1);
        juce::AudioBuffer<float> b (1, (int) c.samples.size());
        for (size_t i = 0; i < c.samples.size(); ++i)
            b.setSample (0, (int) i, c.samples[i]);
        m.push (b);
        EXPECT_EQ (m.clipping().flatTopRuns, c.runs) << c.name;
        EXPECT_DOUBLE_EQ (m.clipping().hotRatio, (double) c.hot / (double) c.samples.size()) << c.name;
    }

    // A full-scale square wave (8 samples up, 8 down) in blocks that split its
    // half-periods: one run per half-period, every sample hot.
    Meters m;
    m.prepare (48000.0, 1);
    juce::AudioBuffer<float> square (1, 160);
    for (int i = 0; i < 160; ++i)
        square.setSample (0, i, (i / 8) % 2 == 0 ? 1.0f : -1.0f);
    feed (square, 5, [&] (const auto& b) { m.push (b); });
    EXPECT_EQ (m.clipping().flatTopRuns, 20);
    EXPECT_EQ (m.clipping().hotRatio, 1.0);
}

TEST (MetersClipping, MonoBlockIntoStereoMeter)
{
    Meters m;
    m.prepare (48000.0, 2);
    // Left at -20 dBFS, the missing right channel queued as silence: 3 dB below the
    // same tone on both channels, and only the one channel checked for clipping.
    auto mono = sineSegments ({ { -20.0, 5.0 } }, 1000.0, 48000.0, 1);
    mono.setSample (0, 0, 1.0f);
    measure (m, mono);
    EXPECT_NEAR (m.snapshot().integratedLufs, -23.0, 0.1);
    EXPECT_DOUBLE_EQ (m.clipping().hotRatio, 1.0 / (5 * 48000));
}

TEST (MetersLifecycle, RefusedSettingsLeaveNoStateQueueOrWorker)
{
    for (const auto& [rate, channels] : { std::pair { 8.0, 2 }, std::pair { 48000.0, 0 },
                                          std::pair { 48000.0, 65 }, std::pair { std::nan (""), 2 },
                                          std::pair { -48000.0, 2 } })
    {
        Meters m;
        m.prepare (rate, channels);
        EXPECT_FALSE (m.hasState()) << rate << " " << channels;
        EXPECT_FALSE (m.hasWorker());
        m.push (constant (2, 512, 0.5f));
        EXPECT_EQ (m.queuedSamples(), 0);
        m.drainNow();
        EXPECT_TRUE (std::isinf (m.snapshot().integratedLufs));
    }
}

TEST (MetersLifecycle, RefusedPagesLeaveTheMeterAsRefusedAndUnlocked)
{
    Meters m;
    m.prepare (48000.0, 2);
    ASSERT_TRUE (m.hasWorker());

    platform::setPageRefusal ([] (std::size_t) { return true; });
    EXPECT_THROW (m.prepare (44100.0, 2), std::bad_alloc);
    platform::setPageRefusal (nullptr);

    EXPECT_FALSE (m.hasState());
    EXPECT_FALSE (m.hasWorker());
    {
        const juce::SpinLock::ScopedTryLockType free (m.meterLock());
        EXPECT_TRUE (free.isLocked());
    }
    m.push (constant (2, 512, 0.5f));
    EXPECT_EQ (m.queuedSamples(), 0);

    m.prepare (44100.0, 2); // usable again once pages are given
    EXPECT_TRUE (m.hasState());
    EXPECT_TRUE (m.hasWorker());
    m.push (constant (2, 512, 0.5f));
    EXPECT_EQ (m.queuedSamples(), 1024);
}

TEST (MetersLifecycle, SleepingMeterFillsItsQueueThenDropsAndWakesToDrain)
{
    // Asleep before its worker starts, so that the worker never drains: one put to
    // sleep while it runs may still be in one last drain, at a moment no test sees.
    Meters m;
    m.setAwake (false);
    m.prepare (48000.0, 2);

    const auto second = sineSegments ({ { -20.0, 1.0 } });
    for (int s = 0; s < 9; ++s)
        m.push (second);
    EXPECT_EQ (m.droppedBlocks(), 1); // 8 s fit, the ninth does not
    EXPECT_EQ (m.queuedSamples(), 2 * 8 * 48000);

    m.setAwake (true);
    // Generous: a busy machine drains 16 s of audio slowly.
    const auto end = juce::Time::getMillisecondCounter() + 30000;
    while (m.queuedSamples() > 0 && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (2);
    EXPECT_EQ (m.queuedSamples(), 0);
    EXPECT_NEAR (m.snapshot().integratedLufs, -20.0, 0.1);

    m.setAwake (false);
    m.push (second);
    m.discardQueued();
    EXPECT_EQ (m.queuedSamples(), 0);
    m.release();
    EXPECT_FALSE (m.hasState());
    EXPECT_FALSE (m.hasWorker());
}
}
