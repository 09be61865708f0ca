/*
 * Runs SourceClassifier against a scripted backend, so the windows it asks for, the merging of
 * their guesses and its handling of failure can be checked without a real model. Each test hands
 * classify a maker; the backend it makes answers from the test's Script and notes every call
 * there, and the test compares those notes and the guesses with what it expects. The Script has to
 * outlive the maker and the backend, which only refer to it.
 */
#include "analysis/SourceClassifier.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dorvel
{
namespace
{
// A classifier that answers from a script, one entry per window, and notes what it was asked.
struct Script
{
    std::vector<SoundClassifierBackend::Window> windows;
    bool refuse = false;
    int made = 0;
    int begun = 0;
    std::vector<std::pair<int, int>> asked;
};

class ScriptedBackend final : public SoundClassifierBackend
{
public:
    explicit ScriptedBackend (Script& s) : script (s) {}

    bool begin (const float*, int, double) override
    {
        // Counted before the refusal, so a refused start still shows as begun == 1.
        ++script.begun;
        return ! script.refuse;
    }

    Window classify (int start, int length) override
    {
        // Taken before the append, so the first call reads entry 0. Calls past the end of the
        // script get an empty Window, so tests that look only at the cuts can leave windows
        // unfilled.
        const auto index = script.asked.size();
        script.asked.emplace_back (start, length);
        return index < script.windows.size() ? script.windows[index] : Window {};
    }

private:
    Script& script;
};

SoundClassifierMaker makerFor (Script& script)
{
    // Captured by reference so that the counts land in the test's own Script and can be read after
    // classify returns.
    return [&script]
    {
        ++script.made;
        return std::unique_ptr<SoundClassifierBackend> (new ScriptedBackend (script));
    };
}

std::vector<std::pair<juce::String, float>> pairsOf (const std::vector<SourceGuess>& guesses)
{
    std::vector<std::pair<juce::String, float>> out;
    for (const auto& g : guesses)
        out.emplace_back (g.label, g.confidence);
    return out;
}

using Pairs = std::vector<std::pair<juce::String, float>>;

TEST (SourceClassifier, CutsWholeSecondWindowsAtHalfSecondHopsAndOneWindowOfAShortStretch)
{
    struct Case
    {
        int count;
        double rate;
        std::vector<std::pair<int, int>> windows;
    };
    // A window is added only if it fits whole: at 1000 Hz a start of 2000 needs 3000 samples, so
    // 2999 stops at 1500, and 1499 is one short of a second window at 500. Under a second, the one
    // window takes the whole stretch, as with 700.
    const Case cases[] = {
        { 3000, 1000.0, { { 0, 1000 }, { 500, 1000 }, { 1000, 1000 }, { 1500, 1000 }, { 2000, 1000 } } },
        { 2999, 1000.0, { { 0, 1000 }, { 500, 1000 }, { 1000, 1000 }, { 1500, 1000 } } },
        { 1000, 1000.0, { { 0, 1000 } } },
        { 1499, 1000.0, { { 0, 1000 } } },
        { 700, 1000.0, { { 0, 700 } } },
        { 144000, 48000.0, { { 0, 48000 }, { 24000, 48000 }, { 48000, 48000 }, { 72000, 48000 }, { 96000, 48000 } } },
    };
    for (const auto& c : cases)
    {
        Script script;
        std::vector<float> samples ((size_t) c.count, 0.1f);
        SourceClassifier::classify (samples.data(), c.count, c.rate, 5, makerFor (script));
        EXPECT_EQ (script.asked, c.windows) << c.count << " samples at " << c.rate;
    }
}

TEST (SourceClassifier, KeepsEachLabelsHighestConfidenceAndRanksByConfidenceOnly)
{
    Script script;
    // 2000 samples at 1000 Hz give starts 0, 500 and 1000, one for each entry. b peaks in the
    // second (0.9) and a in the first (0.5), so the maximum has to be taken per label across the
    // windows.
    script.windows = {
        { { { "b", 0.2f }, { "a", 0.5f } }, {} },
        { { { "b", 0.9f }, { "c", 0.1f }, { "a", 0.3f } }, {} },
        { { { "b", 0.4f }, { "d", -0.5f }, { "e", std::numeric_limits<float>::quiet_NaN() } }, {} },
    };
    std::vector<float> samples (2000, 0.1f);

    const auto all = SourceClassifier::classify (samples.data(), 2000, 1000.0, 10, makerFor (script));
    // Labels never given more than 0 (or no number) are still listed, with 0.
    ASSERT_EQ (all.size(), 5u);
    EXPECT_EQ (pairsOf (all),
               (Pairs { { "b", 0.9f }, { "a", 0.5f }, { "c", 0.1f }, { "d", 0.0f }, { "e", 0.0f } }));
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_GE (all[i - 1].confidence, all[i].confidence);

    struct Case
    {
        int top;
        size_t expected;
    };
    // Five labels exist, so 5 keeps them all; 0 and a negative top give an empty list.
    for (const auto c : { Case { 5, 5 }, Case { 2, 2 }, Case { 1, 1 }, Case { 0, 0 }, Case { -3, 0 } })
    {
        Script again;
        again.windows = script.windows;
        EXPECT_EQ (SourceClassifier::classify (samples.data(), 2000, 1000.0, c.top, makerFor (again)).size(),
                   c.expected)
            << "top " << c.top;
    }
}

TEST (SourceClassifier, ListsEqualConfidencesInTheByteOrderOfTheirLabels)
{
    // Its first byte is 0xC3, above every ASCII letter, so it sorts after zither, while Z (0x5A)
    // comes before a (0x61). An order that ignored case would fail here.
    const auto accented = juce::String::fromUTF8 ("\xc3\xa9tude");
    Script script;
    script.windows = { { { { accented, 0.5f }, { "zither", 0.5f }, { "Zither", 0.5f }, { "alto", 0.5f } }, {} } };
    std::vector<float> samples (500, 0.1f);

    const auto guesses = SourceClassifier::classify (samples.data(), 500, 1000.0, 5, makerFor (script));
    EXPECT_EQ (pairsOf (guesses),
               (Pairs { { "Zither", 0.5f }, { "alto", 0.5f }, { "zither", 0.5f }, { accented, 0.5f } }));
}

TEST (SourceClassifier, AnswersNothingWithoutSamplesOrAUsableRateAndLeavesTheClassifierAlone)
{
    std::vector<float> samples (4800, 0.1f);
    struct Case
    {
        const float* data;
        int count;
        double rate;
    };
    const Case cases[] = {
        { nullptr, 4800, 48000.0 },
        { samples.data(), 0, 48000.0 },
        { samples.data(), -5, 48000.0 },
        { samples.data(), 4800, 0.0 },
        { samples.data(), 4800, -48000.0 },
        { samples.data(), 4800, std::numeric_limits<double>::quiet_NaN() },
        { samples.data(), 4800, std::numeric_limits<double>::infinity() },
    };
    for (const auto& c : cases)
    {
        Script script;
        // A guess is ready, so an empty result comes from the refused input and not from an empty
        // script.
        script.windows = { { { { "a", 1.0f } }, {} } };
        EXPECT_TRUE (SourceClassifier::classify (c.data, c.count, c.rate, 5, makerFor (script)).empty());
        EXPECT_EQ (script.made, 0) << c.count << " samples at " << c.rate;
    }
}

TEST (SourceClassifier, AClassifierThatCannotBeMadeOrRefusesGivesNothingAndLogsNothing)
{
    testing::CapturingLogger logger;
    std::vector<float> samples (2000, 0.1f);

    EXPECT_TRUE (SourceClassifier::classify (samples.data(), 2000, 1000.0, 5,
                                             [] { return std::unique_ptr<SoundClassifierBackend>(); })
                     .empty());

    Script script;
    script.refuse = true;
    script.windows = { { { { "a", 1.0f } }, {} } };
    EXPECT_TRUE (SourceClassifier::classify (samples.data(), 2000, 1000.0, 5, makerFor (script)).empty());
    EXPECT_EQ (script.begun, 1);
    EXPECT_TRUE (script.asked.empty());
    // One logger covers both cases above: neither is worth a message, unlike a failure during
    // classification.
    EXPECT_TRUE (logger.messages().isEmpty());
}

TEST (SourceClassifier, AFailureMidWayIsLoggedAndTheScoresSoFarAreAnswered)
{
    testing::CapturingLogger logger;
    Script script;
    // 3000 samples would make five windows, but the second reports an error. Its own b still
    // counts, the third is not asked for, and so c never appears although it scores highest.
    script.windows = {
        { { { "a", 0.4f } }, {} },
        { { { "b", 0.6f } }, juce::String ("the model went away") },
        { { { "c", 1.0f } }, {} },
    };
    std::vector<float> samples (3000, 0.1f);

    const auto guesses = SourceClassifier::classify (samples.data(), 3000, 1000.0, 5, makerFor (script));
    EXPECT_EQ (pairsOf (guesses), (Pairs { { "b", 0.6f }, { "a", 0.4f } }));
    EXPECT_EQ (script.asked.size(), 2u);
    EXPECT_EQ (logger.messages(), juce::StringArray ("[SourceClassifier] the model went away"));
}

TEST (SourceClassifier, WritesGuessesAsAnArrayOfLabelAndUnroundedConfidence)
{
    const auto empty = SourceClassifier::toVar ({});
    ASSERT_TRUE (empty.isArray());
    EXPECT_EQ (empty.size(), 0);
    EXPECT_EQ (testing::oneLineJson (empty), "[]");

    const auto two = SourceClassifier::toVar ({ { "standin.tonal", 0.1f }, { "standin.bass", 0.75f } });
    ASSERT_TRUE (two.isArray());
    ASSERT_EQ (two.size(), 2);
    EXPECT_EQ (testing::keysOf (two[0]), juce::StringArray ({ "label", "confidence" }));
    EXPECT_EQ (two[0]["label"].toString(), "standin.tonal");
    EXPECT_TRUE (two[0]["confidence"].isDouble());
    // 0.1f widened to double is about 0.1000000015, not 0.1, so comparing with the widened float
    // shows that nothing was rounded on the way.
    EXPECT_EQ ((double) two[0]["confidence"], (double) 0.1f);
    EXPECT_EQ (two[1]["label"].toString(), "standin.bass");
    EXPECT_EQ ((double) two[1]["confidence"], 0.75);
}
}
}
