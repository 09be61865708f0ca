/*
 * Measures how far short peaks of loudness rise above the level around them. push filters up to
 * two channels through two stages, sums their energy into 50 ms blocks and stores each block's
 * power in a ring. ldrDb copies the ring, compares each block in the window with the mean of the
 * blocks leading up to it, and returns a high percentile of the differences. The ring, head and
 * filled are shared under the lock, which push only tries to take. Without a prepared ring push
 * does nothing.
 */
#include "analysis/Microdynamics.h"

#include "analysis/Rounding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dorvel
{
namespace
{
    // One second-order section with two stored values. s[0] must be updated first, since it needs
    // the s[1] left by the previous sample.
    inline double runStage (const Microdynamics::Stage& c, double (&s)[2], double x) noexcept
    {
        const auto y = c.b0 * x + s[0];
        s[0] = c.b1 * x - c.a1 * y + s[1];
        s[1] = c.b2 * x - c.a2 * y;
        return y;
    }
}

std::pair<Microdynamics::Stage, Microdynamics::Stage> Microdynamics::kWeighting (double fs)
{
    // Both stages are worked out from the sample rate through the tangent, so their curves stay at
    // the same frequencies when the rate changes.
    Stage shelf, highPass;
    {
        const auto k = std::tan (5284.078578647628 / fs);
        const auto q = 0.7071752369554196, vh = 1.5848647011308556, vb = 1.2587209302325617;
        const auto a0 = 1.0 + k / q + k * k;
        // The shelf has gain 1 at zero frequency and rises to vh, about 1.585 or 4 dB, at half the
        // sample rate.
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const auto k = std::tan (119.8061151453059 / fs);
        const auto q = 0.5003270373238773;
        const auto a0 = 1.0 + k / q + k * k;
        // These three sum to zero, so a constant offset in the signal is removed. They are not
        // divided by a0 as the shelf's are.
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (k * k - 1.0) / a0;
        highPass.a2 = (1.0 - k / q + k * k) / a0;
    }
    return { shelf, highPass };
}

void Microdynamics::prepare (double rate, double windowSeconds)
{
    if (! (std::isfinite (rate) && rate > 0.0))
        rate = 48000.0;
    // 2400 samples at 48000 Hz; at least 1, so a block can always fill and the division by
    // blockLen holds.
    const auto length = (juce::int32) std::max (1LL, analysis::roundHalfAway (rate * 0.05));
    // A 3 s window gives 60 blocks. The upper limit keeps blocks plus history within an int, which
    // the ring indices use.
    const auto blocks = std::isfinite (windowSeconds)
                            ? (juce::int32) juce::jlimit (1LL, (long long) std::numeric_limits<int>::max() - historyBlocks,
                                                       analysis::roundHalfAway (windowSeconds / 0.05))
                            : 1;
    std::vector<float> ring ((size_t) blocks + historyBlocks, 0.0f);
    const auto stages = kWeighting (rate);

    const juce::SpinLock::ScopedLockType sl (lock);
    stage1 = stages.first;
    stage2 = stages.second;
    // Clears two values for each of two stages in each of two channels, so no filter tail survives
    // from earlier audio.
    std::fill (&state[0][0][0], &state[0][0][0] + 8, 0.0);
    blockLen = length;
    windowBlocks = blocks;
    powers.swap (ring);
    head = filled = 0;
    blockEnergy = 0.0;
    samplesInBlock = 0;
}

void Microdynamics::release()
{
    // Destroyed after the lock, which is declared later, so the memory is freed once the lock is
    // released.
    std::vector<float> old;
    const juce::SpinLock::ScopedLockType sl (lock);
    powers.swap (old);
    head = filled = 0;
}

void Microdynamics::reset()
{
    const juce::SpinLock::ScopedLockType sl (lock);
    // Only the stored blocks are forgotten. The filter state and the part-summed block belong to
    // push, which works on them outside the lock.
    head = filled = 0;
}

void Microdynamics::push (const juce::AudioBuffer<float>& buffer) noexcept
{
    if (powers.empty())
        return;

    const auto n = buffer.getNumSamples();
    // Channels past the second are ignored. A buffer with none still advances the block, so it
    // counts as silence.
    const auto measured = std::min (2, buffer.getNumChannels());
    int done = 0;
    while (done < n)
    {
        const auto chunk = std::min (n - done, blockLen - samplesInBlock);
        if (measured == 2)
        {
            // Both channels in one pass: their filters do not wait on each other, and
            // each channel's figures come out as when filtered alone.
            const float* x0 = buffer.getReadPointer (0, done);
            const float* x1 = buffer.getReadPointer (1, done);
            double energy0 = 0.0, energy1 = 0.0;
            for (int i = 0; i < chunk; ++i)
            {
                const auto y0 = runStage (stage2, state[0][1], runStage (stage1, state[0][0], (double) x0[i]));
                const auto y1 = runStage (stage2, state[1][1], runStage (stage1, state[1][0], (double) x1[i]));
                energy0 += y0 * y0;
                energy1 += y1 * y1;
            }
            blockEnergy += energy0;
            blockEnergy += energy1;
        }
        else if (measured == 1)
        {
            const float* x = buffer.getReadPointer (0, done);
            double energy = 0.0;
            for (int i = 0; i < chunk; ++i)
            {
                const auto y = runStage (stage2, state[0][1], runStage (stage1, state[0][0], (double) x[i]));
                energy += y * y;
            }
            blockEnergy += energy;
        }
        done += chunk;
        samplesInBlock += chunk;

        if (samplesInBlock >= blockLen)
        {
            // Channel energies are added, not averaged: two channels of mean power 0.01 each give
            // 0.02.
            const auto power = (float) (blockEnergy / blockLen);
            blockEnergy = 0.0;
            samplesInBlock = 0;
            const juce::SpinLock::ScopedTryLockType sl (lock);
            if (! sl.isLocked())
            {
                // The block is lost but its sums are already cleared, so the next one starts on
                // time.
                dropped.fetch_add (1);
                continue;
            }
            const auto size = (juce::int32) powers.size();
            powers[(size_t) head] = power;
            head = (head + 1) % size;
            filled = std::min (size, filled + 1);
        }
    }
}

double Microdynamics::ldrDb() const
{
    std::vector<float> copy;
    int blocks = 0;
    {
        size_t want = 0;
        {
            const juce::SpinLock::ScopedLockType sl (lock);
            want = (size_t) filled;
        }
        // Memory is reserved between two short locks. The ring may change meanwhile, so the count
        // is read again and capped by the capacity, and nothing is allocated under the lock.
        copy.reserve (want);
        const juce::SpinLock::ScopedLockType sl (lock);
        blocks = windowBlocks;
        const auto size = (int) powers.size();
        const auto n = std::min ((int) copy.capacity(), filled);
        // Oldest first, ending with the newest block at head - 1.
        for (int k = n; k > 0; --k)
            copy.push_back (powers[(size_t) ((head - k + size) % size)]);
    }

    std::vector<double> kept;
    kept.reserve (copy.size());
    double h = 0.0;
    const auto count = (int) copy.size();
    for (int i = 0; i < count; ++i)
    {
        // Running sum of the last historyBlocks powers, the current one included, so the long-term
        // mean needs no inner loop.
        h += copy[(size_t) i];
        if (i >= historyBlocks)
            h -= copy[(size_t) (i - historyBlocks)];
        const auto inH = std::min (historyBlocks, i + 1);
        // Blocks older than the window serve only as history: with 100 copied and a window of 60,
        // results start at i = 40. At least 20 blocks, one second, must back the mean.
        if (i < count - blocks || inH < 20)
            continue;
        // The -0.691 cancels in the difference but counts in the -70 gate, which keeps
        // near-silence out of the result.
        const auto shortTerm = analysis::powerDb (copy[(size_t) i], 1.0e-20) - 0.691;
        const auto longTerm = analysis::powerDb (h / inH, 1.0e-20) - 0.691;
        if (shortTerm > -70.0 && longTerm > -70.0)
            kept.push_back (shortTerm - longTerm);
    }
    // With nothing above the gate the result is NaN, which callers have to test for.
    if (kept.empty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort (kept.begin(), kept.end());
    const auto m = kept.size();
    // The 95th percentile by rank: 30 values give ceil (28.5) - 1 = 28, the second largest. As m
    // is at least 1, the index cannot fall below 0.
    return kept[std::min (m - 1, (size_t) std::ceil (0.95 * (double) m) - 1)];
}
}
