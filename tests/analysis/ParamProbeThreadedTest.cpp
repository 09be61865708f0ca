/*
 * Takes probe readings at 48000 and 44100 Hz and one classification on a single thread, then
 * repeats them on two threads at once and demands exactly equal numbers. The single-thread results
 * are the reference, so state leaking between simultaneous calls would show up as a difference.
 */
#include "analysis/ParamProbe.h"
#include "analysis/SourceClassifier.h"
#include "tests/analysis/ProbeSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace dorvel
{
namespace
{
// The message thread and the render worker may read and classify at the same time:
// each thread gets its own test signals and transforms, and the readings agree.
TEST (ParamProbeThreaded, ReadsAndClassifiesOnTwoThreadsAtOnceAsOnOne)
{
    auto halfGain = [] (float x) { return x * 0.5f; };
    auto readAt = [&] (double rate)
    {
        // A fresh processor for each call keeps the threads from sharing effect state; the lambda
        // they do share holds nothing.
        testing::EffectProcessor p (halfGain);
        p.prepareToPlay (rate, 512);
        return ParamProbe::read (p, { rate, 512, 1.0 });
    };
    std::vector<float> tone (48000 * 2);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * (double) i / 48000.0);
    // Both threads read this one tone, which must stay unchanged until they are joined.
    auto classify = [&tone] { return SourceClassifier::classify (tone.data(), (int) tone.size(), 48000.0, 5); };

    const auto alone48 = readAt (48000.0);
    const auto alone44 = readAt (44100.0);
    const auto aloneGuesses = classify();

    ParamProbe::Reading first, second;
    std::vector<SourceGuess> firstGuesses, secondGuesses;
    std::thread a ([&] { first = readAt (48000.0); firstGuesses = classify(); });
    std::thread b ([&] { second = readAt (44100.0); secondGuesses = classify(); });
    a.join();
    b.join();

    for (const auto& [together, alone] : { std::pair { first, alone48 }, std::pair { second, alone44 } })
    {
        EXPECT_EQ (together.level, alone.level);
        EXPECT_EQ (together.tone, alone.tone);
        EXPECT_EQ (together.distortion, alone.distortion);
        EXPECT_EQ (together.dynamics, alone.dynamics);
        // Halving the amplitude gives 20 * log10 (0.5) = -6.02 dB, so two equally wrong readings
        // cannot pass.
        EXPECT_NEAR (together.level, -6.02f, 0.01f);
    }
    for (const auto* guesses : { &firstGuesses, &secondGuesses })
    {
        // The sizes must match first, since the loop indexes both lists.
        ASSERT_EQ (guesses->size(), aloneGuesses.size());
        for (size_t i = 0; i < guesses->size(); ++i)
        {
            EXPECT_EQ ((*guesses)[i].label, aloneGuesses[i].label);
            EXPECT_EQ ((*guesses)[i].confidence, aloneGuesses[i].confidence);
        }
    }
}
}
}
