#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace dorvel::host
{
// The host's transport as the plug-in sees it through its play head. Only the
// audio thread moves it (before each block) and reads it (inside the block).
class HostPlayHead final : public juce::AudioPlayHead
{
public:
    struct Transport
    {
        double sampleRate = 48000.0;
        double bpm = 120.0;
        int numerator = 4;
        int denominator = 4;
        juce::int64 startSample = 0; // transport position of the first sample played
        bool playing = true;         // a stopped transport stands at its start
    };

    explicit HostPlayHead (Transport);

    // Places the transport at the block that begins `samplesPlayed` samples into the run.
    void moveTo (juce::int64 samplesPlayed) noexcept;

    juce::Optional<PositionInfo> getPosition() const override;

    // The position of the transport at a given sample, in every unit the plug-in may ask for.
    static PositionInfo positionAt (const Transport&, juce::int64 transportSample);

private:
    Transport transport;
    juce::int64 current = 0;
};
}
