/*
 * Measures what an audio processor does to sound by rendering four synthetic signals through it
 * and comparing the results with the dry signals. The impulse goes first, since its onset places
 * the window in which the pink noise is read for level, tone, width and tail; a sine and a burst
 * then give distortion and dynamics. A sweep repeats the reading at several positions of one
 * parameter, and the readings can be compared, listed or condensed into the figures that moved.
 * Signals and transforms are cached per thread, so a thread's later readings reuse them.
 */
#include "analysis/ParamProbe.h"

#include "analysis/FftFactory.h"
#include "analysis/FramePower.h"
#include "analysis/OfflinePlayHead.h"
#include "analysis/Rounding.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace dorvel
{
// These names are the property keys of the tone figures, and their order must match regionEdges,
// since both are indexed by region.
const std::array<const char*, ParamProbe::regionCount> ParamProbe::regionNames {
    "sub", "low", "low_mid", "mid", "presence", "brilliance", "air"
};

namespace
{
    using RegionPowers = std::array<double, ParamProbe::regionCount>;
    // Edges in Hz, one more than there are regions. A region takes its lower edge and leaves its
    // upper one to the next, so 80 Hz counts as low; bins below 20 Hz or from 24000 Hz up count
    // nowhere.
    constexpr std::array<double, ParamProbe::regionCount + 1> regionEdges { 20.0,   80.0,   250.0,   800.0,
                                                                            2500.0, 6000.0, 12000.0, 24000.0 };

    constexpr int distortionOrder = 14;
    constexpr int distortionSize = 1 << distortionOrder;

    // The transforms one thread reads with, made once per thread.
    struct Transforms
    {
        FramePower frames;
        std::shared_ptr<juce::dsp::FFT> distortionFft = makeFft (distortionOrder);
        // The window is not normalised. Distortion is a ratio of two levels from the same
        // transform, so the scale cancels out.
        juce::dsp::WindowingFunction<float> blackmanHarris { (size_t) distortionSize,
                                                             juce::dsp::WindowingFunction<float>::blackmanHarris, false };
        // Twice the transform size, because the frequency-only transform of JUCE needs that much
        // room to work in place.
        std::vector<float> work = std::vector<float> ((size_t) distortionSize * 2, 0.0f);
        std::vector<double> bins = std::vector<double> ((size_t) FramePower::bins, 0.0);
    };

    // Held by pointer so that a thread can let its transforms go before it ends.
    thread_local std::unique_ptr<Transforms> threadTransforms;

    Transforms& transforms()
    {
        // Made on a thread's first use, and again after releaseThreadTransforms. References handed
        // out earlier end with the release.
        if (threadTransforms == nullptr)
            threadTransforms = std::make_unique<Transforms>();
        return *threadTransforms;
    }

    // Pink noise by Paul Kellet's refined filter from white noise 2u - 1 (u from the
    // framework's generator with this seed), scaled to `levelDb` dBFS RMS.
    std::vector<float> pink (int count, double levelDb, juce::int64 seed)
    {
        count = std::max (0, count);
        juce::Random random (seed);
        std::vector<double> values ((size_t) count);
        double b0 = 0.0, b1 = 0.0, b2 = 0.0, b3 = 0.0, b4 = 0.0, b5 = 0.0, b6 = 0.0;
        double sumSquares = 0.0;
        for (auto& value : values)
        {
            const auto white = 2.0 * random.nextDouble() - 1.0;
            b0 = 0.99886 * b0 + white * 0.0555179;
            b1 = 0.99332 * b1 + white * 0.0750759;
            b2 = 0.969 * b2 + white * 0.153852;
            b3 = 0.8665 * b3 + white * 0.3104856;
            b4 = 0.55 * b4 + white * 0.5329522;
            b5 = -0.7616 * b5 + white * -0.016898;
            // b6 is added before it is updated, so it carries the previous sample's white noise.
            // Swapping this line with the next would change the spectrum.
            value = b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362;
            b6 = white * 0.115926;
            sumSquares += value * value;
        }
        const auto meanSquare = count > 0 ? sumSquares / count : 0.0;
        // Scales by the level measured over this very run, so the RMS meets the target whatever
        // the seed: -18 dB gives 0.1259. The floor keeps an empty run from dividing by zero.
        const auto gain = std::pow (10.0, levelDb / 20.0) / std::sqrt (std::max (meanSquare, 1.0e-12));
        std::vector<float> out ((size_t) count);
        for (size_t i = 0; i < values.size(); ++i)
            out[i] = (float) (values[i] * gain);
        return out;
    }

    // The seven region powers of [first, first + count) of every channel: 4096-point
    // Hann frames at a 2048 hop (none when the stretch is shorter), bins 1..2047
    // summed into the region that holds their frequency, divided by channels x frames.
    RegionPowers regionPower (const juce::AudioBuffer<float>& buffer, int first, int count, double sampleRate)
    {
        RegionPowers powers {};
        auto& t = transforms();
        // The bins are shared by the readings on this thread and collect power over the frames, so
        // they must start from zero.
        std::fill (t.bins.begin(), t.bins.end(), 0.0);
        int frames = 0;
        // Half a second at 48000 Hz is 24000 samples. The last frame that fits starts at 18432,
        // which makes 10 frames per channel; the samples after it are not read.
        for (int start = first; start + FramePower::size <= first + count; start += FramePower::size / 2, ++frames)
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                t.frames.addFrame (buffer.getReadPointer (ch, start), FramePower::size, t.bins.data());
        if (frames == 0)
            return powers;

        for (int k = 1; k < FramePower::size / 2; ++k)
        {
            // At 48000 Hz the bins are 11.72 Hz apart, so the sub region holds bins 2 to 6 and the
            // low region bins 7 to 21.
            const auto hz = k * sampleRate / FramePower::size;
            for (int r = 0; r < ParamProbe::regionCount; ++r)
                if (hz >= regionEdges[(size_t) r] && hz < regionEdges[(size_t) r + 1])
                    powers[(size_t) r] += t.bins[(size_t) k];
        }
        const auto frameCount = (double) std::max (1, buffer.getNumChannels() * frames);
        for (auto& p : powers)
            p /= frameCount;
        return powers;
    }

    // Mean square of both channels over [first, first + count), clipped to the buffer.
    double meanSquare (const juce::AudioBuffer<float>& buffer, juce::int64 first, juce::int64 count)
    {
        const auto from = std::clamp<juce::int64> (first, 0, buffer.getNumSamples());
        // The end is held at or after the start, so a stretch wholly outside the buffer reads as 0
        // instead of a negative length. The mean is taken over the samples really read, not over
        // the count asked for.
        const auto to = std::clamp<juce::int64> (first + count, from, buffer.getNumSamples());
        if (to <= from)
            return 0.0;
        double sum = 0.0;
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto* x = buffer.getReadPointer (ch);
            for (auto i = from; i < to; ++i)
                sum += (double) x[i] * (double) x[i];
        }
        return sum / (2.0 * (double) (to - from));
    }

    // The test signals and the dry pink noise's figures for one rate and tail room.
    struct Signals
    {
        bool built = false;
        double sampleRate = 0.0;
        double tailSeconds = 0.0;
        int pinkLength = 0;
        std::vector<float> pinkWithTail, impulse, sine, burst;
        RegionPowers referenceRegions {};
        double referenceMeanSquare = 0.0;
        double referenceContrast = 0.0; // the dry burst's loud-to-quiet contrast, dB
    };

    // The loud quarter-seconds' mean level minus the quiet ones', in dB, each read
    // over the quarter's last 0.15 s.
    double contrastOf (const juce::AudioBuffer<float>& out, double sampleRate)
    {
        const auto q = (juce::int64) (0.25 * sampleRate);
        const auto span = (juce::int64) (0.15 * sampleRate);
        double loud = 0.0, quiet = 0.0;
        // Quarter 0 is left out, as no loud quarter comes before it. That leaves four loud
        // quarters (1, 3, 5, 7) and three quiet ones (2, 4, 6), hence the divisors below.
        for (int j = 1; j <= 7; ++j)
        {
            // At 48000 Hz quarter 1 ends at 24000 and is read from 16800. The 0.1 s skipped at its
            // start gives a compressor or a short tail time to settle after the change of level.
            const auto end = (j + 1) * q;
            const auto db = analysis::powerDb (meanSquare (out, end - span, span));
            (j % 2 == 1 ? loud : quiet) += db;
        }
        return loud / 4.0 - quiet / 3.0;
    }

    const Signals& signalsFor (const ParamProbe::Options& options)
    {
        thread_local Signals s;
        // The cache holds one set per thread. The returned reference stays valid, but its contents
        // change when this thread asks for another rate or tail room.
        if (s.built && s.sampleRate == options.sampleRate && s.tailSeconds == options.tailSeconds)
            return s;

        const auto rate = options.sampleRate;
        // Cleared before the rebuild, so that an exception halfway does not leave a mixed set that
        // the next call would take as complete.
        s.built = false;
        s.sampleRate = rate;
        s.tailSeconds = options.tailSeconds;
        s.pinkLength = (int) (0.5 * rate);

        s.pinkWithTail = pink (s.pinkLength, -18.0, 7);
        // The appended silence is where the processor's tail can ring out after the noise has
        // stopped; pinkLength still counts the noise alone.
        s.pinkWithTail.resize ((size_t) s.pinkLength + (size_t) (options.tailSeconds * rate), 0.0f);

        s.impulse.assign ((size_t) (2.0 * rate), 0.0f);
        if (! s.impulse.empty())
            s.impulse[0] = 1.0f;

        // One second at an amplitude of about -12 dBFS. distortionOf needs 16384 samples, so at
        // rates below 16384 Hz it reads 0.
        s.sine.resize ((size_t) rate);
        for (size_t i = 0; i < s.sine.size(); ++i)
            s.sine[i] = (float) (std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) i / rate)
                                 * 0.25118864);

        const auto q = (int) (0.25 * rate);
        s.burst = pink (8 * q, -6.0, 11);
        // The even quarters are turned down by 24 dB, so the burst starts quiet and alternates
        // quiet and loud over 2 s.
        for (int quarter = 0; quarter < 8; quarter += 2)
            for (int i = quarter * q; i < (quarter + 1) * q; ++i)
                s.burst[(size_t) i] = (float) (s.burst[(size_t) i] * 0.063095726);

        juce::AudioBuffer<float> dry (2, s.pinkLength);
        // The same noise goes to both channels, just as render feeds it, so the dry and the
        // processed figures are comparable.
        for (int ch = 0; ch < 2; ++ch)
            std::copy (s.pinkWithTail.begin(), s.pinkWithTail.begin() + s.pinkLength, dry.getWritePointer (ch));
        s.referenceRegions = regionPower (dry, 0, s.pinkLength, rate);
        s.referenceMeanSquare = meanSquare (dry, 0, s.pinkLength);
        // The noise's own level moves from one quarter-second to the next, so the dry
        // burst's contrast is not exactly its nominal 24 dB: an untouched burst must read 0.
        juce::AudioBuffer<float> dryBurst (2, (int) s.burst.size());
        for (int ch = 0; ch < 2; ++ch)
            std::copy (s.burst.begin(), s.burst.end(), dryBurst.getWritePointer (ch));
        s.referenceContrast = contrastOf (dryBurst, rate);
        s.built = true;
        return s;
    }

    // Renders `signal` through the processor from 0.2 s before it, for its length plus
    // the processor's reported latency, and answers the two-channel output lined up
    // with the signal (latency removed, non-finite samples as 0). With a stop index,
    // rendering ends once the output has been silent (below 1e-5 on both channels)
    // for a whole second past that index; the rest stays silent.
    juce::AudioBuffer<float> render (juce::AudioProcessor& processor, const std::vector<float>& signal,
                                     const ParamProbe::Options& options, OfflinePlayHead& playHead,
                                     std::optional<juce::int64> stopIndex)
    {
        const auto length = (juce::int64) signal.size();
        const auto inputs = processor.getTotalNumInputChannels();
        const auto outputs = processor.getTotalNumOutputChannels();
        // At least two channels even for a mono processor, because the code below may write and
        // read channel 1.
        juce::AudioBuffer<float> block (std::max ({ 2, inputs, outputs }), options.blockSize);
        juce::AudioBuffer<float> out (2, (int) length);
        out.clear();
        juce::MidiBuffer midi;

        // Clears what the previous signal left in the processor, so that its tail does not leak
        // into this rendering.
        processor.reset();
        const auto preRoll = (juce::int64) (0.2 * options.sampleRate);
        const auto latency = (juce::int64) std::max (0, processor.getLatencySamples());
        const auto total = latency + length + preRoll;
        const auto silenceToStop = (juce::int64) options.sampleRate;
        // With fewer than two outputs, channel 0 is read for both sides.
        const auto right = outputs < 2 ? 0 : 1;
        juce::int64 silentRun = 0;

        for (juce::int64 t = 0; t < total; t += options.blockSize)
        {
            // Tested between blocks, so rendering may run up to one block past the full second of
            // silence. The rest of the output keeps the zeros it was cleared to.
            if (stopIndex && silentRun >= silenceToStop)
                break;
            const auto n = (int) std::min<juce::int64> (options.blockSize, total - t);
            // The last block may be shorter. The buffer keeps its memory when it shrinks, so the
            // loop does not allocate here.
            block.setSize (block.getNumChannels(), n, false, false, true);
            block.clear();
            if (inputs > 0)
            {
                for (int i = 0; i < n; ++i)
                {
                    const auto at = t + i - preRoll;
                    const auto v = at >= 0 && at < length ? signal[(size_t) at] : 0.0f;
                    block.setSample (0, i, v);
                    if (inputs != 1)
                        block.setSample (1, i, v);
                }
            }
            playHead.moveTo (t, true);
            midi.clear();
            processor.processBlock (block, midi);

            for (int i = 0; i < n; ++i)
            {
                // At 48000 Hz the pre-roll is 9600 samples, so signal sample 0 is fed at time
                // 9600. With a latency of 256 its output appears at 9856, which gives o = 0.
                const auto o = t + i - preRoll - latency;
                if (o < 0 || o >= length)
                    continue;
                auto l = block.getSample (0, i);
                auto r = block.getSample (right, i);
                l = std::isfinite (l) ? l : 0.0f;
                r = std::isfinite (r) ? r : 0.0f;
                out.setSample (0, (int) o, l);
                out.setSample (1, (int) o, r);
                // One sample at or above the threshold on either channel restarts the count, so a
                // pause inside a decaying tail does not add up with later pauses.
                if (stopIndex && o > *stopIndex)
                    silentRun = std::abs (l) < 1.0e-5f && std::abs (r) < 1.0e-5f ? silentRun + 1 : 0;
            }
        }
        return out;
    }

    // Where the impulse response first reaches -30 dB of its peak, in samples; 0 when
    // it holds nothing.
    juce::int64 onsetOf (const juce::AudioBuffer<float>& out)
    {
        const auto n = out.getNumSamples();
        float peak = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                peak = std::max (peak, std::abs (out.getSample (ch, i)));
        // A response this quiet counts as nothing; its onset would otherwise be picked from
        // residual noise.
        if (n == 0 || peak <= 1.0e-6f)
            return 0;
        // The factor is -30 dB as an amplitude. Taking the first crossing instead of the peak
        // finds the start of a slow build-up rather than its loudest point.
        const auto threshold = peak * 0.031622775f;
        for (int i = 0; i < n; ++i)
            if (std::abs (out.getSample (0, i)) >= threshold || std::abs (out.getSample (1, i)) >= threshold)
                return i;
        return 0;
    }

    // A distinct repeat in the impulse response: its 1 ms block, in ms from the start
    // of the output; 0 when there is none.
    double echoOf (const juce::AudioBuffer<float>& out, juce::int64 onset, double sampleRate)
    {
        const auto k = std::max (1, (int) (0.001 * sampleRate));
        const auto blocks = out.getNumSamples() / k;
        const auto b = onset / k;
        // Three blocks make up the direct sound, and at least one more is needed to search for a
        // repeat.
        if (blocks < b + 4)
            return 0.0;

        std::vector<float> envelope ((size_t) blocks, 0.0f);
        for (int j = 0; j < blocks; ++j)
            for (int i = j * k; i < (j + 1) * k; ++i)
                envelope[(size_t) j] = std::max ({ envelope[(size_t) j], std::abs (out.getSample (0, i)),
                                                   std::abs (out.getSample (1, i)) });

        // The loudest of the three blocks from the onset stands for the direct sound, so a peak
        // shortly after the onset still counts towards it.
        const auto direct = (double) std::max ({ envelope[(size_t) b], envelope[(size_t) b + 1], envelope[(size_t) b + 2] });
        int quietRun = 0;
        bool searching = false;
        juce::int64 candidate = -1;
        for (auto j = b + 3; j < blocks; ++j)
        {
            const auto e = (double) envelope[(size_t) j];
            if (! searching)
            {
                // Three blocks in a row below -40 dB of the direct sound must pass before the
                // search opens. Without that gap, the direct sound's own decay could be taken for
                // a repeat.
                quietRun = e < 0.01 * direct ? quietRun + 1 : 0;
                searching = quietRun >= 3;
            }
            else if (e >= 0.0316 * direct && (candidate < 0 || e > 1.5 * (double) envelope[(size_t) candidate]))
            {
                // The first block from about -30 dB up is taken, and a later one replaces it only
                // when more than 1.5 times as loud. Equal or fading repeats thus leave the first
                // one in place.
                candidate = j;
            }
        }
        // Blocks hold whole samples, so the time is computed from the sample position: at 44100 Hz
        // a block is 44 samples, and block 100 starts at 99.8 ms, not at 100.
        return candidate < 0 ? 0.0 : (double) (candidate * k) * 1000.0 / sampleRate;
    }

    // The decay of what follows the pink noise in [from, end of output): seconds
    // (60 dB extrapolated from the backward-integrated energy) and whether it still
    // rang when the output ended.
    std::pair<double, bool> tailOf (const juce::AudioBuffer<float>& out, juce::int64 from, double referenceMeanSquare,
                                    double sampleRate)
    {
        const auto length = (juce::int64) out.getNumSamples();
        const auto p = length - from;
        // One sample or none tells nothing about a decay.
        if (p <= 1)
            return { 0.0, false };

        std::vector<double> energy ((size_t) p);
        double sum = 0.0;
        // Summed from the end, so energy[i] is what is still to come from sample i on. It does not
        // rise with i, which makes the first crossing of a level a steady measure even when the
        // decay itself fluctuates.
        for (auto i = p - 1; i >= 0; --i)
        {
            const auto l = (double) out.getSample (0, (int) (from + i));
            const auto r = (double) out.getSample (1, (int) (from + i));
            sum += (l * l + r * r) / 2.0;
            energy[(size_t) i] = sum;
        }

        // Starts 10 ms in, past the edge of the noise, but no later than the last sample so that
        // the index stays valid.
        const auto m = std::min ((juce::int64) (0.01 * sampleRate), p - 1);
        const auto e0 = energy[(size_t) m];
        // Less energy than 50 ms at 40 dB below the dry noise counts as no tail at all.
        if (e0 / sampleRate < 1.0e-4 * 0.05 * referenceMeanSquare)
            return { 0.0, false };

        // These are energy ratios for -5, -15, -25 and -35 dB; a time of -1 below means the level
        // was not reached.
        const double levels[] = { std::pow (10.0, -0.5), std::pow (10.0, -1.5), std::pow (10.0, -2.5),
                                  std::pow (10.0, -3.5) };
        double times[] = { -1.0, -1.0, -1.0, -1.0 };
        for (auto i = m; i < p; ++i)
            for (int d = 0; d < 4; ++d)
                if (times[d] < 0.0 && energy[(size_t) i] <= e0 * levels[d])
                    times[d] = (double) (i - m) / sampleRate;

        const auto whole = (double) p / sampleRate;
        const auto t5 = times[0], t15 = times[1], t25 = times[2], t35 = times[3];
        // The energy did not even fall by 5 dB within the room given, so the whole stretch is
        // answered as a lower bound, marked as still ringing.
        if (t5 < 0.0)
            return { whole, true };
        double tail = 0.0;
        // The deepest level reached is used, and its drop is scaled to 60 dB: 30 dB doubles, 20 dB
        // triples, 10 dB takes six times. With t5 = 0.1 s and t35 = 0.7 s the tail is 1.2 s.
        if (t35 > 0.0)
            tail = (t35 - t5) * 2.0;
        else if (t25 > 0.0)
            tail = (t25 - t5) * 3.0;
        else if (t15 > 0.0)
            tail = (t15 - t5) * 6.0;
        else
            return { whole, true };

        const auto last = (juce::int64) (0.1 * sampleRate);
        // Still ringing means that the last 0.1 s lies above -50 dB of the dry noise.
        return { tail, meanSquare (out, length - last, last) > 1.0e-5 * referenceMeanSquare };
    }

    // Harmonic distortion of the rendered 1 kHz sine in %, from its last 16384 samples.
    double distortionOf (const juce::AudioBuffer<float>& out, double sampleRate)
    {
        const auto n = out.getNumSamples();
        if (n < distortionSize)
            return 0.0;
        auto& t = transforms();
        std::fill (t.work.begin(), t.work.end(), 0.0f);
        // The last samples are used so that the start of the sine and the processor's response to
        // it have passed.
        for (int i = 0; i < distortionSize; ++i)
            t.work[(size_t) i] = (out.getSample (0, n - distortionSize + i) + out.getSample (1, n - distortionSize + i)) / 2.0f;
        t.blackmanHarris.multiplyWithWindowingTable (t.work.data(), (size_t) distortionSize);
        t.distortionFft->performFrequencyOnlyForwardTransform (t.work.data(), true);

        auto levelAt = [&t, sampleRate] (double hz)
        {
            // The tone rarely falls exactly on a bin, so the strongest within three bins either
            // side is taken. At 48000 Hz, 1000 Hz is at 341.33, which searches bins 338 to 344.
            const auto centre = analysis::roundHalfAway (hz * distortionSize / sampleRate);
            double level = 0.0;
            for (auto k = centre - 3; k <= centre + 3; ++k)
                if (k >= 0 && k <= distortionSize / 2)
                    level = std::max (level, (double) t.work[(size_t) k]);
            return level;
        };
        const auto fundamental = levelAt (1000.0);
        if (fundamental <= 1.0e-9)
            return 0.0;
        double harmonics = 0.0;
        // Harmonics at or above half the sample rate cannot appear at their own frequency, so they
        // are left out.
        for (const auto hz : { 2000.0, 3000.0, 4000.0, 5000.0 })
            if (hz < sampleRate / 2.0)
                harmonics += levelAt (hz) * levelAt (hz);
        // The harmonics add as powers: a second at 3 % and a third at 4 % of the fundamental give
        // 5 %.
        return 100.0 * std::sqrt (harmonics) / fundamental;
    }

    bool usable (const ParamProbe::Options& options)
    {
        // Zero tail room is allowed and NaN is refused. Lengths and divisors throughout the
        // reading are derived from these values.
        return std::isfinite (options.sampleRate) && options.sampleRate > 0.0 && options.blockSize > 0
               && std::isfinite (options.tailSeconds) && options.tailSeconds >= 0.0;
    }

    // A rounded figure, halves away from zero; never "-0".
    double rounded (double value, int decimals) { return analysis::roundToDecimals (value, decimals) + 0.0; }
}

