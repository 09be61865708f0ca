#include "analysis/Spectrum.h"

#include "analysis/FftFactory.h"
#include "analysis/MonoMix.h"
#include "analysis/Rounding.h"

#include <algorithm>
#include <cmath>

namespace dorvel
{
namespace
{
    constexpr double sixthOctave = 1.122462048309373;    // 2^(1/6)
    constexpr double fortyEighthOctave = 1.0145453349375237; // 2^(1/48)
    constexpr int lastBin = Spectrum::hop - 1;               // 2047

    // The bin range and weight of a band whose edges are lo..hi; `first`/`last` come
    // in as computed from the edges. A band that starts at or above Nyquist has no
    // bins to read and gets weight 0, so it reads as the floor rather than as the
    // top bin.
    Spectrum::BandTable clampBand (long long first, long long last, double lo, double hi, double binWidth,
                                   double nyquist)
    {
        Spectrum::BandTable t;
        t.first = (int) std::max (1LL, std::min (first, (long long) lastBin));
        t.last = (int) std::max ((long long) t.first, std::min (last, (long long) lastBin));
        t.weight = lo >= nyquist ? 0.0f : (float) (((hi - lo) / binWidth) / (double) (t.last - t.first + 1));
        return t;
    }

    Spectrum::BandTable octaveBand (double centre, double binWidth, double nyquist, bool limitToNyquist)
    {
        const auto lo = centre / sixthOctave;
        const auto hi = limitToNyquist ? std::min (centre * sixthOctave, nyquist) : centre * sixthOctave;
        auto first = (long long) std::ceil (lo / binWidth);
        const auto next = (long long) std::ceil (hi / binWidth);
        long long last = next - 1;
        if (first >= next)
            first = last = analysis::roundHalfAway (centre / binWidth);
        return clampBand (first, last, lo, hi, binWidth, nyquist);
    }

    Spectrum::BandTable fineBandTable (double centre, double binWidth, double nyquist)
    {
        const auto lo = centre / fortyEighthOctave;
        const auto hi = centre * fortyEighthOctave;
        auto first = (long long) std::ceil (lo / binWidth);
        auto last = (long long) std::floor (hi / binWidth);
        if (last < first)
            first = last = analysis::roundHalfAway (centre / binWidth);
        return clampBand (first, last, lo, hi, binWidth, nyquist);
    }

    float bandPower (const float* power, const Spectrum::BandTable& t) noexcept
    {
        double sum = 0.0;
        for (int b = t.first; b <= t.last; ++b)
            sum += power[b];
        return (float) (t.weight * sum);
    }

    // The upper median: element size/2 of the values in order.
    float upperMedian (std::vector<float>& v)
    {
        const auto mid = v.begin() + (std::ptrdiff_t) (v.size() / 2);
        std::nth_element (v.begin(), mid, v.end());
        return *mid;
    }

