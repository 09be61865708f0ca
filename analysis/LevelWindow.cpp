/*
 * Turns a signal into sums per 100 ms frame and reduces the newest frames to RMS, crest,
 * correlation and width. push cuts each block at the frame boundaries, sumChunk adds the pieces to
 * current, and commit copies a finished frame into the ring under a try-lock. Readers take frames
 * out with copyFrames under the lock, and summarize does the logarithms after it is released. push
 * stamps its frames with a generation and a restart count, which is how readers tell old frames
 * from new. Until prepare has sized the ring, push returns at once.
 */
#include "analysis/LevelWindow.h"

#include "analysis/Rounding.h"

#include <algorithm>
#include <cmath>

namespace dorvel
{
double LevelFrame::rmsDb() const noexcept
{
    // The mean runs over samples times channels: 4410 samples of 2 channels with energy 88.2 give
    // 0.01, which is -20 dB.
    const auto n = (double) samples * (double) channels;
    if (n <= 0.0 || energy <= 0.0)
        return -120.0;
    return std::max (-120.0, 10.0 * std::log10 (energy / n));
}

// Both callers hold the ring lock. The drop count and offsetInEffect are left alone; prepare sets
// the latter itself afterwards.
void LevelWindow::clearState() noexcept
{
    head = 0;
    filled = 0;
    position = 0;
    generationSeen = 0;
    restartCount = 0;
    inProgress = false;
    current = LevelFrame();
    publishedGeneration.store (0);
    publishedRestartCount.store (0);
    publishedPosition.store (0);
}

void LevelWindow::prepare (double sampleRate, double windowSeconds)
{
    // 44100 Hz gives 4410 samples. The length is at least 1 because push and sumChunk divide by
    // it.
    const auto length = (std::isfinite (sampleRate) && sampleRate > 0.0)
                            ? (juce::int32) std::max (1LL, analysis::roundHalfAway (sampleRate * 0.1))
                            : 4410;
    // A part frame counts as a whole one, so 0.25 s takes 3 frames. The small subtraction keeps a
    // quotient a hair above a whole number from adding another.
    const auto frames = (std::isfinite (windowSeconds) && windowSeconds > 0.0)
                            ? (juce::int32) std::max (1.0, std::ceil (windowSeconds / 0.1 - 1.0e-6))
                            : 1;

    // The ring is made before the lock is taken and swapped in under it.
    std::vector<LevelFrame> fresh ((size_t) frames + historyFrames);
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        frameLen = length;
        capacityFrames = frames;
        ring.swap (fresh);
        clearState();
        // Adopting the requested offset here keeps the first push from taking it for a change and
        // counting a restart.
        offsetInEffect = offset.load();
    }
}

void LevelWindow::release()
{
    // Declared outside the locked scope, so the old frames are freed only after the lock is let
    // go.
    std::vector<LevelFrame> old;
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        ring.swap (old);
        clearState();
    }
}

void LevelWindow::commit (const LevelFrame& frame) noexcept
{
    const juce::SpinLock::ScopedTryLockType sl (lock);
    // An empty ring is not counted as a drop, and leaving here also keeps the modulo below from
    // dividing by zero.
    if (! sl.isLocked() || ring.empty())
    {
        if (! sl.isLocked())
            dropped.fetch_add (1);
        return;
    }
    ring[(size_t) head] = frame;
    const auto size = (juce::int32) ring.size();
    head = (head + 1) % size;
    filled = std::min (filled + 1, size);
}

// The caller keeps posInFrame + length within frameLen, so the tenth computed below stays between
// 0 and 9.
void LevelWindow::sumChunk (const juce::AudioBuffer<float>& buffer, int start, int length, int posInFrame) noexcept
{
    const auto channels = buffer.getNumChannels();
    const float* l = buffer.getReadPointer (0, start);
    // Mono reads channel 0 twice, which makes the side sum zero and left equal to right.
    const float* r = buffer.getReadPointer (channels > 1 ? 1 : 0, start);
    double ll = 0.0, rr = 0.0, lr = 0.0, mm = 0.0, ss = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double a = l[i], b = r[i];
        ll += a * a;
        rr += b * b;
        lr += a * b;
        const double m = (a + b) * 0.5, s = (a - b) * 0.5;
        mm += m * m;
        ss += s * s;
    }
    current.left += ll;
    current.right += rr;
    current.leftRight += lr;
    current.mid += mm;
    current.side += ss;

    // Sample p of the frame belongs to tenth 10p / frameLen (rounded down). The samples
    // are summed in the same order as one at a time, a stretch of one tenth at a time,
    // so that no sample pays for a division.
    double energy = 0.0;
    float peak = current.peak;
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* x = buffer.getReadPointer (ch, start);
        for (int i = 0; i < length;)
        {
            const auto tenth = (int) ((10LL * (posInFrame + i)) / frameLen);
            // First sample of the next tenth, rounded up. With frameLen 2205, tenth 0 ends before
            // (2205 + 9) / 10 = 221, and sample 221 is the first where 10p / 2205 reaches 1.
            const auto nextTenthStarts = (int) (((tenth + 1LL) * frameLen + 9) / 10);
            const auto end = std::min (length, nextTenthStarts - posInFrame);
            auto sub = current.subEnergy[tenth];
            for (; i < end; ++i)
            {
                const double v = x[i];
                energy += v * v;
                sub += (float) (v * v);
                peak = std::max (peak, std::abs (x[i]));
            }
            current.subEnergy[tenth] = sub;
        }
    }
    current.energy += energy;
    current.peak = peak;
    current.samples += length;
}