ParamProbe::Reading ParamProbe::read (juce::AudioProcessor& processor, const Options& options)
{
    Reading reading;
    // Unusable options give a default reading, and the processor is not touched.
    if (! usable (options))
        return reading;
    const auto rate = options.sampleRate;
    const auto& signals = signalsFor (options);

    OfflinePlayHead playHead;
    playHead.configure (120.0, rate);
    auto* previous = processor.getPlayHead();
    processor.setPlayHead (&playHead);
    // The play head lives on this stack frame, so the processor must get its former one back on
    // each way out, including an exception from a render.
    const juce::ScopeGuard putBack { [&] { processor.setPlayHead (previous); } };

    const auto impulse = render (processor, signals.impulse, options, playHead, std::nullopt);
    const auto onset = onsetOf (impulse);
    reading.onset = (float) ((double) onset * 1000.0 / rate);
    reading.echo = (float) echoOf (impulse, onset, rate);

    const auto pinkOut = render (processor, signals.pinkWithTail, options, playHead, (juce::int64) signals.pinkLength);
    const auto n = (juce::int64) signals.pinkLength;
    // The window follows the onset, so a slow or delayed effect is read where its sound is, but
    // moves by at most half the tail room. With 4 s of room at 48000 Hz the limit is 96000
    // samples, which leaves the other half for the tail.
    const auto start = std::min ((juce::int64) (rate * options.tailSeconds) / 2, onset);
    const auto windowMeanSquare = meanSquare (pinkOut, start, n);
    const auto level = analysis::powerDb (windowMeanSquare) - analysis::powerDb (signals.referenceMeanSquare);
    reading.level = (float) level;
    if (windowMeanSquare > 1.0e-12)
    {
        const auto counted = (int) std::clamp<juce::int64> (pinkOut.getNumSamples() - start, 0, n);
        const auto regions = regionPower (pinkOut, (int) start, counted, rate);
        // Tone is the region's change less the overall change: a region up 6 dB while the level
        // rises 2 dB reads +4. A pure gain thus reads 0 in the regions that hold signal.
        for (size_t r = 0; r < regions.size(); ++r)
            reading.tone[r] = (float) (analysis::powerDb (regions[r]) - analysis::powerDb (signals.referenceRegions[r])
                                       - level);
    }

    double mid = 0.0, side = 0.0;
    for (auto i = start; i < std::min (start + n, (juce::int64) pinkOut.getNumSamples()); ++i)
    {
        const auto l = (double) pinkOut.getSample (0, (int) i);
        const auto r = (double) pinkOut.getSample (1, (int) i);
        mid += (l + r) * (l + r);
        side += (l - r) * (l - r);
    }
    // The two sums lack the same factor, which cancels in the difference. Identical channels have
    // no side signal and are held at -99 at the lowest; without any mid signal the default stays.
    if (mid > 1.0e-12)
        reading.width = (float) std::max (-99.0, analysis::powerDb (side) - analysis::powerDb (mid));

    // The decay is read from the end of the shifted noise window, not from the end of the dry
    // noise.
    const auto [tail, open] = tailOf (pinkOut, start + n, signals.referenceMeanSquare, rate);
    reading.tail = (float) tail;
    reading.tailOpen = open;

    const auto sine = render (processor, signals.sine, options, playHead, std::nullopt);
    reading.distortion = (float) distortionOf (sine, rate);

    // A long tail from the loud quarters would fill the quiet ones, so the burst is not rendered
    // and the distortion just read is set back to 0. The skipped flag tells these zeros from
    // measured ones.
    if (tail > 0.3 || open)
    {
        reading.distortion = 0.0f;
        reading.skipped = true;
    }
    else
    {
        // How the contrast changed: 0 when untouched, negative when compressed.
        reading.dynamics = (float) (contrastOf (render (processor, signals.burst, options, playHead, std::nullopt), rate)
                                    - signals.referenceContrast);
    }
    return reading;
}