    int neighbourhood (int i, double binWidth)
    {
        const auto w = (int) std::ceil (24.0 * std::log2 (1.0 + 2.5 * binWidth / Spectrum::fineBandHz (i)));
        return juce::jlimit (1, 3, w);
    }
}

const std::array<float, Spectrum::numBands>& Spectrum::bandCentersHz()
{
    static const std::array<float, numBands> centres { 20.0f, 25.0f, 31.5f, 40.0f, 50.0f, 63.0f, 80.0f, 100.0f,
                                                       125.0f, 160.0f, 200.0f, 250.0f, 315.0f, 400.0f, 500.0f,
                                                       630.0f, 800.0f, 1000.0f, 1250.0f, 1600.0f, 2000.0f,
                                                       2500.0f, 3150.0f, 4000.0f, 5000.0f, 6300.0f, 8000.0f,
                                                       10000.0f, 12500.0f, 16000.0f, 20000.0f };
    return centres;
}

float Spectrum::fineBandHz (int i)
{
    return (float) (80.0 * std::pow (2.0, (i - 12) / 24.0));
}

float Spectrum::heightAt (const std::vector<float>& fineProfile, float hz)
{
    if (! (hz > 0.0f) || fineProfile.size() != (size_t) numFineBands)
        return 0.0f;
    const auto index = analysis::roundHalfAway (std::log2 ((double) hz / 80.0) * 24.0 + 12.0);
    return fineProfile[(size_t) juce::jlimit (0LL, (long long) numFineBands - 1, index)];
}

Spectrum::Spectrum() : window ((size_t) fftSize, juce::dsp::WindowingFunction<float>::hann, true) {}

void Spectrum::prepare (double rate, int windowSeconds, int hopPhase)
{
    if (! (std::isfinite (rate) && rate > 0.0))
        rate = 48000.0; // the tables have no meaning without a rate
    // The FFT is made outside the lock: its planner has a lock of its own.
    auto madeFft = fft != nullptr ? nullptr : std::make_unique<RealPowerFft> (fftOrder);

    const auto binWidth = rate / fftSize;
    const auto nyquist = rate / 2.0;
    const auto factor = (int) std::max (1LL, analysis::roundHalfAway (rate / 12000.0));
    const auto frameCount = (size_t) std::max (1.0, std::ceil (windowSeconds * rate / hop));
    const auto lowFrameCount = (size_t) std::max (1.0, std::ceil (windowSeconds * rate / (factor * (double) hop)));

    std::vector<float> freshInput ((size_t) fftSize, 0.0f), freshWork ((size_t) hop + 1, 0.0f),
        freshLowInput ((size_t) fftSize, 0.0f);
    std::vector<Frame> freshFrames (frameCount);
    std::vector<LowFrame> freshLowFrames (lowFrameCount);

    const juce::SpinLock::ScopedLockType sl (lock);
    sampleRate = rate;
    if (madeFft != nullptr)
        fft.swap (madeFft);
    phase = juce::jlimit (0, hop - 1, hopPhase);
    input.swap (freshInput);
    writePos = 0;
    hopCounter = -phase;
    work.swap (freshWork);
    frames.swap (freshFrames);
    frameHead = framesFilled = 0;

    const auto& centres = bandCentersHz();
    for (int k = 0; k < numBands; ++k)
        bands[(size_t) k] = octaveBand (centres[(size_t) k], binWidth, nyquist, true);
    // The bins whose centres lie in 5..9 kHz and below 80 Hz, by the same arithmetic as
    // a frame's; a range that holds no bin is left empty (last below first).
    sibilanceBins = { 1, 0, 0.0f };
    subBins = { 1, 0, 0.0f };
    for (int b = 1; b <= lastBin; ++b)
    {
        const auto hz = b * binWidth;
        if (hz >= 5000.0 && hz <= 9000.0)
        {
            if (sibilanceBins.last < sibilanceBins.first)
                sibilanceBins.first = b;
            sibilanceBins.last = b;
        }
        if (hz < 80.0)
            subBins.last = b;
    }

    decimationFactor = factor;
    // Above the Nyquist frequency the design has no meaning; keep the cut-off below it.
    const auto cutoff = std::min (2000.0, rate * 0.45);
    const double q[3] = { 0.5176380902, 0.7071067812, 1.9318516526 };
    for (int k = 0; k < 3; ++k)
    {
        const auto c = juce::IIRCoefficients::makeLowPass (rate, cutoff, q[k]);
        for (int j = 0; j < 5; ++j)
            lowPass[k][j] = (double) c.coefficients[j];
    }

    const auto lowRate = rate / factor;
    for (int k = 0; k < numLowBands; ++k)
        lowBands[(size_t) k] = octaveBand (centres[(size_t) k], lowRate / fftSize, lowRate / 2.0, false);
    for (int i = 0; i < numFineBands; ++i)
        fineBands[(size_t) i] = fineBandTable (fineBandHz (i), binWidth, nyquist);

    std::fill (&lowState[0][0], &lowState[0][0] + 6, 0.0);
    decimationCounter = 0;
    lowWritePos = 0;
    lowInput.swap (freshLowInput);
    lowHopCounter = -((phase + 512) / decimationFactor);
    lowFrames.swap (freshLowFrames);
    lowFrameHead = lowFramesFilled = 0;
}

void Spectrum::release()
{
    std::vector<float> oldInput, oldWork, oldLow;
    std::vector<Frame> oldFrames;
    std::vector<LowFrame> oldLowFrames;
    std::unique_ptr<RealPowerFft> oldFft;
    const juce::SpinLock::ScopedLockType sl (lock);
    input.swap (oldInput);
    work.swap (oldWork);
    lowInput.swap (oldLow);
    frames.swap (oldFrames);
    lowFrames.swap (oldLowFrames);
    fft.swap (oldFft);
    writePos = hopCounter = frameHead = framesFilled = 0;
    decimationCounter = lowWritePos = lowHopCounter = lowFrameHead = lowFramesFilled = 0;
}

void Spectrum::push (const juce::AudioBuffer<float>& buffer) noexcept
{
    const juce::SpinLock::ScopedTryLockType sl (lock);
    if (! sl.isLocked())
    {
        dropped.fetch_add (1);
        return;
    }
    if (input.empty() || fft == nullptr)
        return;

    // A stretch at a time: the mono mix for the stretch first, then the full-rate ring
    // and the low-pass over it, so that neither loop carries the other's state through
    // memory. Each sample sees the same arithmetic in the same order as one at a time.
    const auto total = buffer.getNumSamples();
    float mono[monoStretch];
    for (int start = 0; start < total; start += monoStretch)
    {
        const auto length = std::min (monoStretch, total - start);
        analysis::mixToMono (buffer, start, length, mono);

        pushFullRate (mono, length);
        pushLowRate (mono, length);
    }
}

void Spectrum::pushFullRate (const float* mono, int length) noexcept
{
    for (int i = 0; i < length;)
    {
        // The sample that brings the counter to the end of a hop completes a frame.
        const auto untilFrame = hop - hopCounter;
        const auto take = std::min (length - i, untilFrame);
        const auto first = std::min (take, fftSize - writePos);
        std::copy (mono + i, mono + i + first, input.begin() + writePos);
        std::copy (mono + i + first, mono + i + take, input.begin());
        writePos = (writePos + take) % fftSize;
        i += take;
        if (take == untilFrame)
        {
            hopCounter = 0;
            processFrame();
        }
        else
        {
            hopCounter += take;
        }
    }
}

void Spectrum::pushLowRate (const float* mono, int length) noexcept
{
    // Three biquad sections (transposed direct form II) in a row, written out with
    // their state in locals so that the state stays in registers rather than making a
    // round trip through memory every sample.
    const auto& c = lowPass;
    double s00 = lowState[0][0], s01 = lowState[0][1], s10 = lowState[1][0], s11 = lowState[1][1],
           s20 = lowState[2][0], s21 = lowState[2][1];
    for (int i = 0; i < length; ++i)
    {
        const auto x = (double) mono[i];
        const auto y0 = c[0][0] * x + s00;
        s00 = c[0][1] * x - c[0][3] * y0 + s01;
        s01 = c[0][2] * x - c[0][4] * y0;
        const auto y1 = c[1][0] * y0 + s10;
        s10 = c[1][1] * y0 - c[1][3] * y1 + s11;
        s11 = c[1][2] * y0 - c[1][4] * y1;
        const auto low = c[2][0] * y1 + s20;
        s20 = c[2][1] * y1 - c[2][3] * low + s21;
        s21 = c[2][2] * y1 - c[2][4] * low;

        if (++decimationCounter >= decimationFactor)
        {
            decimationCounter = 0;
            lowInput[(size_t) lowWritePos] = (float) low;
            lowWritePos = (lowWritePos + 1) % fftSize;
            if (lowHopCounter == hop - 1)
            {
                lowHopCounter = 0;
                processLowFrame();
            }
            else
            {
                ++lowHopCounter;
            }
        }
    }
    lowState[0][0] = s00;
    lowState[0][1] = s01;
    lowState[1][0] = s10;
    lowState[1][1] = s11;
    lowState[2][0] = s20;
    lowState[2][1] = s21;
}

void Spectrum::transform (const std::vector<float>& ring, int oldest) noexcept
{
    auto* frame = fft->input();
    std::copy (ring.begin() + oldest, ring.end(), frame);
    std::copy (ring.begin(), ring.begin() + oldest, frame + (fftSize - oldest));
    window.multiplyWithWindowingTable (frame, (size_t) fftSize);
    // Bin powers: (magnitude / 2048)^2.
    fft->powers (work.data(), 1.0f / ((float) hop * (float) hop));
}

void Spectrum::processFrame() noexcept
{
    transform (input, writePos);
    const float* p = work.data();
    const auto binHz = sampleRate / fftSize;

    auto& f = frames[(size_t) frameHead];
    double total = 0.0, weighted = 0.0, sibilance = 0.0, sub = 0.0;
    for (int b = 1; b <= lastBin; ++b)
    {
        const double power = p[b];
        total += power;
        weighted += power * (b * binHz);
    }
    for (int b = sibilanceBins.first; b <= sibilanceBins.last; ++b)
        sibilance += (double) p[b];
    for (int b = subBins.first; b <= subBins.last; ++b)
        sub += (double) p[b];
    f.total = (float) total;
    f.centroid = total > 0.0 ? (float) (weighted / total) : 0.0f;
    f.sibilance = (float) sibilance;
    f.sub = (float) sub;
    for (int k = 0; k < numBands; ++k)
        f.band[k] = bandPower (p, bands[(size_t) k]);
    for (int i = 0; i < numFineBands; ++i)
        f.fine[i] = bandPower (p, fineBands[(size_t) i]);

    const auto size = (juce::int32) frames.size();
    frameHead = (frameHead + 1) % size;
    framesFilled = std::min (framesFilled + 1, size);
}

void Spectrum::processLowFrame() noexcept
{
    transform (lowInput, lowWritePos);
    auto& f = lowFrames[(size_t) lowFrameHead];
    for (int k = 0; k < numLowBands; ++k)
        f.band[k] = bandPower (work.data(), lowBands[(size_t) k]);
    const auto size = (juce::int32) lowFrames.size();
    lowFrameHead = (lowFrameHead + 1) % size;
    lowFramesFilled = std::min (lowFramesFilled + 1, size);
}

void Spectrum::reset()
{
    const juce::SpinLock::ScopedLockType sl (lock);
    std::fill (frames.begin(), frames.end(), Frame());
    std::fill (lowFrames.begin(), lowFrames.end(), LowFrame());
    frameHead = framesFilled = lowFrameHead = lowFramesFilled = 0;
}

void Spectrum::discardQueued()
{
    const juce::SpinLock::ScopedLockType sl (lock);
    std::fill (input.begin(), input.end(), 0.0f);
    writePos = 0;
    hopCounter = -phase - hop;
    std::fill (lowInput.begin(), lowInput.end(), 0.0f);
    std::fill (&lowState[0][0], &lowState[0][0] + 6, 0.0);
    decimationCounter = 0;
    lowWritePos = 0;
    lowHopCounter = -((phase + 512) / decimationFactor) - hop;
}

// The steps of `snapshot`, on the frames it copied.
namespace
{
    // Where the resonance search reads the 1/24-octave bands (band 12 is 80 Hz, two
    // bands make a twelfth of an octave). A band's surroundings are the bands from 4
    // to 12 away on either side: from a sixth to half an octave, leaving out its own
    // peak's skirts.
    constexpr int surroundNear = 4;
    constexpr int surroundFar = 12;
    constexpr int surroundCount = 2 * (surroundFar - surroundNear + 1); // 18 heights around a band
    // How far a band's neighbourhood reaches (`neighbourhood` keeps it within 1..3).
    constexpr int widestNeighbourhood = 3;
    // Bands with their whole surroundings inside the layout have a height above them.
    constexpr int firstWithSurroundings = surroundFar;                            // 12
    constexpr int lastWithSurroundings = Spectrum::numFineBands - 1 - surroundFar; // 186
    // Bands whose whole neighbourhood has a height: these are measured (and reported).
    constexpr int firstMeasured = firstWithSurroundings + widestNeighbourhood; // 15
    constexpr int lastMeasured = lastWithSurroundings - widestNeighbourhood;   // 183
    // Bands whose whole neighbourhood was measured: these are smoothed and searched for peaks.
    constexpr int firstSmoothed = firstMeasured + widestNeighbourhood; // 18
    constexpr int lastSmoothed = lastMeasured - widestNeighbourhood;   // 180
    static_assert (firstMeasured == 15 && lastMeasured == 183 && firstSmoothed == 18 && lastSmoothed == 180);

