/*
 * Turns a count of samples played into the position a plug-in reads: moveTo stores the sample
 * where a block begins, and getPosition derives the other units from it through positionAt on each
 * call.
 */
#include "host/HostPlayHead.h"

#include <cmath>

namespace dorvel::host
{
HostPlayHead::HostPlayHead (Transport t) : transport (t), current (t.startSample) {}

void HostPlayHead::moveTo (juce::int64 samplesPlayed) noexcept
{
    current = transport.playing ? transport.startSample + samplesPlayed : transport.startSample;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> HostPlayHead::getPosition() const
{
    return positionAt (transport, current);
}

juce::AudioPlayHead::PositionInfo HostPlayHead::positionAt (const Transport& t, juce::int64 sample)
{
    PositionInfo info;
    const double seconds = (double) sample / t.sampleRate;
    const double ppq = seconds * t.bpm / 60.0;
    // A bar's length in quarter notes. At 48000 Hz, 120 bpm and 7/8, sample 96000 is 2 s or 4
    // quarters; a bar holds 3.5, so this is bar 1, begun at 3.5.
    const double quartersPerBar = t.numerator * 4.0 / t.denominator;
    // A tiny allowance keeps a bar line that rounding puts a hair early in its own bar.
    const auto bars = (juce::int64) std::floor (ppq / quartersPerBar + 1.0e-9);

    info.setTimeInSamples (sample);
    info.setTimeInSeconds (seconds);
    info.setBpm (t.bpm);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { t.numerator, t.denominator });
    info.setPpqPosition (ppq);
    info.setBarCount (bars);
    info.setPpqPositionOfLastBarStart ((double) bars * quartersPerBar);
    info.setIsPlaying (t.playing);
    info.setIsRecording (false);
    info.setIsLooping (false);
    return info;
}
}