std::vector<ParamProbe::Reading> ParamProbe::readAt (juce::AudioProcessor& processor, int parameterIndex,
                                                     const std::vector<float>& positions, const Options& options,
                                                     const std::atomic<bool>* cancel)
{
    std::vector<Reading> readings;
    const auto& parameters = processor.getParameters();
    // An index outside the parameter list gives no readings.
    if (parameterIndex < 0 || parameterIndex >= parameters.size())
        return readings;
    auto* parameter = parameters[parameterIndex];
    auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };

    for (const auto position : positions)
    {
        // Cancelling is checked between readings, not inside one, so the result may hold fewer
        // entries than positions, in the same order.
        if (cancelled())
            break;
        // A position that is not finite counts as 0. On return the parameter stands at the last
        // position set here.
        parameter->setValueNotifyingHost (std::isfinite (position) ? std::clamp (position, 0.0f, 1.0f) : 0.0f);
        auto reading = read (processor, options);
        bool fellSilent = false;
        // An output 90 dB below the dry noise is read up to two more times, to tell a passing
        // dropout from a setting that really silences the sound.
        for (int again = 0; again < 2 && reading.level < -90.0f && ! cancelled(); ++again)
        {
            fellSilent = true;
            reading = read (processor, options);
        }
        // Set only when a repeat brought the sound back; a reading that stays silent is kept as
        // the setting's true effect.
        reading.droppedOut = fellSilent && reading.level >= -90.0f;
        // The value is read back from the parameter, so it is the position in force, which may
        // differ from the one asked for when the parameter has steps.
        reading.norm = parameter->getValue();
        readings.push_back (std::move (reading));
    }
    return readings;
}

