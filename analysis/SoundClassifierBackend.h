#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace dorvel
{
// What the source classifier needs of a sound classifier: it is handed one mono
// stretch, then asked for the labels of one window of it after another. Labels are
// the classifier's own identifiers, confidences run from 0 to 1.
//
// One object serves one classification on one thread and is then dropped.
class SoundClassifierBackend
{
public:
    // What one window gave: its labels with their confidences, in the order the
    // classifier reports them, and, when the classifier failed on this window, its
    // description of the failure. A failure ends the classification; labels
    // reported with it still count.
    struct Window
    {
        std::vector<std::pair<juce::String, float>> classifications;
        std::optional<juce::String> failure;
    };

    virtual ~SoundClassifierBackend() = default;

    // Takes the stretch (`count` > 0 samples at a positive finite rate), which stays
    // valid until the object is dropped. False when the classifier refuses it.
    virtual bool begin (const float* samples, int count, double sampleRate) = 0;

    // Classifies the window [start, start + length) of that stretch.
    virtual Window classify (int start, int length) = 0;
};

// Makes a fresh backend for one classification; none when the classifier cannot be made.
using SoundClassifierMaker = std::function<std::unique_ptr<SoundClassifierBackend>()>;
}