    constexpr size_t maxResonances = 5;

    // Third-octave levels: the mean power of each band over the frames, the low path's
    // for the bands it covers when it has frames.
    void averageBands (const std::vector<Spectrum::Frame>& f, const std::vector<Spectrum::LowFrame>& lf,
                       SpectrumSnapshot& out)
    {
        const auto n = (double) f.size();
        for (int k = 0; k < Spectrum::numBands; ++k)
        {
            double sum = 0.0;
            for (const auto& frame : f)
                sum += frame.band[k];
            out.bands[(size_t) k] = (float) analysis::powerDb (sum / n);
        }
        if (! lf.empty())
            for (int k = 0; k < Spectrum::numLowBands; ++k)
            {
                double sum = 0.0;
                for (const auto& frame : lf)
                    sum += frame.band[k];
                out.bands[(size_t) k] = (float) analysis::powerDb (sum / (double) lf.size());
            }
    }

    // Centroid, sibilance, sub and noise floor; returns the mean total power.
    double summarise (const std::vector<Spectrum::Frame>& f, SpectrumSnapshot& out)
    {
        const auto n = (double) f.size();
        double centroid = 0.0, total = 0.0, sibilance = 0.0, sub = 0.0;
        std::vector<float> totals;
        totals.reserve (f.size());
        for (const auto& frame : f)
        {
            centroid += frame.centroid;
            total += frame.total;
            sibilance += frame.sibilance;
            sub += frame.sub;
            totals.push_back (frame.total);
        }
        const auto meanTotal = total / n;
        const auto level = analysis::powerDb (meanTotal);
        out.centroid = (float) (centroid / n);
        out.sibilance = (float) analysis::powerDb (sibilance / n);
        out.sub = (float) analysis::powerDb (sub / n);
        out.sibilanceRelative = (float) (out.sibilance - level);
        out.subRelative = (float) (out.sub - level);
        std::sort (totals.begin(), totals.end());
        out.noiseFloor = (float) analysis::powerDb (totals[f.size() / 10]);
        return meanTotal;
    }