bool ParamProbe::differs (const Reading& a, const Reading& b)
{
    if (std::abs ((double) a.level - (double) b.level) > 0.3)
        return true;
    // The tolerance grows with the longer tail: 1.0 s against 1.2 s allows 0.34 s and counts as
    // equal, while 1.0 s against 1.5 s allows 0.4 s and differs.
    if (std::abs ((double) a.tail - (double) b.tail) > 0.2 * std::max ((double) a.tail, (double) b.tail) + 0.1)
        return true;
    for (size_t r = 0; r < a.tone.size(); ++r)
        if (std::abs ((double) a.tone[r] - (double) b.tone[r]) > 0.5)
            return true;
    return false;
}

juce::var ParamProbe::toVar (const Reading& reading)
{
    juce::DynamicObject::Ptr tone = new juce::DynamicObject();
    for (size_t r = 0; r < regionNames.size(); ++r)
        tone->setProperty (regionNames[r], rounded (reading.tone[r], 1));

    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("norm", rounded (reading.norm, 3));
    o->setProperty ("text", reading.text);
    o->setProperty ("level_db", rounded (reading.level, 1));
    o->setProperty ("tone_db", tone.get());
    o->setProperty ("tail_s", rounded (reading.tail, 2));
    // The open mark, the skipped note and the echo are written only when they apply; a missing one
    // means no.
    if (reading.tailOpen)
        o->setProperty ("tail_open", true);
    if (reading.skipped)
        o->setProperty ("thd_dynamics", "not read: the tail smears them");
    o->setProperty ("onset_ms", rounded (reading.onset, 1));
    if (reading.echo > 0.0f)
        o->setProperty ("echo_ms", (juce::int64) analysis::roundHalfAway (reading.echo));
    o->setProperty ("thd_pct", rounded (reading.distortion, 2));
    o->setProperty ("width_db", rounded (reading.width, 1));
    o->setProperty ("dynamics_db", rounded (reading.dynamics, 1));
    return o.get();
}