void LevelWindow::push (const juce::AudioBuffer<float>& buffer, juce::uint32 generation) noexcept
{
    if (ring.empty())
        return;

    // A new generation restarts the grid at position 0 and gives up the frame under way. The ring
    // is not cleared; copyFrames rules out older frames by their generation.
    if (generation != generationSeen)
    {
        generationSeen = generation;
        position = 0;
        inProgress = false;
        restartCount = 0;
        publishedGeneration.store (generation);
        publishedRestartCount.store (0);
        publishedPosition.store (0);
    }

    const auto wanted = offset.load();
    if (wanted != offsetInEffect)
    {
        // Only the grid moves: position runs on, and the frame begun on the old grid is never
        // committed.
        offsetInEffect = wanted;
        inProgress = false;
        ++restartCount;
        publishedRestartCount.store (restartCount);
    }

    const auto total = buffer.getNumSamples();
    if (buffer.getNumChannels() <= 0)
    {
        position += total;
        publishedPosition.store (position);
        return;
    }

    int done = 0;
    while (done < total)
    {
        const auto rest = total - done;
        // Distance from the grid's origin. With offset 100 and position 0 it is -100, so 100
        // samples are skipped and frame 0 starts at position 100.
        const auto h = position - offsetInEffect;
        if (h < 0)
        {
            const auto chunk = (int) std::min<juce::int64> (-h, rest);
            position += chunk;
            done += chunk;
            continue;
        }

        const auto o = (int) (h % frameLen);
        // A chunk never crosses a frame boundary: at o = 4000 of 4410, a rest of 512 gives 410
        // samples now and 102 to the next frame.
        const auto chunk = std::min (frameLen - o, rest);
        if (o == 0)
        {
            current = LevelFrame();
            current.index = h / frameLen;
            current.channels = buffer.getNumChannels();
            inProgress = true;
        }
        else if (! inProgress)
        {
            // A frame abandoned by an offset change: wait for the next boundary.
            position += chunk;
            done += chunk;
            continue;
        }

        sumChunk (buffer, done, chunk, o);
        position += chunk;
        done += chunk;

        if (o + chunk == frameLen)
        {
            current.generation = generationSeen;
            current.restart = restartCount;
            commit (current);
            inProgress = false;
        }
    }
    publishedPosition.store (position);
}

juce::int64 LevelWindow::samplesSinceRestart (juce::uint32 generation) const noexcept
{
    // The count starts with the generation; an offset change does not set it back.
    return generation == publishedGeneration.load() ? publishedPosition.load() : 0;
}

void LevelWindow::copyFrames (std::vector<LevelFrame>& out, juce::uint32 generation, bool sameRestart,
                              int mostFrames) const
{
    out.clear();
    out.reserve ((size_t) std::max (0, mostFrames));

    const juce::SpinLock::ScopedLockType sl (lock);
    if (ring.empty() || generation != publishedGeneration.load())
        return;

    const auto restart = publishedRestartCount.load();
    const auto size = (int) ring.size();
    // Never above mostFrames, so push_back stays within the reserved space and does not allocate
    // under the lock.
    const auto limit = std::min (std::max (0, mostFrames), filled);
    for (int n = 0; n < limit; ++n)
    {
        // Walks back from the newest frame; adding 2 * size keeps the index positive. With size 30
        // and head 0, n = 0 reads slot 29.
        const auto& f = ring[(size_t) ((head - 1 - n + 2 * size) % size)];
        // Frames lie in the order they were stored, so the first mismatch ends the run.
        if (f.generation != generation || (sameRestart && f.restart != restart))
            break;
        out.push_back (f);
    }
    std::reverse (out.begin(), out.end());
}

LevelWindow::Summary LevelWindow::snapshot (juce::uint32 generation) const
{
    std::vector<LevelFrame> frames;
    // Frames from before an offset change still count here, while capacityFrames keeps the extra
    // history out.
    copyFrames (frames, generation, false, capacityFrames);
    return summarize (frames);
}

LevelWindow::Summary LevelWindow::summarize (const std::vector<LevelFrame>& frames)
{
    double e = 0.0, n = 0.0, l = 0.0, r = 0.0, lr = 0.0, m = 0.0, s = 0.0;
    float p = 0.0f;
    for (const auto& f : frames)
    {
        e += f.energy;
        n += (double) f.samples * (double) f.channels;
        p = std::max (p, f.peak);
        l += f.left;
        r += f.right;
        lr += f.leftRight;
        m += f.mid;
        s += f.side;
    }

    Summary out;
    if (n > 0.0 && e > 0.0)
    {
        out.rmsDb = std::max (-120.0, 10.0 * std::log10 (e / n));
        // Peak over RMS: a full-scale sine, at about -3 dB RMS, has a crest of about 3 dB.
        out.crestDb = p > 0.0f ? std::max (0.0, 20.0 * std::log10 ((double) p) - out.rmsDb) : 0.0;
    }

    const auto root = std::sqrt (l * r);
    // Silence in either channel would divide by zero, so it reads as fully correlated.
    out.correlation = root <= 1.0e-12 ? 1.0 : juce::jlimit (-1.0, 1.0, lr / root);

    // Side over mid in dB: equal sums give 0. The floor on s keeps the logarithm finite, and with
    // almost no mid the result is 120 if there is side signal, else -120.
    if (m > 1.0e-12)
        out.widthDb = juce::jlimit (-120.0, 120.0, 10.0 * std::log10 (std::max (s, 1.0e-12) / m));
    else
        out.widthDb = s > 1.0e-12 ? 120.0 : -120.0;

    out.frames = (juce::int32) frames.size();
    return out;
}
}
