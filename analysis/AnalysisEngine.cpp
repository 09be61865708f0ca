/*
 * Measures the audio entering and leaving a processing chain and turns both measurements, with the
 * difference between them, into one tree of values. The audio thread hands each block to pushInput
 * and then to pushOutput, which feed the analysers of their side; snapshot later reads both sides.
 * A generation number ties the sides together: it is raised when measuring starts afresh, and
 * output is taken only while the generation of its input still holds. Control calls take one
 * mutex, clear the awake flag and wait for blocksInFlight to reach zero before they free buffers
 * that a block may be using.
 */
#include "analysis/AnalysisEngine.h"

#include "analysis/Change.h"
#include "analysis/MonoMix.h"
#include "analysis/Rounding.h"
#include "analysis/Space.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <thread>

namespace dorvel
{
namespace
{
    // In decibels. Digital silence gives minus infinity, which is reported as this value.
    constexpr double loudnessFloor = -120.0;

    // NaN fails both tests; infinity would pass the comparison alone, so it is ruled out
    // separately.
    bool validRate (double rate) noexcept { return std::isfinite (rate) && rate > 0.0; }

    // Loudness and true peak figures that are not finite read as the floor.
    double loudnessOrFloor (double v) noexcept { return std::isfinite (v) ? v : loudnessFloor; }

    // A figure the analysers should always give finite; a non-finite one reads as `fallback`.
    double finiteOr (double v, double fallback) noexcept { return std::isfinite (v) ? v : fallback; }

    // Each value is checked by itself, so one bad band takes the fallback without spoiling the
    // other thirty.
    juce::var numberArray (const std::array<float, 31>& values, double fallback)
    {
        juce::Array<juce::var> out;
        out.ensureStorageAllocated ((int) values.size());
        for (auto v : values)
            out.add (finiteOr (v, fallback));
        return out;
    }

