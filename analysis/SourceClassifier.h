#pragma once

#include "analysis/SoundClassifierBackend.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace dorvel
{
// One guess at what a sound is: the classifier's label and the highest confidence
// (0 to 1) any window gave it.
struct SourceGuess
{
    juce::String label;
    float confidence = 0.0f;
};

// Guesses what kind of sound a mono stretch is (the likely instrument or source).
// The stretch is cut into 1 s windows at a 0.5 s hop (one window of everything when
// it is shorter than 1 s); each window goes to the sound classifier, every label
// keeps the highest confidence any window gave it, and the labels with the highest
// confidences are answered, best first.
//
// The classifier on this platform is the project's stand-in (SoundAnalysisStandIn).
//
// Keeps no state between calls: calls on different threads may run at once. Runs on
// the calling thread and returns when every window is classified.
class SourceClassifier
{
public:
    // At most `top` guesses, highest confidence first (equal confidences in no fixed
    // order). Empty when there are no samples, the rate is not a positive finite
    // number, or the classifier cannot be made or refuses the stretch. When the
    // classifier fails on a window, "[SourceClassifier] " and its description are
    // logged and the labels scored so far are answered.
    static std::vector<SourceGuess> classify (const float* samples, int count, double sampleRate, int top);

    // The same with the classifier that `makeBackend` makes.
    static std::vector<SourceGuess> classify (const float* samples, int count, double sampleRate, int top,
                                              const SoundClassifierMaker& makeBackend);

    // An array of {"label", "confidence"} objects in list order; the confidence is
    // the float widened, not rounded.
    static juce::var toVar (const std::vector<SourceGuess>& guesses);
};
}