juce::var ParamProbe::effectOf (const std::vector<Reading>& readings)
{
    juce::DynamicObject::Ptr effect = new juce::DynamicObject();
    // A change needs at least two readings. This also keeps the searches for the largest and
    // smallest value below from running on an empty list.
    if (readings.size() < 2)
        return effect.get();

    // One value per reading, in order.
    auto valuesOf = [&readings] (auto figure)
    {
        std::vector<double> values;
        for (const auto& r : readings)
            values.push_back ((double) figure (r));
        return values;
    };
    auto largest = [] (const std::vector<double>& v) { return *std::max_element (v.begin(), v.end()); };
    auto spread = [&largest] (const std::vector<double>& v) { return largest (v) - *std::min_element (v.begin(), v.end()); };
    auto list = [] (const std::vector<double>& v, int decimals)
    {
        juce::Array<juce::var> out;
        for (const auto x : v)
            out.add (decimals > 0 ? juce::var (rounded (x, decimals)) : juce::var ((juce::int64) analysis::roundHalfAway (x)));
        return juce::var (out);
    };

    // The positions come first, and a figure that is listed has one value per reading in the same
    // order, so entries match by index.
    effect->setProperty ("at", list (valuesOf ([] (const Reading& r) { return r.norm; }), 3));

    const auto level = valuesOf ([] (const Reading& r) { return r.level; });
    // A figure is listed when its largest and smallest values lie far enough apart, so one that
    // hardly moves with the parameter is left out.
    if (spread (level) >= 1.0)
        effect->setProperty ("level_db", list (level, 1));

    juce::DynamicObject::Ptr tone = new juce::DynamicObject();
    for (size_t region = 0; region < regionNames.size(); ++region)
    {
        const auto values = valuesOf ([region] (const Reading& r) { return r.tone[region]; });
        if (spread (values) >= 1.0)
            tone->setProperty (regionNames[region], list (values, 1));
    }
    if (! tone->getProperties().isEmpty())
        effect->setProperty ("tone_db", tone.get());

    const auto tail = valuesOf ([] (const Reading& r) { return r.tail; });
    // The spread is judged against the longest tail: 1.0 s and 1.3 s are listed (0.3 against
    // 0.26), 1.0 s and 1.1 s are not.
    if (largest (tail) >= 0.1 && spread (tail) >= 0.2 * largest (tail))
    {
        effect->setProperty ("tail_s", list (tail, 2));
        if (std::any_of (readings.begin(), readings.end(), [] (const Reading& r) { return r.tailOpen; }))
            effect->setProperty ("tail_floor", "a value marks at least that long: still ringing when the reading ended");
    }

    const auto onset = valuesOf ([] (const Reading& r) { return r.onset; });
    if (spread (onset) >= 5.0)
        effect->setProperty ("onset_ms", list (onset, 1));

    const auto echo = valuesOf ([] (const Reading& r) { return r.echo; });
    // No echo counts as 0 ms, so an echo that appears at one position and not at another also
    // shows as a spread.
    if (spread (echo) >= 5.0)
        effect->setProperty ("echo_ms", list (echo, 0));

    const auto distortion = valuesOf ([] (const Reading& r) { return r.distortion; });
    if (spread (distortion) >= 1.0)
        effect->setProperty ("thd_pct", list (distortion, 1));

    const auto width = valuesOf ([] (const Reading& r) { return r.width; });
    // When even the widest reading is at -40 dB or below, the sound is practically mono, and a
    // swing such as -99 to -60 is ignored.
    if (largest (width) > -40.0 && spread (width) >= 3.0)
        effect->setProperty ("width_db", list (width, 1));

    const auto dynamics = valuesOf ([] (const Reading& r) { return r.dynamics; });
    if (spread (dynamics) >= 1.5)
        effect->setProperty ("dynamics_db", list (dynamics, 1));

    return effect.get();
}

void ParamProbe::releaseThreadTransforms()
{
    // Affects the calling thread alone. Its cached test signals stay, and the next reading makes
    // new transforms.
    threadTransforms.reset();
}
}