    // The frames within 30 dB of the mean power (and above a floor near silence).
    std::vector<const Spectrum::Frame*> loudFrames (const std::vector<Spectrum::Frame>& f, double meanTotal)
    {
        const auto loudLimit = std::max (1.0e-10, 0.001 * meanTotal);
        std::vector<const Spectrum::Frame*> loud;
        for (const auto& frame : f)
            if (frame.total >= loudLimit)
                loud.push_back (&frame);
        return loud;
    }

    // The 95th percentile of the loud frames' sibilance relative to their level.
    float sibilancePeak (const std::vector<const Spectrum::Frame*>& loud)
    {
        std::vector<float> ratios;
        for (const auto* frame : loud)
            ratios.push_back ((float) (analysis::powerDb (frame->sibilance) - analysis::powerDb (frame->total)));
        std::sort (ratios.begin(), ratios.end());
        const auto m = ratios.size();
        return ratios[std::min (m - 1, (size_t) std::ceil (0.95 * (double) m) - 1)];
    }

    using FineWidths = std::array<int, Spectrum::numFineBands>;

    // Each measured band's typical height above its surroundings over the loud frames
    // (into `out.localExcessDb`), and the share of them in which its whole
    // neighbourhood stood at least 3 dB above (returned).
    std::vector<float> measureHeights (const std::vector<const Spectrum::Frame*>& loud, const FineWidths& width,
                                       SpectrumSnapshot& out)
    {
        constexpr int numFineBands = Spectrum::numFineBands;
        std::vector<std::vector<float>> lists ((size_t) numFineBands);
        std::vector<int> stoodOut ((size_t) numFineBands, 0);
        std::vector<float> around;
        around.reserve (surroundCount);
        for (const auto* frame : loud)
        {
            float d[numFineBands], e[numFineBands] {};
            for (int i = 0; i < numFineBands; ++i)
                d[i] = (float) analysis::powerDb (frame->fine[i]);
            for (int i = firstWithSurroundings; i <= lastWithSurroundings; ++i)
            {
                around.clear();
                for (int j = i - surroundFar; j <= i - surroundNear; ++j)
                    around.push_back (d[j]);
                for (int j = i + surroundNear; j <= i + surroundFar; ++j)
                    around.push_back (d[j]);
                // The upper median of the surroundings.
                std::nth_element (around.begin(), around.begin() + surroundCount / 2, around.end());
                e[i] = d[i] - around[surroundCount / 2];
            }
            for (int i = firstMeasured; i <= lastMeasured; ++i)
            {
                lists[(size_t) i].push_back (e[i]);
                float smallest = e[i];
                for (int j = i - width[(size_t) i]; j <= i + width[(size_t) i]; ++j)
                    smallest = std::min (smallest, e[j]);
                if (smallest >= 3.0f)
                    ++stoodOut[(size_t) i];
            }
        }

        out.localExcessDb.assign ((size_t) numFineBands, 0.0f);
        std::vector<float> steady ((size_t) numFineBands, 0.0f);
        for (int i = firstMeasured; i <= lastMeasured; ++i)
            if (! lists[(size_t) i].empty())
            {
                out.localExcessDb[(size_t) i] = upperMedian (lists[(size_t) i]);
                steady[(size_t) i] = (float) stoodOut[(size_t) i] / (float) lists[(size_t) i].size();
            }
        return steady;
    }