    void log (const juce::String& line) { juce::Logger::writeToLog ("[AnalysisEngine] " + line); }
}

// Successive calls give 0, 1266, 484, 1750 and so on: the third is 2532, and the mask takes 2048
// off it. The multiplier is even, so the mask drops no odd bit. The counter may overflow
// harmlessly, because unsigned arithmetic wraps at a multiple of 2048.
int AnalysisEngine::nextInstancePhase() noexcept
{
    static std::atomic<juce::uint32> counter { 0 };
    return static_cast<int> ((counter.fetch_add (1) * 1266u) & 0x7feu);
}

AnalysisEngine::AnalysisEngine() : AnalysisEngine (nextInstancePhase()) {}

AnalysisEngine::AnalysisEngine (int instancePhase) : phase (instancePhase) {}

AnalysisEngine::~AnalysisEngine()
{
    // The owner stopped feeding before it destroys the engine.
    const std::lock_guard<std::mutex> hold (lock);
    releaseAll();
}

//==============================================================================
void AnalysisEngine::raiseGeneration() noexcept
{
    // 0 means "no generation" to the readers and the output side: never hand it out.
    if (generation.fetch_add (1) + 1 == 0)
        generation.fetch_add (1);
}

// The caller must have cleared the awake flag first, or new blocks could keep the count up. A
// limit of 0 looks once without sleeping. Each step sleeps for at least a millisecond, so the
// limit is a lower bound on the time a failed wait takes.
bool AnalysisEngine::waitForBlocks (int limitMs) const
{
    // The steps are counted rather than timed, so that a test's manual clock cannot
    // hold a wait for ever.
    for (int step = 0;; ++step)
    {
        if (blocksInFlight.load() == 0)
            return true;
        if (step >= limitMs)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

// Clearing keeps the capacity of the vectors, so memory reserved for a section is reused. The lock
// is needed because sampleShortTerm and snapshot use the same vectors without holding the engine's
// mutex.
void AnalysisEngine::clearShortTerm()
{
    const std::lock_guard<std::mutex> hold (shortTermLock);
    inputSide.shortTerm.clear();
    outputSide.shortTerm.clear();
}

// The size of the ring is unchanged. While the lock is held the audio thread's attempt to take it
// fails, and that block is missing from the history.
void AnalysisEngine::zeroHistory()
{
    const juce::SpinLock::ScopedLockType sl (historyLock);
    std::fill (history.begin(), history.end(), 0.0f);
    historyWrite = 0;
}

// The level analysers are left out: their pushes and reads carry the generation, so both callers
// raise it right after this call. Neither does this touch the history ring.
void AnalysisEngine::resetAnalysers()
{
    const std::lock_guard<std::mutex> buffers (buffersLock);
    for (auto* side : { &inputSide, &outputSide })
    {
        // The queued audio belongs to the run that is ending.
        side->meters.discardQueued();
        side->meters.reset();
        side->spectrum.reset();
        side->transients.reset();
        side->micro.reset();
    }
}

// May throw halfway, with some analysers prepared and others not; allocateOrSleep then releases
// them all. With staggering the output side runs half a cycle of 2048 away from the input side:
// phase 1266 gives 1266 for the input and 242 for the output. Without it both start at 0.
void AnalysisEngine::allocate()
{
    const auto r = rate.load();
    const auto window = windowSecs.load();
    const auto inputPhase = staggered ? phase : 0;
    const auto outputPhase = staggered ? (phase + 1024) % 2048 : 0;
    const std::lock_guard<std::mutex> buffers (buffersLock);
    for (auto [side, sidePhase] : { std::pair { &inputSide, inputPhase }, std::pair { &outputSide, outputPhase } })
    {
        side->meters.prepare (r, channelCount.load());
        side->spectrum.prepare (r, window, sidePhase);
        side->levels.prepare (r, window);
        side->transients.prepare (window, r);
        side->micro.prepare (r, window);
    }

    // The new ring is built and zeroed before the spin lock is taken, and the old one is freed
    // when the function ends, after the lock is gone. The lock covers only the swap, so the audio
    // thread rarely finds it taken.
    PageFloats fresh ((size_t) std::max (1LL, analysis::roundHalfAway (r * historySeconds)), 0.0f);
    {
        const juce::SpinLock::ScopedLockType sl (historyLock);
        history.swap (fresh);
        historyWrite = 0;
    }
    allocated = true;
}

// Both callers set the awake flag only when this returns true. Exceptions other than
// std::bad_alloc pass through to them.
bool AnalysisEngine::allocateOrSleep()
{
    try
    {
        allocate();
        return true;
    }
    catch (const std::bad_alloc&)
    {
        // Nothing reaches the host: the engine stays prepared, empty and asleep, and
        // the next wake tries again.
        releaseAll();
        log ("not enough memory for the analysis at " + juce::String (rate.load()) + " Hz; it sleeps until the next wake");
        return false;
    }
}

// No block may be inside the analysers when this runs, because the audio thread uses them without
// taking buffersLock. That lock only holds off snapshot and the other readers.
void AnalysisEngine::releaseAll()
{
    const std::lock_guard<std::mutex> buffers (buffersLock);
    for (auto* side : { &inputSide, &outputSide })
    {
        side->meters.release();
        side->spectrum.release();
        side->levels.release();
        side->transients.release();
        side->micro.release();
    }
    // Declared outside the inner scope so that the memory is freed after the spin lock is
    // released.
    PageFloats old;
    {
        const juce::SpinLock::ScopedLockType sl (historyLock);
        history.swap (old);
        historyWrite = 0;
    }
    pendingRelease = false;
    allocated = false;
}

//==============================================================================
void AnalysisEngine::prepare (double sampleRate, int channels, int windowSeconds, bool staggeredPhase)
{
    const std::lock_guard<std::mutex> hold (lock);
    prepareLocked (sampleRate, channels, windowSeconds, staggeredPhase);
}

// The caller holds the engine's mutex. False means that the settings were refused, because of a
// block that did not leave in time or an unusable rate. True means that they were stored, even if
// memory ran out and the engine went to sleep; prepareSection relies on this difference.
bool AnalysisEngine::prepareLocked (double sampleRate, int channels, int window, bool staggeredPhase)
{
    // Feeding stops before the wait. The audio thread counts itself in and then reads
    // the awake flag; here the flag is cleared and then the count is read. Both sides
    // store and then load, which only sequentially consistent atomics (the default
    // order used throughout) keep from passing each other: at least one side sees the
    // other's store, so no block can slip in unseen.
    const bool wasAwake = awake.exchange (false);
    if (! waitForBlocks (waitLimitMs))
    {
        // A block is still inside: the analysers keep their buffers and settings, and
        // the new generation keeps that block's output from matching anything.
        raiseGeneration();
        if (wasAwake)
            awake.store (true);
        return false;
    }

    // Until the next input block stores its generation here, pushOutput finds 0 and takes nothing.
    generationSeen.store (0);
    if (! validRate (sampleRate))
    {
        // Nothing can be measured without a rate: nothing is prepared and every reading
        // is the default one.
        releaseAll();
        prepared = false;
        raiseGeneration();
        if (wasAwake)
            awake.store (true);
        return false;
    }

    rate.store (sampleRate);
    channelCount.store (std::max (1, channels));
    windowSecs.store (std::max (1, window));
    staggered = staggeredPhase;
    prepared = true;
    // An ordinary preparation thus ends section mode. prepareSection switches it on again after
    // this function has returned.
    sectionMode.store (false);
    sectionSeconds.store (0.0);
    clearShortTerm();

    if (wasAwake)
    {
        // The flag goes up last, after the buffers and the new generation are in place, so a block
        // that is let in meets both.
        const auto ok = allocateOrSleep();
        raiseGeneration();
        if (ok)
            awake.store (true);
    }
    else
    {
        // A sleeping engine allocates nothing here and leaves that to the next wake. Buffers that
        // an earlier sleep could not free are freed now, since the wait above found no block
        // inside.
        if (pendingRelease)
            releaseAll();
        raiseGeneration();
    }
    return true;
}

void AnalysisEngine::prepareSection (double sampleRate, int channels, double seconds)
{
    const std::lock_guard<std::mutex> hold (lock);
    // The window is the length in whole seconds, rounded up: 7.2 gives 8. The tiny subtraction
    // keeps rounding noise from adding a second, so 3.0000000001 gives 3 and not 4. The cap of one
    // day is applied before the cast, and a length that is not finite gives 1.
    const auto window = std::isfinite (seconds) ? (int) std::max (1.0, std::ceil (std::min (seconds, 86400.0) - 1.0e-9)) : 1;
    if (! prepareLocked (sampleRate, channels, window, false))
        return;
    const auto length = std::isfinite (seconds) ? std::max (0.0, seconds) : 0.0;
    sectionMode.store (true);
    sectionSeconds.store (length);
    // One value for each tenth of a second from 3 seconds on: a length of 10 gives 70 steps and so
    // 71 values, and a length of 2 gives none. The small addition repairs binary fractions: (3.3 -
    // 3.0) / 0.1 lands just below 3 and would otherwise lose a step.
    const auto values = (size_t) std::max (0.0, std::floor ((length - 3.0) / 0.1 + 1.0e-6) + 1.0);
    const std::lock_guard<std::mutex> holdValues (shortTermLock);
    inputSide.shortTerm.reserve (values);
    outputSide.shortTerm.reserve (values);
}

// Going to sleep stops the feeding first and then frees the buffers, or leaves pendingRelease set
// if a block does not leave in time. Waking either allocates afresh or, if that block is still
// inside, empties and reuses the old buffers. A call that asks for sleep again retries a release
// that is still pending.
void AnalysisEngine::setAwake (bool wanted)
{
    const std::lock_guard<std::mutex> hold (lock);
    if (! wanted)
    {
        if (awake.load())
        {
            awake.store (false); // stored before the count is read: see prepareLocked
            pendingRelease = true;
            slowRelease = false;
        }
        else if (! pendingRelease)
        {
            // Already asleep with nothing left to free.
            return;
        }

        // Once a wait has run out, later attempts use the retry limit until the engine wakes or a
        // new sleep begins.
        if (waitForBlocks (slowRelease ? retryWaitLimitMs : waitLimitMs))
        {
            releaseAll();
        }
        else
        {
            // The buffers stay until a later call finds no block inside; the meter
            // workers stop draining meanwhile.
            slowRelease = true;
            inputSide.meters.setAwake (false);
            outputSide.meters.setAwake (false);
        }
        return;
    }

    if (awake.load())
        return;

    // An engine without a usable preparation only has its flags set here. Since it then counts as
    // awake, the next valid prepareLocked allocates at once.
    if (prepared)
    {
        // A release that succeeds clears pendingRelease, which sends the next test to the branch
        // that allocates.
        if (pendingRelease && waitForBlocks (slowRelease ? retryWaitLimitMs : waitLimitMs))
            releaseAll();

        if (pendingRelease)
        {
            // A block is still inside the old buffers: they are reused, emptied and
            // started again rather than replaced under it.
            for (auto* side : { &inputSide, &outputSide })
                side->spectrum.discardQueued();
            zeroHistory();
            pendingRelease = false;
            resetAnalysers();
            raiseGeneration();
            clearShortTerm();
        }
        else
        {
            // On failure the awake flag stays down and the meters are not woken, so a later call
            // starts again from here.
            const auto ok = allocateOrSleep();
            raiseGeneration();
            if (! ok)
                return;
        }
    }

    slowRelease = false;
    inputSide.meters.setAwake (true);
    outputSide.meters.setAwake (true);
    // Set last, so that the first block let in finds the buffers ready and the meters already
    // awake.
    awake.store (true);
}

// Works while blocks are running, without waiting for them. The history ring is kept, so
// copyRecentInputMono can still return audio from before the reset.
void AnalysisEngine::reset()
{
    resetAnalysers();
    raiseGeneration();
    clearShortTerm();
}

void AnalysisEngine::setOutputLatency (int samples) noexcept
{
    // Only the level analyser of the output side is told the latency; the other analysers of that
    // side run without it.
    outputSide.levels.setOffset (std::max (0, samples));
}

//==============================================================================
void AnalysisEngine::pushInput (const juce::AudioBuffer<float>& buffer) noexcept
{
    // Counted in, then the flag: see prepareLocked.
    blocksInFlight.fetch_add (1);
    // pushOutput reads this decision for the same host block, so pushInput has to run first for
    // every block, asleep or not.
    inputPushed = awake.load();
    if (! inputPushed)
    {
        blocksInFlight.fetch_sub (1);
        return;
    }
    // Read once, so that the level data and generationSeen carry the same number even if a reset
    // raises the generation while the block is being analysed.
    const auto g = generation.load();
    generationSeen.store (g);
    // Called while the block is counted in, so whatever holds it up here also holds up a
    // preparation waiting for blocks to leave.
    if (insideInputHook)
        insideInputHook();
    inputSide.meters.push (buffer);
    inputSide.spectrum.push (buffer);
    inputSide.levels.push (buffer, g);
    inputSide.transients.push (buffer);
    inputSide.micro.push (buffer);

    {
        // Only tried, since the audio thread must not wait. If a reader or a swap holds the lock,
        // the block is missing from the history alone; the analysers above already have it.
        const juce::SpinLock::ScopedTryLockType sl (historyLock);
        if (! sl.isLocked())
        {
            droppedHistory.fetch_add (1);
        }
        else if (! history.empty())
        {
            // With a ring of 1000, a position of 900 and a block of 256, the first pass writes 100
            // samples up to the end and the second writes 156 from the start, leaving the position
            // at 156. A block longer than the ring goes round more than once and keeps its newest
            // samples.
            const auto size = (juce::int32) history.size();
            auto pos = historyWrite;
            // The mono mix straight into the ring, a stretch up to its end at a time.
            for (int done = 0; done < buffer.getNumSamples();)
            {
                const auto length = std::min (buffer.getNumSamples() - done, size - pos);
                analysis::mixToMono (buffer, done, length, history.data() + pos);
                done += length;
                pos += length;
                if (pos == size)
                    pos = 0;
            }
            historyWrite = pos;
        }
    }
    blocksInFlight.fetch_sub (1);
}

void AnalysisEngine::pushOutput (const juce::AudioBuffer<float>& buffer) noexcept
{
    if (! inputPushed)
        return;
    blocksInFlight.fetch_add (1);
    // The flag before the generation: a preparation in between clears the generation
    // seen before it sets the flag again.
    if (awake.load())
    {
        // If the input was taken in generation 5 and a reset has since made it 6, the output block
        // is dropped; otherwise the output would hold audio whose input was already forgotten.
        const auto g = generationSeen.load();
        if (g != 0 && g == generation.load())
        {
            outputSide.meters.push (buffer);
            outputSide.spectrum.push (buffer);
            outputSide.levels.push (buffer, g);
            outputSide.transients.push (buffer);
            outputSide.micro.push (buffer);
        }
    }
    blocksInFlight.fetch_sub (1);
}

//==============================================================================
void AnalysisEngine::sampleShortTerm (bool outputSideWanted)
{
    // Samples are collected only for a section; in live use the vectors would grow without end.
    if (! sectionMode.load())
        return;
    auto& side = outputSideWanted ? outputSide : inputSide;
    double value = 0.0;
    {
        // This lock is released before shortTermLock is taken. Code that needs both at once must
        // take them in the order snapshot does, buffersLock first.
        const std::lock_guard<std::mutex> buffers (buffersLock);
        // Audio still queued in the meters would be missing from the value without this.
        side.meters.drainNow();
        value = side.meters.snapshot().shortTermLufs;
    }
    const std::lock_guard<std::mutex> hold (shortTermLock);
    // Reserved by prepareSection; a render that samples more than it said grows it here.
    side.shortTerm.push_back (value);
}

void AnalysisEngine::copyRecentInputMono (std::vector<float>& out, int seconds) const
{
    // Less than one second gives an empty result, and longer requests are cut to historySeconds.
    // The samples come out oldest first. A ring that has not filled up yet gives zeros at the
    // front, and an engine without a ring gives zeros throughout.
    const auto s = seconds < 1 ? 0 : std::min (seconds, historySeconds);
    const auto n = (size_t) std::max (0LL, analysis::roundHalfAway (s * rate.load()));
    // Sized before the lock, which the audio thread only tries.
    out.assign (n, 0.0f);
    size_t kept = n;
    {
        const juce::SpinLock::ScopedLockType sl (historyLock);
        if (! history.empty())
        {
            const auto size = history.size();
            kept = std::min (n, size);
            // The write position is also the oldest sample. With a ring of 10, a write position of
            // 3 and 5 samples wanted, this starts at 8 and reads 8, 9, 0, 1, 2. Adding the size
            // first keeps the unsigned subtraction from going below zero.
            auto from = ((size_t) historyWrite + size - kept) % size;
            for (size_t i = 0; i < kept; ++i)
            {
                out[i] = history[from];
                if (++from == size)
                    from = 0;
            }
        }
    }
    out.resize (kept);
}

// snapshot calls this with buffersLock held, so it must not take that lock itself.
void AnalysisEngine::drainNow() const
{
    // Draining changes only the meters' library state, which they guard themselves.
    const_cast<Meters&> (inputSide.meters).drainNow();
    const_cast<Meters&> (outputSide.meters).drainNow();
}

// This and the next two queries wait for the engine's mutex, which a preparation or a change of
// wake state may hold while it sleeps for blocks to leave. They do not belong on the audio thread.
bool AnalysisEngine::isPrepared() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return prepared;
}

bool AnalysisEngine::isAllocated() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return allocated;
}

bool AnalysisEngine::releasePending() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return pendingRelease;
}

