#include "analysis/CaptureBuffer.h"

#include "rack/Clock.h"

#include <cmath>
#include <new>
#include <thread>

namespace dorvel
{
void CaptureBuffer::prepare (double sampleRate)
{
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        return;
    if (ready.load() && sampleRate == rate.load())
        return;

    // Every side of the ring is one vector; more frames than that can address,
    // or than a float count fits, cannot be held.
    const double frames = std::max (1.0, std::round (seconds * sampleRate));
    if (frames > static_cast<double> (std::numeric_limits<int>::max()))
        throw std::bad_alloc();

    ready.store (false);
    const auto deadline = clock::monotonicMs() + 200;
    while (writing.load())
    {
        if (clock::monotonicMs() >= deadline)
            return; // a write still runs: stay unprepared rather than pull the ring from under it
        std::this_thread::yield();
    }

    left.clear();
    right.clear();
    left.shrink_to_fit();
    right.shrink_to_fit();
    capacity.store (0);
    left.assign (static_cast<size_t> (frames), 0.0f); // may throw std::bad_alloc: stays unprepared
    right.assign (static_cast<size_t> (frames), 0.0f);

    capacity.store (static_cast<juce::int64> (frames));
    rate.store (sampleRate);
    writePos = 0;
    recorded.store (0);
    ready.store (true);
}

void CaptureBuffer::write (const juce::AudioBuffer<float>& block, bool playing, double bpm, juce::int64 hostSample,
                           const juce::AudioPlayHead::PositionInfo&) noexcept
{
    writing.store (true);
    if (! ready.load())
    {
        writing.store (false);
        skipped.fetch_add (1);
        return;
    }

    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    if (playing && n > 0 && channels > 0)
    {
        const auto size = static_cast<juce::int64> (left.size());
        const float* l = block.getReadPointer (0);
        const float* r = block.getReadPointer (channels > 1 ? 1 : 0);
        for (int i = 0; i < n; ++i)
        {
            left[(size_t) writePos] = l[i];
            right[(size_t) writePos] = r[i];
            if (++writePos == size)
                writePos = 0;
        }
        recorded.fetch_add (n);
        tempo.store (bpm);
        hostPosition.store (hostSample);
    }
    writing.store (false);
}
}
