/*
 * Answers hosted plug-ins that ask for the transport while audio is rendered offline. The render
 * thread stores a position, either a sample on a steady 4/4 timeline or the items of a clip's
 * recorded transport, and getPosition builds a fresh answer from those atomics on the caller's
 * thread. The replaying flag picks the branch: configure and the plain moveTo clear it, the clip
 * overload sets it.
 */
#include "analysis/OfflinePlayHead.h"

#include <cmath>
#include <limits>

namespace dorvel
{
namespace
{
    constexpr auto absent = std::numeric_limits<double>::quiet_NaN();
}

void OfflinePlayHead::configure (double tempo, double rate) noexcept
{
    replaying.store (false);
    bpm.store (tempo > 0.0 && std::isfinite (tempo) ? tempo : 120.0);
    sampleRate.store (rate > 0.0 && std::isfinite (rate) ? rate : 48000.0);
}

void OfflinePlayHead::moveTo (juce::int64 sample, bool isPlaying) noexcept
{
    replaying.store (false);
    timeInSamples.store (sample);
    playing.store (isPlaying);
}

void OfflinePlayHead::moveTo (const Clip& clip, juce::int64 sample, bool isPlaying) noexcept
{
    if (clip.segments.empty())
    {
        moveTo (sample, isPlaying);
        return;
    }

    const auto* segment = &clip.segments.front();
    // Keeps the last listed segment that starts at or before the sample. With starts at 0 and
    // 1000, sample 1500 picks the second and asks it for the position 500 samples in; a sample
    // before the first start stays with the first segment.
    for (const auto& s : clip.segments)
        if (s.start <= sample)
            segment = &s;
    const auto p = segment->positionAt (sample - segment->start, clip.sampleRate);

    // Items the recording lacks are stored as NaN, or as 0 for the signature, so that getPosition
    // can leave them out of its answer.
    ppq.store (p.getPpqPosition().orFallback (absent));
    lastBarStart.store (p.getPpqPositionOfLastBarStart().orFallback (absent));
    seconds.store (p.getTimeInSeconds().orFallback (absent));
    replayBpm.store (p.getBpm().orFallback (absent));
    const auto signature = p.getTimeSignature();
    numerator.store (signature.hasValue() ? signature->numerator : 0);
    denominator.store (signature.hasValue() ? signature->denominator : 0);
    hasTimeInSamples.store (p.getTimeInSamples().hasValue());
    timeInSamples.store (p.getTimeInSamples().orFallback (0));
    playing.store (isPlaying);
    replaying.store (true); // last: a reader sees the replayed items only once they are all set
}

juce::Optional<juce::AudioPlayHead::PositionInfo> OfflinePlayHead::getPosition() const
{
    PositionInfo info;
    info.setIsPlaying (playing.load());
    info.setIsRecording (false);
    info.setIsLooping (false);

    if (replaying.load())
    {
        const auto num = numerator.load();
        const auto den = denominator.load();
        if (num > 0 && den > 0)
            info.setTimeSignature (TimeSignature { num, den });
        const auto q = ppq.load();
        if (std::isfinite (q))
            info.setPpqPosition (q);
        const auto bar = lastBarStart.load();
        if (std::isfinite (bar))
            info.setPpqPositionOfLastBarStart (bar);
        const auto s = seconds.load();
        if (std::isfinite (s))
            info.setTimeInSeconds (s);
        const auto tempo = replayBpm.load();
        if (tempo > 0.0 && std::isfinite (tempo))
            info.setBpm (tempo);
        if (hasTimeInSamples.load())
            info.setTimeInSamples (timeInSamples.load());
        return info;
    }

    const auto tempo = bpm.load();
    const auto samples = timeInSamples.load();
    const auto secondsNow = (double) samples / sampleRate.load();
    const auto q = tempo * secondsNow / 60.0;
    info.setTimeSignature (TimeSignature { 4, 4 });
    info.setTimeInSeconds (secondsNow);
    info.setPpqPosition (q);
    // At 120 bpm and 48000 Hz, sample 120000 is at 2.5 s, so q is 5 quarter notes and the bar
    // began at 4.
    info.setPpqPositionOfLastBarStart (std::floor (q / 4.0) * 4.0);
    info.setBpm (tempo);
    info.setTimeInSamples (samples);
    return info;
}
}