// These read atomics without the mutex, so values fetched one after another may come from two
// different preparations.
double AnalysisEngine::sampleRate() const { return rate.load(); }
int AnalysisEngine::channels() const { return channelCount.load(); }
int AnalysisEngine::windowSeconds() const { return windowSecs.load(); }

//==============================================================================
AnalysisEngine::SideReading AnalysisEngine::Side::read (juce::uint32 g) const
{
    // The caller holds buffersLock. The figures stay raw, infinities and NaN included: sideObject
    // replaces them for display, while plrDb and addSectionFigures need to see that a figure is
    // not finite.
    SideReading out;
    const auto loudness = meters.snapshot();
    out.momentaryLufs = loudness.momentaryLufs;
    out.shortTermLufs = loudness.shortTermLufs;
    out.integratedLufs = loudness.integratedLufs;
    out.rangeLu = loudness.rangeLu;
    out.truePeakDbtp = loudness.truePeakDbtp;

    // Only the level analyser is asked by generation; the others were emptied when the run began.
    const auto window = levels.snapshot (g);
    out.rmsDb = window.rmsDb;
    out.crestDb = window.crestDb;
    out.correlation = window.correlation;
    out.widthDb = window.widthDb;
    out.frames = window.frames;

    out.spectrum = spectrum.snapshot (true);
    out.onsetsPerSecond = transients.snapshot();
    const auto clip = meters.clipping();
    out.hardClipRatio = clip.hotRatio;
    out.flatTopRuns = clip.flatTopRuns;
    out.ldrDb = micro.ldrDb();
    return out;
}

