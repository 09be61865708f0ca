#include "analysis/Microdynamics.h"
#include "analysis/StereoAndTransients.h"
#include "tests/analysis/SignalSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Silence with bursts of `length` samples at `amplitude` starting at the given
    // sample positions.
    juce::AudioBuffer<float> bursts (int samples, const std::vector<int>& starts, int length, float amplitude)
    {
        auto b = constant (2, samples, 0.0f);
        for (auto s : starts)
            for (int i = s; i < s + length && i < samples; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    b.setSample (ch, i, amplitude);
        return b;
    }

    float onsetsPerSecond (const juce::AudioBuffer<float>& signal, int windowSeconds = 3)
    {
        TransientDetector t;
        t.prepare (windowSeconds, 48000.0);
        feed (signal, 512, [&] (const auto& b) { t.push (b); });
        return t.snapshot();
    }
}

TEST (TransientDetector, OnsetsNeedTwoSamplesAndFiftyMillisecondsApart)
{
    // Over one second of audio the rate equals the count.
    struct Case
    {
        const char* name;
        std::vector<int> starts;
        int length;
        float amplitude;
        float expected;
    };
    const std::vector<Case> cases {
        { "one-sample click never fires", { 4800 }, 1, 1.0f, 0.0f },
        { "two-sample burst fires", { 4800 }, 2, 1.0f, 1.0f },
        { "clicks 40 ms apart are one onset", { 4800, 4800 + 1920 }, 5, 0.5f, 1.0f },
        { "clicks 60 ms apart are two", { 4800, 4800 + 2880 }, 5, 0.5f, 2.0f },
        { "too quiet to count", { 4800 }, 4800, 0.009f, 0.0f },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (onsetsPerSecond (bursts (48000, c.starts, c.length, c.amplitude)), c.expected) << c.name;
}

TEST (TransientDetector, SteadySineAndRateOverHeardTime)
{
    // Once the envelopes have settled a steady sine fires no more: after its first
    // second, the 3 s window holds no onset.
    EXPECT_GT (onsetsPerSecond (sineSegments ({ { -6.0, 1.0 } }, 440.0)), 0.0f);
    EXPECT_EQ (onsetsPerSecond (sineSegments ({ { -6.0, 4.0 } }, 440.0)), 0.0f);

    TransientDetector t;
    t.prepare (3, 48000.0);
    feed (sineSegments ({ { -6.0, 2.0 } }, 440.0), 512, [&] (const auto& b) { t.push (b); });
    t.reset();
    // One second after a reset with four onsets heard: 4 per second.
    feed (bursts (48000, { 0, 12000, 24000, 36000 }, 48, 0.8f), 480, [&] (const auto& b) { t.push (b); });
    EXPECT_FLOAT_EQ (t.snapshot(), 4.0f);
    // Three seconds on, the window holds only those four: 4 / 3.
    feed (constant (2, 96000, 0.0f), 480, [&] (const auto& b) { t.push (b); });
    EXPECT_FLOAT_EQ (t.snapshot(), 4.0f / 3.0f);
    // A fourth second pushes the first burst out.
    feed (constant (2, 12000, 0.0f), 480, [&] (const auto& b) { t.push (b); });
    EXPECT_FLOAT_EQ (t.snapshot(), 3.0f / 3.0f);

    TransientDetector unprepared;
    unprepared.push (constant (2, 512, 1.0f));
    EXPECT_EQ (unprepared.snapshot(), 0.0f);
}

TEST (TransientDetector, BusyLockDropsTheBlock)
{
    TransientDetector t;
    t.prepare (3, 48000.0);
    {
        const juce::SpinLock::ScopedLockType held (t.detectorLock());
        t.push (bursts (4800, { 100 }, 10, 1.0f));
    }
    EXPECT_EQ (t.droppedBlocks(), 1);
    EXPECT_EQ (t.snapshot(), 0.0f); // nothing was heard
}

TEST (Microdynamics, KWeightingMatchesTheStandardAt48k)
{
    // The coefficients ITU-R BS.1770 publishes for 48 kHz.
    const auto [shelf, highPass] = Microdynamics::kWeighting (48000.0);
    EXPECT_NEAR (shelf.b0, 1.53512485958697, 1e-9);
    EXPECT_NEAR (shelf.b1, -2.69169618940638, 1e-9);
    EXPECT_NEAR (shelf.b2, 1.19839281085285, 1e-9);
    EXPECT_NEAR (shelf.a1, -1.69065929318241, 1e-9);
    EXPECT_NEAR (shelf.a2, 0.73248077421585, 1e-9);
    EXPECT_EQ (highPass.b0, 1.0);
    EXPECT_EQ (highPass.b1, -2.0);
    EXPECT_EQ (highPass.b2, 1.0);
    EXPECT_NEAR (highPass.a1, -1.99004745483398, 1e-9);
    EXPECT_NEAR (highPass.a2, 0.99007225036621, 1e-9);
}

TEST (Microdynamics, NeedsASecondOfAudibleBlocks)
{
    Microdynamics m;
    m.prepare (48000.0, 3.0);
    EXPECT_EQ (m.blockLength(), 2400);
    EXPECT_EQ (m.ringSize(), 120);

    const auto tone = sineSegments ({ { -20.0, 1.0 } });
    juce::AudioBuffer<float> firstBlocks (const_cast<float* const*> (tone.getArrayOfReadPointers()), 2, 0, 19 * 2400);
    m.push (firstBlocks);
    EXPECT_TRUE (std::isnan (m.ldrDb()));
    juce::AudioBuffer<float> next (const_cast<float* const*> (tone.getArrayOfReadPointers()), 2, 19 * 2400, 2400);
    m.push (next);
    EXPECT_NEAR (m.ldrDb(), 0.0, 0.5); // steady

    Microdynamics unusable;
    unusable.prepare (-1.0, std::nan (""));
    EXPECT_EQ (unusable.blockLength(), 2400);
    EXPECT_EQ (unusable.ringSize(), 61);

    Microdynamics quiet;
    quiet.prepare (48000.0, 3.0);
    quiet.push (sineSegments ({ { -80.0, 3.0 } }));
    EXPECT_TRUE (std::isnan (quiet.ldrDb()));
}

TEST (Microdynamics, BurstsStandAboveTheMean)
{
    // -20 dBFS with a 50 ms burst at 0 dBFS every 500 ms (on the block grid): the
    // bursts stand about 10log10(1 / (0.9 * 0.01 + 0.1)) = 9.6 dB above the mean.
    Microdynamics m;
    m.prepare (48000.0, 3.0);
    const auto quiet = sineSegments ({ { -20.0, 0.45 } });
    const auto loud = sineSegments ({ { 0.0, 0.05 } });
    for (int i = 0; i < 12; ++i)
    {
        feed (loud, 256, [&] (const auto& b) { m.push (b); });
        feed (quiet, 256, [&] (const auto& b) { m.push (b); });
    }
    EXPECT_NEAR (m.ldrDb(), 9.6, 1.0);

    m.reset();
    EXPECT_TRUE (std::isnan (m.ldrDb()));

    {
        const juce::SpinLock::ScopedLockType held (m.microLock());
        feed (quiet, 256, [&] (const auto& b) { m.push (b); });
    }
    EXPECT_EQ (m.droppedBlocks(), 9);
}
}
