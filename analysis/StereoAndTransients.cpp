/*
 * Turns audio into an onset rate: push feeds the louder of the first two channels through the rule
 * and stores onset positions in a ring, and snapshot counts those still inside the window. Until
 * prepare sizes the ring, and again after release, push does nothing. Positions count accepted
 * samples, so a dropped block does not advance time.
 */
#include "analysis/StereoAndTransients.h"

#include <algorithm>
#include <cmath>

namespace dorvel
{
void OnsetRule::prepare (double rate) noexcept
{
    // At 48 kHz, 2 ms is 96 samples, after which an old value has decayed to 1/e.
    fastCoefficient = (float) std::exp (-1.0 / (rate * 0.002));
    slowCoefficient = (float) std::exp (-1.0 / (rate * 0.1));
    holdSamples = (juce::int32) std::floor (rate * 0.05);
    clear();
}

void OnsetRule::clear() noexcept
{
    fast = slow = 0.0f;
    holdOff = 0;
}

void TransientDetector::prepare (int windowSeconds, double rate)
{
    // The hold-off allows at most about 20 onsets per second, so 40 slots per second cannot
    // overwrite one still in the window. Allocated before locking.
    std::vector<juce::int64> ring ((size_t) std::max (1024, 40 * windowSeconds), 0);
    const juce::SpinLock::ScopedLockType sl (lock);
    sampleRate = rate;
    windowSamples = (juce::int32) std::floor (windowSeconds * rate);
    rule.prepare (rate);
    samplesPushed = 0;
    onsets.swap (ring);
    head = filled = 0;
}

void TransientDetector::release()
{
    // Declared before the lock, so the old storage is freed after unlocking.
    std::vector<juce::int64> old;
    const juce::SpinLock::ScopedLockType sl (lock);
    windowSamples = 0;
    rule.clear();
    samplesPushed = 0;
    onsets.swap (old);
    head = filled = 0;
}

void TransientDetector::reset()
{
    const juce::SpinLock::ScopedLockType sl (lock);
    rule.clear();
    head = filled = 0;
    samplesPushed = 0;
}

void TransientDetector::push (const juce::AudioBuffer<float>& buffer) noexcept
{
    const juce::SpinLock::ScopedTryLockType sl (lock);
    if (! sl.isLocked())
    {
        dropped.fetch_add (1);
        return;
    }
    if (onsets.empty() || windowSamples <= 0)
        return;

    const auto n = buffer.getNumSamples();
    if (buffer.getNumChannels() > 0)
    {
        const float* a = buffer.getReadPointer (0);
        const float* b = buffer.getReadPointer (buffer.getNumChannels() > 1 ? 1 : 0);
        const auto size = (juce::int64) onsets.size();
        // The rule in a local: the onset stores below could otherwise alias its
        // envelopes and keep them in memory from sample to sample.
        auto r = rule;
        for (int i = 0; i < n; ++i)
        {
            if (r.step (std::max (std::abs (b[i]), std::abs (a[i]))))
            {
                onsets[(size_t) head] = samplesPushed + i;
                head = (head + 1) % size;
                filled = std::min (size, filled + 1);
            }
        }
        rule = r;
    }
    // Advances even without channels, so earlier onsets still age.
    samplesPushed += n;
}

float TransientDetector::snapshot() const
{
    const juce::SpinLock::ScopedLockType sl (lock);
    if (windowSamples <= 0 || samplesPushed <= 0)
        return 0.0f;
    const auto from = samplesPushed - windowSamples;
    juce::int64 count = 0;
    // Order is irrelevant, so wrapping needs no care.
    for (juce::int64 k = 0; k < filled; ++k)
        if (onsets[(size_t) k] >= from)
            ++count;
    // Three onsets in the first half second give 6 per second.
    const auto heard = (double) std::min ((juce::int64) windowSamples, samplesPushed) / sampleRate;
    return (float) ((double) count / heard);
}
}