// The fallback suits the figure: the floor for levels, 0 for the likes of range, crest and
// clipping ratio, and 1 for correlation, as with two identical channels. The objects are reference
// counted and are owned from the moment they are wrapped in a var.
juce::var AnalysisEngine::sideObject (const SideReading& r)
{
    const auto& sp = r.spectrum;
    auto* o = new juce::DynamicObject();
    o->setProperty ("lufs_m", loudnessOrFloor (r.momentaryLufs));
    o->setProperty ("lufs_s", loudnessOrFloor (r.shortTermLufs));
    o->setProperty ("lufs_i", loudnessOrFloor (r.integratedLufs));
    o->setProperty ("lra", finiteOr (r.rangeLu, 0.0));
    o->setProperty ("true_peak_dbtp", loudnessOrFloor (r.truePeakDbtp));
    o->setProperty ("rms_db", finiteOr (r.rmsDb, loudnessFloor));
    o->setProperty ("crest_db", finiteOr (r.crestDb, 0.0));
    // A missing value is left void rather than given a fallback number, so a reader can tell it
    // from a low one.
    o->setProperty ("ldr_db", std::isfinite (r.ldrDb) ? juce::var (analysis::roundToDecimals (r.ldrDb, 1)) : juce::var());
    o->setProperty ("bands_db", numberArray (sp.bands, loudnessFloor));
    o->setProperty ("centroid_hz", finiteOr (sp.centroid, 0.0));
    o->setProperty ("sibilance_db", finiteOr (sp.sibilance, loudnessFloor));
    o->setProperty ("sibilance_rel_db", finiteOr (sp.sibilanceRelative, 0.0));
    o->setProperty ("sibilance_peak_rel_db", finiteOr (sp.sibilancePeakRelative, loudnessFloor));
    o->setProperty ("sub_db", finiteOr (sp.sub, loudnessFloor));
    o->setProperty ("sub_rel_db", finiteOr (sp.subRelative, 0.0));
    o->setProperty ("noise_floor_db", finiteOr (sp.noiseFloor, loudnessFloor));

    juce::Array<juce::var> resonances;
    for (const auto& res : sp.resonances)
    {
        // Keeps the first five in the order the spectrum lists them.
        if (resonances.size() == 5)
            break;
        auto* item = new juce::DynamicObject();
        item->setProperty ("hz", (juce::int64) analysis::roundHalfAway (finiteOr (res.hz, 0.0)));
        item->setProperty ("above_local_db", analysis::roundToDecimals (finiteOr (res.aboveLocalDb, 0.0), 1));
        item->setProperty ("steady", analysis::roundToDecimals (finiteOr (res.steady, 0.0), 2));
        resonances.add (juce::var (item));
    }
    o->setProperty ("resonances", resonances);
    o->setProperty ("correlation", finiteOr (r.correlation, 1.0));
    o->setProperty ("width_db", finiteOr (r.widthDb, loudnessFloor));
    o->setProperty ("onsets_per_s", finiteOr (r.onsetsPerSecond, 0.0));

    auto* clipping = new juce::DynamicObject();
    clipping->setProperty ("hard_clip_ratio", finiteOr (r.hardClipRatio, 0.0));
    clipping->setProperty ("flat_top_runs", r.flatTopRuns);
    o->setProperty ("clipping", juce::var (clipping));
    return juce::var (o);
}