    // The resonances: peaks of the heights (each the least over its neighbourhood)
    // from 80 Hz to 12 kHz that stand at least 4 dB high, centred between bands,
    // tallest first.
    std::vector<Resonance> findResonances (const std::vector<float>& height, const std::vector<float>& steady,
                                           const FineWidths& width)
    {
        std::vector<float> smooth ((size_t) Spectrum::numFineBands, 0.0f);
        for (int i = firstSmoothed; i <= lastSmoothed; ++i)
        {
            float smallest = height[(size_t) i];
            for (int j = i - width[(size_t) i]; j <= i + width[(size_t) i]; ++j)
                smallest = std::min (smallest, height[(size_t) j]);
            smooth[(size_t) i] = smallest;
        }

        std::vector<Resonance> found;
        for (int k = firstSmoothed; k <= lastSmoothed; ++k)
        {
            const auto hz = Spectrum::fineBandHz (k);
            const auto s = smooth[(size_t) k];
            if (hz < 80.0f || hz > 12000.0f || s < 4.0f)
                continue;
            bool peak = true;
            for (int j = 1; j <= 3 && peak; ++j)
                peak = smooth[(size_t) (k - j)] < s && smooth[(size_t) (k + j)] <= s;
            if (! peak)
                continue;

            const auto c = smooth[(size_t) (k - 1)] - 2.0f * s + smooth[(size_t) (k + 1)];
            float shift = 0.0f;
            if (c < 0.0f)
                shift = juce::jlimit (-0.5f, 0.5f, (smooth[(size_t) (k - 1)] - smooth[(size_t) (k + 1)]) * 0.5f / c);
            Resonance r;
            r.hz = (float) (80.0 * std::pow (2.0, ((double) k + shift - 12.0) / 24.0));
            r.aboveLocalDb = height[(size_t) k];
            r.steady = steady[(size_t) k];
            found.push_back (r);
        }
        std::stable_sort (found.begin(), found.end(),
                          [] (const Resonance& a, const Resonance& b) { return a.aboveLocalDb > b.aboveLocalDb; });
        if (found.size() > maxResonances)
            found.resize (maxResonances);
        return found;
    }
}

SpectrumSnapshot Spectrum::snapshot (bool detailed) const
{
    // Sized before the lock is taken; the ring cannot grow while the owner keeps
    // prepare away from readers, and a smaller copy is taken if it shrank.
    std::vector<Frame> f;
    std::vector<LowFrame> lf;
    {
        size_t want = 0, wantLow = 0;
        {
            const juce::SpinLock::ScopedLockType sl (lock);
            want = (size_t) framesFilled;
            wantLow = (size_t) lowFramesFilled;
        }
        f.reserve (want);
        lf.reserve (wantLow);
    }
    double rate = 48000.0;
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        rate = sampleRate;
        const auto n = std::min ((size_t) framesFilled, f.capacity());
        const auto ln = std::min ((size_t) lowFramesFilled, lf.capacity());
        f.assign (frames.begin(), frames.begin() + (std::ptrdiff_t) n);
        lf.assign (lowFrames.begin(), lowFrames.begin() + (std::ptrdiff_t) ln);
    }

    SpectrumSnapshot out;
    if (f.empty())
    {
        out.bands.fill (-120.0f);
        return out;
    }

    averageBands (f, lf, out);
    const auto meanTotal = summarise (f, out);
    if (! detailed)
        return out;

    const auto loud = loudFrames (f, meanTotal);
    if (! loud.empty())
        out.sibilancePeakRelative = sibilancePeak (loud);

    const auto binWidth = rate / fftSize;
    FineWidths width {};
    for (int i = 0; i < numFineBands; ++i)
        width[(size_t) i] = neighbourhood (i, binWidth);

    const auto steady = measureHeights (loud, width, out);
    out.resonances = findResonances (out.localExcessDb, steady, width);
    return out;
}
}
