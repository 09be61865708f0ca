#include "analysis/Meters.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace dorvel
{
namespace
{
    // The library takes the rate as an integer and refuses rates below 16 Hz; a rate
    // that is not a number or is out of range is refused here before the cast.
    // The true peak is measured beside the library (TruePeak, with the library's own
    // interpolator), which keeps its sample peak: the library's true peak filters
    // every sample four times over and cost three times as much as all the rest.
    ebur128_state* makeState (int channels, double rate, int mode) noexcept
    {
        if (channels <= 0 || ! std::isfinite (rate) || rate < 1.0 || rate > 2147483647.0)
            return nullptr;
        return ebur128_init ((unsigned int) channels, (unsigned long) rate, mode & ~Meters::truePeakMode);
    }

    ebur128_state* library (void* state) noexcept { return static_cast<ebur128_state*> (state); }

    // As the library reads its mode: its true peak takes the sample-peak bit as well.
    bool measuresTruePeak (int mode) noexcept
    {
        constexpr auto both = Meters::truePeakMode | Meters::samplePeakMode;
        return (mode & both) == both;
    }
}

void Meters::Worker::run()
{
    while (! threadShouldExit())
    {
        const auto awake = meters.awakeFlag.load();
        if (awake)
            meters.drain();
        if (threadShouldExit())
            break;
        meters.wake.wait (awake ? 20 : -1);
    }
}

Meters::Meters() = default;

Meters::~Meters()
{
    stopWorker();
    destroyState();
    freeBuffers();
}

void Meters::destroyState() noexcept
{
    if (auto* st = library (state))
        ebur128_destroy (&st);
    state = nullptr;
}

void Meters::freeBuffers() noexcept
{
    truePeak = TruePeak();
    PageFloats().swap (storage);
    std::vector<float>().swap (scratch);
    queue.setTotalSize (1);
    dropped.store (0);
}

bool Meters::hasState() const
{
    const juce::SpinLock::ScopedLockType sl (lock);
    return state != nullptr;
}

void Meters::prepare (double rate, int channelCount, int libraryModeWanted)
{
    stopWorker();
    try
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        destroyState();
        channels = channelCount;
        sampleRate = rate;
        mode = libraryModeWanted;
        runLength.assign ((size_t) std::max (0, channelCount), 0);
        previous.assign ((size_t) std::max (0, channelCount), 0.0f);
        hot.store (0);
        checked.store (0);
        flatTops.store (0);
        clearRuns.store (false);

        state = makeState (channelCount, rate, mode);
        if (state == nullptr)
        {
            freeBuffers();
            return;
        }
        if (measuresTruePeak (mode))
            truePeak.prepare (channelCount, rate);
        else
            truePeak = TruePeak();

        const auto floats = (size_t) channelCount * (size_t) std::floor (rate * queueSeconds) + 1;
        if (floats > (size_t) std::numeric_limits<int>::max())
            throw std::bad_alloc(); // more than the queue can index
        PageFloats().swap (storage);
        storage.resize (floats);
        queue.setTotalSize ((int) floats);
        scratch.assign ((size_t) channelCount * drainFrames, 0.0f);
        dropped.store (0);
    }
    catch (...)
    {
        // Left as a meter the library refused: no state, no queue, no worker.
        const juce::SpinLock::ScopedLockType sl (lock);
        destroyState();
        freeBuffers();
        throw;
    }

    worker = std::make_unique<Worker> (*this);
    worker->startThread();
}

void Meters::release()
{
    stopWorker();
    const juce::SpinLock::ScopedLockType sl (lock);
    destroyState();
    freeBuffers();
    std::vector<juce::int32>().swap (runLength);
    std::vector<float>().swap (previous);
}