// A true peak of -1 with an integrated loudness of -14 gives 13. Below -70 LUFS, the absolute gate
// of loudness measurement, the result is void; exactly -70 still counts.
juce::var AnalysisEngine::plrDb (double truePeakDbtp, double integratedLufs)
{
    if (std::isfinite (truePeakDbtp) && std::isfinite (integratedLufs) && integratedLufs >= -70.0)
        return truePeakDbtp - integratedLufs;
    return {};
}

void AnalysisEngine::addSectionFigures (juce::var& side, const SideReading& reading,
                                        const std::vector<double>& samples) const
{
    // The var refers to a shared object, so properties set here appear in the caller's tree.
    auto* o = side.getDynamicObject();
    if (o == nullptr)
        return;

    juce::var distribution;
    // Short-term loudness is measured over 3 seconds, so a shorter section has no full value. The
    // property is still written, but void.
    if (sectionSeconds.load() >= 3.0)
    {
        // With an integrated loudness of -18 the gate is -38: a value of -30 stays, while -38 and
        // -40 go. The negated comparison below matters when the integrated loudness is NaN, as it
        // then removes nothing and only the fixed limit of -70 applies.
        const auto gate = reading.integratedLufs - 20.0;
        std::vector<double> kept;
        kept.reserve (samples.size());
        for (auto v : samples)
            if (std::isfinite (v) && v > -70.0 && ! (v <= gate))
                kept.push_back (v);
        if (! kept.empty())
        {
            // The values arrive in time order, and the percentiles are taken from them in
            // ascending order.
            std::sort (kept.begin(), kept.end());
            auto* d = new juce::DynamicObject();
            d->setProperty ("p10", Change::percentile (kept, 10.0));
            d->setProperty ("p50", Change::percentile (kept, 50.0));
            d->setProperty ("p95", Change::percentile (kept, 95.0));
            distribution = juce::var (d);
        }
    }
    o->setProperty ("lufs_s_dist", distribution);
    o->setProperty ("plr_db", plrDb (reading.truePeakDbtp, reading.integratedLufs));
}

