/*
 * Turns a mono stretch into a short ranked list of labels. A backend made afresh for the call is
 * given the whole stretch once, then asked about one window after another; each answer is merged
 * into a map from label to best confidence. The map is finally sorted by confidence and cut to the
 * wanted number.
 */
#include "analysis/SourceClassifier.h"

#include "analysis/SoundAnalysisStandIn.h"
#include "rack/ComponentLog.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace dorvel
{
namespace
{
    constexpr ComponentLog log { "SourceClassifier" };

    // Whole samples in `seconds` at the rate, rounded, at least 1.
    double samplesIn (double seconds, double sampleRate) { return std::max (1.0, std::round (seconds * sampleRate)); }
}

std::vector<SourceGuess> SourceClassifier::classify (const float* samples, int count, double sampleRate, int top)
{
    return classify (samples, count, sampleRate, top,
                     [] { return std::unique_ptr<SoundClassifierBackend> (new SoundAnalysisStandIn()); });
}

std::vector<SourceGuess> SourceClassifier::classify (const float* samples, int count, double sampleRate, int top,
                                                     const SoundClassifierMaker& makeBackend)
{
    // Calling an empty std::function throws, so an empty maker is turned away together with
    // unusable input.
    if (samples == nullptr || count <= 0 || ! std::isfinite (sampleRate) || sampleRate <= 0.0 || ! makeBackend)
        return {};

    auto backend = makeBackend();
    if (backend == nullptr || ! backend->begin (samples, count, sampleRate))
        return {};

    // Labels as UTF-8 byte strings: std::string orders them by unsigned bytes.
    std::map<std::string, float> scores;
    // Merges one window's labels and returns false when the loop must stop. The labels are merged
    // before the failure is looked at, so those delivered with a failure still count.
    auto score = [&scores] (const SoundClassifierBackend::Window& result)
    {
        for (const auto& [label, confidence] : result.classifications)
        {
            auto& entry = scores[label.toStdString()];
            if (confidence > entry)
                entry = confidence;
        }
        if (result.failure)
            log (*result.failure);
        return ! result.failure.has_value();
    };

    // Whole windows only; a stretch shorter than one window is one window of its own.
    const auto window = samplesIn (1.0, sampleRate);
    // Compared as doubles because at a very high rate one second may not fit an int; the cast
    // below happens only once it is known to be at most count.
    if (window > (double) count)
    {
        score (backend->classify (0, count));
    }
    else
    {
        const auto length = (int) window;
        const auto hop = (juce::int64) samplesIn (0.5, sampleRate);
        // With 105600 samples at 48000 Hz the windows start at 0, 24000 and 48000; the last 9600
        // samples fill no whole window and go unclassified.
        for (juce::int64 start = 0; start <= count - length; start += hop)
            if (! score (backend->classify ((int) start, length)))
                break;
    }

    // The map hands over its labels in byte order, and the stable sort keeps that order among
    // equal confidences.
    std::vector<std::pair<std::string, float>> ranked (scores.begin(), scores.end());
    std::stable_sort (ranked.begin(), ranked.end(),
                      [] (const auto& a, const auto& b) { return a.second > b.second; });

    std::vector<SourceGuess> guesses;
    // A negative top counts as 0 and gives an empty list.
    const auto wanted = std::min ((size_t) std::max (0, top), ranked.size());
    for (size_t i = 0; i < wanted; ++i)
        guesses.push_back ({ juce::String::fromUTF8 (ranked[i].first.c_str(), (int) ranked[i].first.size()),
                             ranked[i].second });
    return guesses;
}

juce::var SourceClassifier::toVar (const std::vector<SourceGuess>& guesses)
{
    juce::Array<juce::var> list;
    for (const auto& guess : guesses)
    {
        juce::DynamicObject::Ptr object = new juce::DynamicObject();
        object->setProperty ("label", guess.label);
        object->setProperty ("confidence", (double) guess.confidence);
        list.add (object.get());
    }
    return list;
}
}
