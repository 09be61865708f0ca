#pragma once

#include "rack/LinearSmoother.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace dorvel
{
// The two gain stages of the page's listening comparison, applied after the chain
// in real-time operation.
//
// The page (message thread) writes `gainDb` / `down` and the fields it owns; the
// audio thread owns the gain ramp; `rampLength` is set by the host's preparation,
// which may come on any thread.

// Plays the compared side at the level the page chooses: 10^(gainDb/20), or
// silence at -1000 dB or below, reached by a linear ramp of `rampLength` samples
// (20 ms at the prepared rate; one block before the first preparation).
struct CompareTrim
{
    std::atomic<float> gainDb { 0.0f };
    std::atomic<int> rampLength { 0 };
    juce::uint64 revisionAtSet = 0; // the rack revision when the page set the trim
    bool forBypass = false;         // the trim belongs to a rack-off comparison
    bool active = false;            // a non-zero trim is set and the timer watches it

    // Audio thread: applies the stage in place; answers whether it changed the
    // block. A block of no samples changes nothing; a stage at rest at unity makes no pass.
    bool process (juce::AudioBuffer<float>&) noexcept;

    // Audio thread: at rest at unity (gainDb untouched).
    void rest() noexcept;

    // Audio thread: where the ramp stands.
    float currentGain() const noexcept { return gain.current; }
    float targetGain() const noexcept { return gain.target; }
    int rampLeft() const noexcept { return gain.countdown; }

private:
    LinearSmoother<float> gain { 1.0f, 1.0f };
};

// Dips the output to silence (8 ms ramps) while the page swaps plug-in states
// underneath a comparison, so the swap is not heard as a click.
struct CompareDuck
{
    std::atomic<bool> down { false };
    std::atomic<juce::uint32> sinceMs { 0 }; // millisecond counter when `down` was set
    std::atomic<int> rampLength { 0 };

    // Audio thread: applies the stage in place; answers whether it changed the
    // block. A block of no samples changes nothing; a stage at rest at unity makes no pass.
    bool process (juce::AudioBuffer<float>&) noexcept;

    // Audio thread: at rest at unity (down untouched).
    void rest() noexcept;

    // Audio thread: where the ramp stands.
    float currentGain() const noexcept { return gain.current; }
    float targetGain() const noexcept { return gain.target; }
    int rampLeft() const noexcept { return gain.countdown; }

private:
    LinearSmoother<float> gain { 1.0f, 1.0f };
};

// The stages' notion of equal gains: the difference is at most the smallest normal
// float, or at most the float epsilon times the larger magnitude.
bool gainsEqual (float a, float b) noexcept;
}