juce::var AnalysisEngine::changeVar (const SideReading& in, const SideReading& out, juce::uint32 g) const
{
    // A section is compared by its integrated loudness, which covers its whole length; live audio
    // is compared by its short-term loudness.
    const bool section = sectionMode.load();
    auto* o = new juce::DynamicObject();
    o->setProperty ("bands_delta_db",
                    Change::bandsDelta (in.spectrum.bands, section ? in.integratedLufs : in.shortTermLufs,
                                        out.spectrum.bands, section ? out.integratedLufs : out.shortTermLufs));

    std::vector<LevelFrame> inputFrames, outputFrames;
    // Both sides are asked for the same generation, so no frame from before a restart enters the
    // comparison.
    inputSide.levels.copyFrames (inputFrames, g, false, inputSide.levels.ringSize());
    outputSide.levels.copyFrames (outputFrames, g, true, outputSide.levels.capacity());
    o->setProperty ("level_change_db", Change::toVar (Change::levelChange (inputFrames, outputFrames)));

    juce::Array<juce::var> deltas;
    const auto& profile = in.spectrum.localExcessDb;
    // Without an input profile there is nothing to compare with, so the list stays empty instead
    // of reporting zeros.
    if (! profile.empty())
    {
        for (const auto& res : out.spectrum.resonances)
        {
            auto* item = new juce::DynamicObject();
            item->setProperty ("hz", (juce::int64) analysis::roundHalfAway (finiteOr (res.hz, 0.0)));
            // If an output resonance stands 6.0 dB above its surroundings and the input profile
            // reads 2.5 dB at that frequency, the change is 3.5 dB. Reading the profile rather
            // than the input's list of resonances gives a figure even for a peak that exists only
            // in the output.
            const auto delta = (double) res.aboveLocalDb - (double) Spectrum::heightAt (profile, res.hz);
            item->setProperty ("delta_db", analysis::roundToDecimals (finiteOr (delta, 0.0), 1));
            deltas.add (juce::var (item));
        }
    }
    o->setProperty ("resonances_delta", deltas);
    return juce::var (o);
}

