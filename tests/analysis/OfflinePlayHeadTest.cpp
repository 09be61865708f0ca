/*
 * Drives an OfflinePlayHead through its two kinds of move and reads each result back with
 * positionOf. A move to a bare sample computes the position from the tempo and rate given to
 * configure. A move within a clip takes the segment that covers the sample and carries its
 * position forward by the distance from the segment's start. One head is reused for several moves
 * in a row, so nothing of an earlier transport may show in a later one.
 */
#include "analysis/OfflinePlayHead.h"
#include "tests/analysis/HostTransport.h"

#include <gtest/gtest.h>

namespace dorvel::testing
{
namespace
{
    using PositionInfo = juce::AudioPlayHead::PositionInfo;

    // Items a render's transport never carries.
    void expectNoHostExtras (const PositionInfo& p)
    {
        EXPECT_FALSE (p.getLoopPoints().hasValue());
        EXPECT_FALSE (p.getFrameRate().hasValue());
        EXPECT_FALSE (p.getEditOriginTime().hasValue());
        EXPECT_FALSE (p.getBarCount().hasValue());
        EXPECT_FALSE (p.getHostTimeNs().hasValue());
        EXPECT_FALSE (p.getIsRecording());
        EXPECT_FALSE (p.getIsLooping());
    }
}

TEST (OfflinePlayHead, TheSyntheticTransportIsASteadyFourFour)
{
    OfflinePlayHead head;
    // At 120 bpm a quarter note lasts 24000 samples, so sample 96000 is 4 quarter notes in and
    // falls exactly on the second bar.
    head.configure (0.0, -1.0); // defaults: 120 at 48000
    head.moveTo (96000, true);
    auto p = positionOf (head);
    EXPECT_EQ (*p.getTimeInSamples(), 96000);
    EXPECT_DOUBLE_EQ (*p.getTimeInSeconds(), 2.0);
    EXPECT_DOUBLE_EQ (*p.getPpqPosition(), 4.0);
    EXPECT_DOUBLE_EQ (*p.getPpqPositionOfLastBarStart(), 4.0);
    EXPECT_EQ (*p.getBpm(), 120.0);
    EXPECT_EQ (*p.getTimeSignature(), (juce::AudioPlayHead::TimeSignature { 4, 4 }));
    EXPECT_TRUE (p.getIsPlaying());
    expectNoHostExtras (p);

    // At 90 bpm, 3 s hold 4.5 quarter notes, so the bar start stays behind at 4.0.
    head.configure (90.0, 44100.0);
    head.moveTo (44100 * 3, false);
    p = positionOf (head);
    EXPECT_DOUBLE_EQ (*p.getPpqPosition(), 4.5);
    EXPECT_DOUBLE_EQ (*p.getPpqPositionOfLastBarStart(), 4.0);
    EXPECT_FALSE (p.getIsPlaying());
    EXPECT_FALSE (head.canControlTransport());
}

TEST (OfflinePlayHead, ReplaysWhatTheCaptureRecorded)
{
    Clip clip;
    clip.sampleRate = 48000.0;
    clip.audio.setSize (2, 4000);
    Clip::Segment first;
    first.hostSample = 48000;
    first.bpm = 120.0;
    first.position = hostPosition (48000, 120.0);
    Clip::Segment jumped = first;
    // From clip sample 1000 on the host timeline is back at 0, as after a loop or a locate.
    jumped.start = 1000;
    jumped.hostSample = 0;
    jumped.position = hostPosition (0, 120.0);
    clip.segments = { first, jumped };

    OfflinePlayHead head;
    head.moveTo (clip, 500, true);
    auto p = positionOf (head);
    EXPECT_EQ (*p.getTimeInSamples(), 48500);
    EXPECT_NEAR (*p.getTimeInSeconds(), 48500 / 48000.0, 1e-12);
    // Host sample 48000 is 2 quarter notes in, and the 500 samples since the segment's start add
    // 500 / 24000, which is still inside the first bar.
    EXPECT_NEAR (*p.getPpqPosition(), 2.0 + 500 / 24000.0, 1e-12);
    EXPECT_DOUBLE_EQ (*p.getPpqPositionOfLastBarStart(), 0.0);
    EXPECT_TRUE (p.getIsPlaying());
    expectNoHostExtras (p);

    // Sample 1200 is 200 past the start of the second segment, whose host sample is 0.
    head.moveTo (clip, 1200, false); // from the jump on
    p = positionOf (head);
    EXPECT_EQ (*p.getTimeInSamples(), 200);
    EXPECT_FALSE (p.getIsPlaying());

    // A host that gave no position: playing, and nothing else.
    clip.segments = { Clip::Segment {} };
    head.moveTo (clip, 700, true);
    p = positionOf (head);
    EXPECT_TRUE (p.getIsPlaying());
    EXPECT_FALSE (p.getTimeInSamples().hasValue());
    EXPECT_FALSE (p.getTimeInSeconds().hasValue());
    EXPECT_FALSE (p.getBpm().hasValue());
    EXPECT_FALSE (p.getPpqPosition().hasValue());
    EXPECT_FALSE (p.getTimeSignature().hasValue());

    // Only a host sample: the timeline and its seconds.
    clip.segments[0].hostSample = 4800;
    // 4800 from the segment plus 4800 into the clip gives 9600, or 0.2 s. Without a tempo there is
    // no way to get from there to quarter notes.
    head.moveTo (clip, 4800, true);
    p = positionOf (head);
    EXPECT_EQ (*p.getTimeInSamples(), 9600);
    EXPECT_DOUBLE_EQ (*p.getTimeInSeconds(), 0.2);
    EXPECT_FALSE (p.getBpm().hasValue());
    EXPECT_FALSE (p.getPpqPosition().hasValue());

    // No segments at all: the synthetic transport at the configured tempo.
    clip.segments.clear();
    head.configure (60.0, 48000.0);
    head.moveTo (clip, 48000, true);
    p = positionOf (head);
    EXPECT_DOUBLE_EQ (*p.getPpqPosition(), 1.0);
    EXPECT_EQ (*p.getTimeSignature(), (juce::AudioPlayHead::TimeSignature { 4, 4 }));
}

}
