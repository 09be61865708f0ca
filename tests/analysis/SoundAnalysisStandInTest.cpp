/*
 * Checks which labels and confidences the classifier gives to generated signals with a known
 * character. The helpers build mono signals at 48 kHz and pass them to
 * `SourceClassifier::classify`, asking for up to five guesses. The tests then read either the
 * front guess or a map from label to confidence. Noise comes from fixed seeds, so a signal built
 * twice with the same arguments is identical, and its top label and its confidences can be taken
 * from separate calls.
 */
#include "analysis/SoundAnalysisStandIn.h"
#include "analysis/SourceClassifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace dorvel
{
namespace
{
constexpr double rate = 48000.0;

// A label the classifier did not return has no entry here, so `at` throws for it; use `count`
// where absence is a valid result.
std::map<juce::String, float> confidencesOf (const std::vector<float>& signal, double sampleRate = rate)
{
    std::map<juce::String, float> out;
    for (const auto& g : SourceClassifier::classify (signal.data(), (int) signal.size(), sampleRate, 5))
        out[g.label] = g.confidence;
    return out;
}

juce::String topOf (const std::vector<float>& signal)
{
    const auto guesses = SourceClassifier::classify (signal.data(), (int) signal.size(), rate, 5);
    return guesses.empty() ? juce::String ("<none>") : guesses.front().label;
}

// `db` sets the peak, not the RMS, which lies about 3 dB lower for a sine.
std::vector<float> sine (double hz, double db, double seconds)
{
    std::vector<float> out ((size_t) (seconds * rate));
    const auto gain = std::pow (10.0, db / 20.0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (float) (gain * std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) i / rate));
    return out;
}

std::vector<float> whiteNoise (double seconds, float amplitude)
{
    juce::Random random (3);
    std::vector<float> out ((size_t) (seconds * rate));
    for (auto& x : out)
        x = amplitude * (random.nextFloat() * 2.0f - 1.0f);
    return out;
}

// Short bursts of noise (3 ms, decaying) every `every` seconds over silence.
std::vector<float> clicks (double every, double seconds)
{
    juce::Random random (5);
    std::vector<float> out ((size_t) (seconds * rate), 0.0f);
    // 144 samples at 48 kHz; the envelope falls to about 0.37 of its start by the end, then the
    // burst is cut off.
    const auto length = (size_t) (0.003 * rate);
    for (double t = 0.0; t < seconds; t += every)
    {
        const auto start = (size_t) std::llround (t * rate);
        // The second condition cuts a burst that would run past the end of the signal.
        for (size_t i = 0; i < length && start + i < out.size(); ++i)
            out[start + i] = 0.8f * (float) std::exp (-(double) i / (double) length) * (random.nextFloat() * 2.0f - 1.0f);
    }
    return out;
}

TEST (SoundAnalysisStandIn, TellsTonalNoisyPercussiveAndBassSignalsApart)
{
    const auto tone = confidencesOf (sine (1000.0, -12.0, 3.0));
    EXPECT_EQ (topOf (sine (1000.0, -12.0, 3.0)), SoundAnalysisStandIn::tonal);
    EXPECT_GT (tone.at (SoundAnalysisStandIn::tonal), 0.95f);
    // The sine's start from silence is an onset of the rule, but it falls in the ignored first 0.1 s.
    EXPECT_EQ (tone.count (SoundAnalysisStandIn::percussive), 0u);
    EXPECT_EQ (tone.count (SoundAnalysisStandIn::quiet), 0u);
    // Bass may be missing or merely tiny, so a missing entry counts as zero.
    EXPECT_LT (tone.count (SoundAnalysisStandIn::bass) ? tone.at (SoundAnalysisStandIn::bass) : 0.0f, 0.01f);

    EXPECT_EQ (topOf (whiteNoise (3.0, 0.5f)), SoundAnalysisStandIn::noisy);
    EXPECT_GT (confidencesOf (whiteNoise (3.0, 0.5f)).at (SoundAnalysisStandIn::noisy), 0.8f);

    const auto hits = confidencesOf (clicks (0.125, 3.0));
    EXPECT_EQ (topOf (clicks (0.125, 3.0)), SoundAnalysisStandIn::percussive);
    EXPECT_FLOAT_EQ (hits.at (SoundAnalysisStandIn::percussive), 1.0f);

    const auto low = confidencesOf (sine (60.0, -12.0, 3.0));
    EXPECT_GT (low.at (SoundAnalysisStandIn::tonal), 0.9f);
    EXPECT_GT (low.at (SoundAnalysisStandIn::bass), 0.9f);
}

TEST (SoundAnalysisStandIn, HearsSilenceAndFaintSoundAsQuietOnly)
{
    for (const auto& signal : { std::vector<float> ((size_t) rate * 2, 0.0f), sine (1000.0, -75.0, 2.0) })
    {
        const auto c = confidencesOf (signal);
        // A single entry proves that no other label is reported beside quiet.
        ASSERT_EQ (c.size(), 1u);
        EXPECT_EQ (c.begin()->first, SoundAnalysisStandIn::quiet);
        EXPECT_FLOAT_EQ (c.begin()->second, 1.0f);
    }

    // Half way between -50 and -70 dB: half quiet, half heard.
    const auto faint = confidencesOf (sine (1000.0, -57.0, 2.0));
    // The peak of -57 dB gives an RMS of about -60 dB, the middle of the range: (-50 + 60) / 20 =
    // 0.5 in size.
    EXPECT_NEAR (faint.at (SoundAnalysisStandIn::quiet), 0.5f, 0.01f);
    EXPECT_NEAR (faint.at (SoundAnalysisStandIn::tonal), 0.5f, 0.02f);
}

TEST (SoundAnalysisStandIn, ClassifiesAStretchShorterThanAFrameOrAWindow)
{
    EXPECT_EQ (topOf (sine (440.0, -12.0, 0.5)), SoundAnalysisStandIn::tonal);
    // 0.05 s is only 2400 samples.
    EXPECT_EQ (topOf (whiteNoise (0.05, 0.5f)), SoundAnalysisStandIn::noisy);
    // A rate with no bins between 50 Hz and 0.45 x the rate: no flatness, so all tonal.
    const auto slow = confidencesOf (std::vector<float> (100, 0.5f), 100.0);
    EXPECT_FLOAT_EQ (slow.at (SoundAnalysisStandIn::tonal), 1.0f);
}
}
}
