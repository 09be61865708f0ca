#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <cmath>

// Host transports for the capture and render tests, and reading a play head.
namespace dorvel::testing
{
// A host transport at `samples`: 4/4 at `bpm`, with every item a host gives.
inline juce::AudioPlayHead::PositionInfo hostPosition (juce::int64 samples, double bpm, double rate = 48000.0)
{
    juce::AudioPlayHead::PositionInfo p;
    const auto seconds = (double) samples / rate;
    const auto ppq = seconds * bpm / 60.0;
    p.setTimeInSamples (samples);
    p.setTimeInSeconds (seconds);
    p.setBpm (bpm);
    p.setPpqPosition (ppq);
    p.setPpqPositionOfLastBarStart (std::floor (ppq / 4.0) * 4.0);
    p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    p.setIsPlaying (true);
    return p;
}

// Where a play head stands now.
inline juce::AudioPlayHead::PositionInfo positionOf (const juce::AudioPlayHead& head)
{
    const auto p = head.getPosition();
    EXPECT_TRUE (p.hasValue());
    return p.hasValue() ? *p : juce::AudioPlayHead::PositionInfo {};
}
}