void Meters::push (const juce::AudioBuffer<float>& buffer) noexcept
{
    if (storage.empty())
        return;

    const auto n = buffer.getNumSamples();
    const auto c = channels;
    const auto b = std::min (buffer.getNumChannels(), c);
    const auto k = std::min (b, (int) runLength.size());

    if (clearRuns.exchange (false))
        std::fill (runLength.begin(), runLength.end(), 0);

    const auto items = c * n;
    if (queue.getFreeSpace() < items)
    {
        dropped.fetch_add (1);
    }
    else if (items > 0)
    {
        int start1, size1, start2, size2;
        queue.prepareToWrite (items, start1, size1, start2, size2);
        if (size2 == 0)
        {
            // The usual case, the block in one stretch: a channel at a time.
            float* frames = storage.data() + start1;
            for (int ch = 0; ch < c; ++ch)
            {
                if (ch < b)
                {
                    const float* x = buffer.getReadPointer (ch);
                    for (int i = 0; i < n; ++i)
                        frames[(size_t) (i * c + ch)] = x[i];
                }
                else
                {
                    for (int i = 0; i < n; ++i)
                        frames[(size_t) (i * c + ch)] = 0.0f;
                }
            }
        }
        else
        {
            for (int i = 0, item = 0; i < n; ++i)
            {
                for (int ch = 0; ch < c; ++ch, ++item)
                {
                    const auto x = ch < b ? buffer.getSample (ch, i) : 0.0f;
                    storage[(size_t) (item < size1 ? start1 + item : start2 + item - size1)] = x;
                }
            }
        }
        queue.finishedWrite (size1 + size2);
    }

    juce::int64 hotHere = 0, runsHere = 0;
    for (int ch = 0; ch < k; ++ch)
    {
        const float* x = buffer.getReadPointer (ch);
        auto run = runLength[(size_t) ch];
        auto prev = previous[(size_t) ch];
        for (int i = 0; i < n; ++i)
        {
            const auto v = x[i];
            if (std::abs (v) >= hotLevel)
            {
                ++hotHere;
                if (run > 0 && std::abs (v - prev) <= 1.0e-6f)
                {
                    if (++run == 4)
                        ++runsHere;
                }
                else
                {
                    run = 1;
                }
            }
            else
            {
                run = 0;
            }
            prev = v;
        }
        runLength[(size_t) ch] = run;
        previous[(size_t) ch] = prev;
    }
    checked.fetch_add ((juce::int64) k * n);
    hot.fetch_add (hotHere);
    flatTops.fetch_add (runsHere);
}

void Meters::drain()
{
    const juce::SpinLock::ScopedLockType sl (lock);
    if (state == nullptr || channels <= 0)
        return;

    // Only what was queued when this drain began: audio that comes faster than the
    // library measures it (an offline render, a loaded machine) would otherwise keep
    // the drain, and the lock that every reader and reset takes, for ever. What the
    // queue cannot hold meanwhile is counted as dropped.
    auto left = queue.getNumReady();
    for (;;)
    {
        if (juce::Thread::currentThreadShouldExit())
            break;
        auto n = std::min ({ queue.getNumReady(), (int) scratch.size(), left });
        n -= n % channels;
        if (n <= 0)
            break;

        int start1, size1, start2, size2;
        queue.prepareToRead (n, start1, size1, start2, size2);
        std::copy_n (storage.data() + start1, size1, scratch.data());
        if (size2 > 0)
            std::copy_n (storage.data() + start2, size2, scratch.data() + size1);
        queue.finishedRead (size1 + size2);
        ebur128_add_frames_float (library (state), scratch.data(), (size_t) n / (size_t) channels);
        truePeak.add (scratch.data(), n / channels);
        left -= n;
    }
}

void Meters::setAwake (bool awake)
{
    const auto was = awakeFlag.exchange (awake);
    if (awake && ! was)
        wake.signal();
}

void Meters::discardQueued()
{
    const juce::SpinLock::ScopedLockType sl (lock);
    queue.finishedRead (queue.getNumReady());
}

Meters::Loudness Meters::snapshot() const
{
    Loudness out;
    const juce::SpinLock::ScopedLockType sl (lock);
    if (state == nullptr)
        return out;

    double v = 0.0;
    if (ebur128_loudness_momentary (library (state), &v) == EBUR128_SUCCESS)
        out.momentaryLufs = v;
    if (ebur128_loudness_shortterm (library (state), &v) == EBUR128_SUCCESS)
        out.shortTermLufs = v;
    if (ebur128_loudness_global (library (state), &v) == EBUR128_SUCCESS)
        out.integratedLufs = v;
    if (ebur128_loudness_range (library (state), &v) == EBUR128_SUCCESS)
        out.rangeLu = v;

    // As the library answers its own true peak: never below the sample peak.
    double peak = 0.0;
    bool any = false;
    if (measuresTruePeak (mode))
        for (int ch = 0; ch < channels; ++ch)
            if (ebur128_sample_peak (library (state), (unsigned int) ch, &v) == EBUR128_SUCCESS)
            {
                const auto channelPeak = std::max (v, truePeak.peak (ch));
                peak = any ? std::max (peak, channelPeak) : channelPeak;
                any = true;
            }
    if (any && peak > 0.0)
        out.truePeakDbtp = 20.0 * std::log10 (peak);
    return out;
}

Meters::Clipping Meters::clipping() const noexcept
{
    const auto c = checked.load();
    return { flatTops.load(), c > 0 ? (double) hot.load() / (double) c : 0.0 };
}

void Meters::reset()
{
    const juce::SpinLock::ScopedLockType sl (lock);
    destroyState();
    if (! storage.empty())
        state = makeState (channels, sampleRate, mode);
    truePeak.reset();
    dropped.store (0);
    hot.store (0);
    checked.store (0);
    flatTops.store (0);
    clearRuns.store (true);
}

void Meters::stopWorker()
{
    if (worker == nullptr)
        return;
    worker->signalThreadShouldExit();
    wake.signal();
    worker->stopThread (2000);
    worker.reset();
}
}