juce::var AnalysisEngine::snapshot() const
{
    // Held while the analysers are read, so that no preparation resizes them meanwhile;
    // the preparations hold it only while they allocate or free, never while they wait.
    const std::lock_guard<std::mutex> buffers (buffersLock);
    drainNow();
    // Read once and passed to all level reads below, so they refer to the same start even if a
    // reset raises the generation meanwhile.
    const auto g = generation.load();
    const auto r = rate.load();
    const auto since = (double) inputSide.levels.samplesSinceRestart (g) / r;

    const auto inputReading = inputSide.read (g);
    const auto outputReading = outputSide.read (g);

    auto inputObject = sideObject (inputReading);
    auto outputObject = sideObject (outputReading);

    std::vector<LevelFrame> allInput, windowInput, windowOutput;
    inputSide.levels.copyFrames (allInput, g, false, inputSide.levels.ringSize());
    inputSide.levels.copyFrames (windowInput, g, false, inputSide.levels.capacity());
    outputSide.levels.copyFrames (windowOutput, g, true, outputSide.levels.capacity());
    // These come from the input's frames alone and are used for both sides, so the two readings
    // rest on the same points.
    const auto ends = Space::endsOf (allInput);
    inputObject.getDynamicObject()->setProperty ("space", Space::toVar (Space::read (windowInput, ends)));
    outputObject.getDynamicObject()->setProperty ("space", Space::toVar (Space::read (windowOutput, ends)));

    if (sectionMode.load())
    {
        std::vector<double> inputValues, outputValues;
        {
            // The vectors are copied under the lock and sorted later without it, so a thread
            // adding samples waits only for the copy.
            const std::lock_guard<std::mutex> hold (shortTermLock);
            inputValues = inputSide.shortTerm;
            outputValues = outputSide.shortTerm;
        }
        addSectionFigures (inputObject, inputReading, inputValues);
        addSectionFigures (outputObject, outputReading, outputValues);
    }

    juce::Array<juce::var> centres;
    for (auto hz : Spectrum::bandCentersHz())
        centres.add ((double) hz);

    auto* o = new juce::DynamicObject();
    o->setProperty ("sample_rate", r);
    // Shortly after a restart the window is not full: 96000 samples at 48000 Hz are 2 seconds, so
    // a 3-second window is reported as 2.
    o->setProperty ("window_s", std::min (since, (double) windowSecs.load()));
    o->setProperty ("since_reset_s", since);
    o->setProperty ("latency_samples", outputLatency());
    o->setProperty ("band_centers_hz", centres);
    o->setProperty ("input", inputObject);
    o->setProperty ("output", outputObject);
    // Uses the readings already taken, so the change agrees with the two sides listed beside it.
    o->setProperty ("change", changeVar (inputReading, outputReading, g));
    return juce::var (o);
}
}
