#include "analysis/AnalysisEngine.h"
#include "rack/Platform.h"
#include "tests/analysis/SignalSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace dorvel::testing
{
namespace
{
    // Keys whose value may be null: a figure that could not be measured.
    const std::set<juce::String> mayBeNull { "ldr_db", "lufs_s_dist", "plr_db", "bands_delta_db", "median",
                                             "p10", "p90", "p95", "mean", "tail_db", "decay_s" };

    void expectNoNullWhereANumberBelongs (const juce::var& v, const juce::String& key, juce::StringArray& bad)
    {
        if (v.isVoid() || v.isUndefined())
        {
            if (mayBeNull.count (key) == 0)
                bad.add (key);
        }
        else if (auto* a = v.getArray())
        {
            for (const auto& item : *a)
                expectNoNullWhereANumberBelongs (item, key, bad);
        }
        else if (auto* o = v.getDynamicObject())
        {
            for (const auto& p : o->getProperties())
                expectNoNullWhereANumberBelongs (p.value, p.name.toString(), bad);
        }
    }

    // The snapshot as the tools send it: JSON text, read back.
    juce::var snapshotText (const AnalysisEngine& engine, juce::String* textOut = nullptr)
    {
        const auto text = oneLineJson (engine.snapshot());
        static const std::regex notANumber ("\\b(nan|inf|infinity)\\b", std::regex::icase);
        EXPECT_FALSE (std::regex_search (text.toStdString(), notANumber)) << text;
        EXPECT_FALSE (text.contains ("undefined")) << text;
        const auto parsed = juce::JSON::parse (text);
        juce::StringArray bad;
        expectNoNullWhereANumberBelongs (parsed, "", bad);
        EXPECT_TRUE (bad.isEmpty()) << bad.joinIntoString (", ") << "\n" << text;
        if (textOut != nullptr)
            *textOut = text;
        return parsed;
    }

    // Noise whose level jumps every 1000 samples, so that any misalignment of the two
    // sides shows in the level change.
    juce::AudioBuffer<float> steppedNoise (int samples, juce::int64 seed = 3)
    {
        auto signal = noise (2, samples, 1.0f, seed);
        juce::Random r (seed + 1);
        for (int start = 0; start < samples; start += 1000)
            signal.applyGain (start, std::min (1000, samples - start), dbToGain (-30.0 + 24.0 * r.nextDouble()));
        return signal;
    }

    // The signal delayed by `delay` samples (silence before it).
    juce::AudioBuffer<float> delayed (const juce::AudioBuffer<float>& signal, int delay)
    {
        juce::AudioBuffer<float> out (signal.getNumChannels(), signal.getNumSamples());
        out.clear();
        for (int ch = 0; ch < signal.getNumChannels(); ++ch)
            out.copyFrom (ch, delay, signal, ch, 0, signal.getNumSamples() - delay);
        return out;
    }

    // Feeds input and output block by block, as the processor does around its chain.
    void feedBoth (AnalysisEngine& engine, const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out,
                   int from = 0, int to = -1, int blockSize = 512)
    {
        const auto end = to < 0 ? in.getNumSamples() : to;
        for (int start = from; start < end; start += blockSize)
        {
            const auto n = std::min (blockSize, end - start);
            const juce::AudioBuffer<float> a (const_cast<float* const*> (in.getArrayOfReadPointers()), in.getNumChannels(), start, n);
            const juce::AudioBuffer<float> b (const_cast<float* const*> (out.getArrayOfReadPointers()), out.getNumChannels(), start, n);
            engine.pushInput (a);
            engine.pushOutput (b);
        }
    }

    juce::var levelChange (const juce::var& snapshot) { return snapshot["change"]["level_change_db"]; }
}

// Each engine of a process starts its spectra half a hop or so away from the last.
// The counter is process-wide, so the sequence is checked in a fresh process.
TEST (AnalysisEngine, InstancePhasesRunFromZeroInAFreshProcess)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const auto firstFour = [] {
        const int expected[] { 0, 1266, 484, 1750 };
        bool ok = AnalysisEngine().instancePhase() == expected[0];
        for (int i = 1; i < 4; ++i)
            ok = ok && AnalysisEngine::nextInstancePhase() == expected[i];
        return ok;
    };
    EXPECT_EXIT (std::exit (firstFour() ? 0 : 1), ::testing::ExitedWithCode (0), "");

    std::set<int> seen;
    for (int i = 0; i < 16; ++i)
    {
        const auto phase = AnalysisEngine::nextInstancePhase();
        EXPECT_EQ (phase % 2, 0);
        EXPECT_GE (phase, 0);
        EXPECT_LE (phase, 2046);
        seen.insert (phase);
    }
    EXPECT_EQ (seen.size(), 16u);
}

// An engine that was never prepared, or was given a rate it cannot use, answers the
// default figures in the snapshot's fixed key order, and feeding it is harmless.
TEST (AnalysisEngine, AnUnpreparedEngineAnswersTheDefaultSnapshotInKeyOrder)
{
    struct Case
    {
        const char* what;
        std::vector<double> rates;
    };
    const auto nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Case cases[] { { "never prepared", {} },           { "negative", { -1.0 } }, { "zero", { 0.0 } },
                         { "not a number", { nan } },        { "infinite", { inf } },
                         { "zero after a good rate", { 48000.0, 0.0 } } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        AnalysisEngine engine (0);
        for (auto rate : c.rates)
            engine.prepare (rate, 2, 3, true);
        EXPECT_FALSE (engine.isPrepared());
        EXPECT_FALSE (engine.isAllocated());
        EXPECT_TRUE (engine.isAwake());
        EXPECT_EQ (engine.sampleRate(), 48000.0);

        // Awake and unallocated: the history and the analysers have no storage yet.
        const auto block = noise (2, 512, 0.5f, 1);
        engine.pushInput (block);
        engine.pushOutput (block);
        std::vector<float> mono;
        engine.copyRecentInputMono (mono, 1);
        EXPECT_EQ (mono, std::vector<float> (48000, 0.0f));

        const auto s = snapshotText (engine);
        EXPECT_EQ (keysOf (s), juce::StringArray ({ "sample_rate", "window_s", "since_reset_s", "latency_samples",
                                                    "band_centers_hz", "input", "output", "change" }));
        for (const auto* side : { "input", "output" })
        {
            EXPECT_EQ (keysOf (s[side]),
                       juce::StringArray ({ "lufs_m", "lufs_s", "lufs_i", "lra", "true_peak_dbtp", "rms_db", "crest_db",
                                            "ldr_db", "bands_db", "centroid_hz", "sibilance_db", "sibilance_rel_db",
                                            "sibilance_peak_rel_db", "sub_db", "sub_rel_db", "noise_floor_db",
                                            "resonances", "correlation", "width_db", "onsets_per_s", "clipping",
                                            "space" }));
            for (const auto* key : { "lufs_m", "lufs_s", "lufs_i", "true_peak_dbtp", "rms_db" })
                EXPECT_EQ ((double) s[side][key], -120.0) << side << " " << key;
            ASSERT_EQ (s[side]["bands_db"].size(), 31);
            for (const auto& band : *s[side]["bands_db"].getArray())
                EXPECT_EQ ((double) band, -120.0);
            EXPECT_TRUE (s[side]["ldr_db"].isVoid());
            EXPECT_EQ (keysOf (s[side]["clipping"]), juce::StringArray ({ "hard_clip_ratio", "flat_top_runs" }));
        }
        EXPECT_EQ (keysOf (s["change"]), juce::StringArray ({ "bands_delta_db", "level_change_db", "resonances_delta" }));
        EXPECT_TRUE (s["change"]["bands_delta_db"].isVoid());
        EXPECT_EQ ((int) levelChange (s)["frames"], 0);
        EXPECT_EQ ((double) s["since_reset_s"], 0.0);
        EXPECT_EQ ((double) s["sample_rate"], 48000.0);
        EXPECT_EQ (s["band_centers_hz"].size(), 31);
    }
}

// The output as the input delayed by the chain's latency lines up frame for frame.
TEST (AnalysisEngine, TheOutputSideLinesUpWithTheInputThroughTheLatency)
{
    AnalysisEngine engine (0);
    engine.prepare (48000.0, 2, 3, true);
    engine.setOutputLatency (1000);
    const auto in = steppedNoise (48000 * 3);
    const auto out = delayed (in, 1000);
    feedBoth (engine, in, out, 0, 48000 * 2);

    juce::String text;
    auto s = snapshotText (engine, &text);
    EXPECT_EQ ((int) s["latency_samples"], 1000);
    EXPECT_GE ((int) levelChange (s)["frames"], 5);
    EXPECT_EQ ((double) levelChange (s)["median"], 0.0) << text;
    EXPECT_EQ ((double) s["since_reset_s"], 2.0);
    EXPECT_NEAR ((double) s["input"]["rms_db"], (double) s["output"]["rms_db"], 0.5);
    EXPECT_GT ((double) s["input"]["lufs_m"], -40.0);

    // Without the latency the sides disagree.
    AnalysisEngine unaligned (0);
    unaligned.prepare (48000.0, 2, 3, true);
    feedBoth (unaligned, in, out, 0, 48000 * 2);
    EXPECT_GT ((double) levelChange (snapshotText (unaligned))["p95"], 0.5);

    // A new latency: only the frames made after it count.
    const auto frames = (int) levelChange (s)["frames"];
    engine.setOutputLatency (2000);
    const auto out2 = delayed (in, 2000);
    feedBoth (engine, in, out2, 48000 * 2, 48000 * 2 + 512 * 20);
    s = snapshotText (engine);
    EXPECT_EQ ((int) s["latency_samples"], 2000);
    EXPECT_GE ((int) levelChange (s)["frames"], 1);
    EXPECT_LT ((int) levelChange (s)["frames"], frames);
    EXPECT_LE ((double) s["window_s"], 3.0);
}

// Sleep and wake start a new generation: the readings start again from nothing.
TEST (AnalysisEngine, AWakeUpStartsTheReadingsAgain)
{
    AnalysisEngine engine (0);
    engine.prepare (48000.0, 2, 3, true);
    const auto in = steppedNoise (48000);
    feedBoth (engine, in, in);
    const auto before = engine.currentGeneration();
    EXPECT_GT ((double) snapshotText (engine)["since_reset_s"], 0.9);

    engine.setAwake (false);
    EXPECT_FALSE (engine.isAllocated());
    EXPECT_FALSE (engine.releasePending());
    feedBoth (engine, in, in); // asleep: nothing is taken
    engine.setAwake (true);
    EXPECT_TRUE (engine.isAllocated());
    EXPECT_GT (engine.currentGeneration(), before);
    const auto s = snapshotText (engine);
    EXPECT_EQ ((double) s["since_reset_s"], 0.0);
    EXPECT_EQ ((int) levelChange (s)["frames"], 0);
    EXPECT_EQ ((double) s["input"]["lufs_i"], -120.0);

    // Preparing while asleep keeps it empty until the wake.
    engine.setAwake (false);
    engine.prepare (44100.0, 1, 3, true);
    EXPECT_FALSE (engine.isAllocated());
    EXPECT_FALSE (engine.isAwake());
    engine.setAwake (true);
    EXPECT_EQ (engine.input().levels.frameLength(), 4410);
    EXPECT_EQ (engine.channels(), 1);
}

// reset drops what the loudness workers have not yet taken, so no earlier audio
// reaches the new readings.
TEST (AnalysisEngine, ResetStartsEveryReadingAgainAndDropsQueuedLoudness)
{
    AnalysisEngine engine (0);
    engine.prepare (48000.0, 2, 3, true);
    const auto loud = noise (2, 48000 * 2, 0.9f, 5);
    feedBoth (engine, loud, loud, 0, -1, 8192);
    engine.reset();
    EXPECT_EQ (engine.input().meters.queuedSamples(), 0);
    const auto s = snapshotText (engine);
    EXPECT_EQ ((double) s["input"]["lufs_m"], -120.0);
    EXPECT_EQ ((double) s["output"]["true_peak_dbtp"], -120.0);
    EXPECT_EQ ((double) s["since_reset_s"], 0.0);
    EXPECT_EQ ((int) s["input"]["clipping"]["flat_top_runs"], 0);
}

TEST (AnalysisEngine, RecentInputIsMonoNewestLastAndAtMostFourSeconds)
{
    AnalysisEngine engine (0);
    engine.prepare (48000.0, 2, 3, true);
    // Left 0.5, right 0.1 for 5 s: the history wraps; the mean is 0.3.
    juce::AudioBuffer<float> signal (2, 48000 * 5);
    signal.clear();
    for (int i = 0; i < signal.getNumSamples(); ++i)
    {
        signal.setSample (0, i, 0.5f);
        signal.setSample (1, i, 0.1f);
    }
    signal.setSample (0, signal.getNumSamples() - 1, 0.9f); // the newest sample: (0.9 + 0.1) / 2
    feedBoth (engine, signal, signal);

    struct Case
    {
        int seconds;
        size_t samples;
    };
    for (const auto c : { Case { 3, 144000 }, Case { 0, 0 }, Case { -2, 0 }, Case { 10, 192000 }, Case { 4, 192000 } })
    {
        std::vector<float> mono { 1.0f };
        engine.copyRecentInputMono (mono, c.seconds);
        ASSERT_EQ (mono.size(), c.samples) << c.seconds;
        if (! mono.empty())
        {
            EXPECT_FLOAT_EQ (mono.front(), 0.3f);
            EXPECT_FLOAT_EQ (mono.back(), 0.5f);
        }
    }
}

// Section mode: short-term values reserved up front, a distribution from 3 s on, and
// tone changes against the integrated loudness.
TEST (AnalysisEngine, SectionModeAddsTheDistributionAndUsesTheIntegratedLoudness)
{
    AnalysisEngine engine (0);
    engine.prepareSection (48000.0, 2, 10.0);
    EXPECT_EQ (engine.input().shortTerm.capacity(), 71u);
    EXPECT_EQ (engine.output().shortTerm.capacity(), 71u);
    EXPECT_EQ (engine.windowSeconds(), 10);

    // The output keeps the input for 7 s and then falls by 20 dB: its short-term
    // loudness ends 20 dB down, its integrated loudness (gated) hardly moves.
    const auto in = noise (2, 48000 * 10, 0.3f, 9);
    juce::AudioBuffer<float> out;
    out.makeCopyOf (in);
    out.applyGain (48000 * 7, 48000 * 3, 0.1f);
    for (int start = 0; start < in.getNumSamples(); start += 4800)
    {
        feedBoth (engine, in, out, start, start + 4800);
        if (start + 4800 >= 48000 * 3)
        {
            engine.sampleShortTerm (false);
            engine.sampleShortTerm (true);
        }
    }
    EXPECT_EQ (engine.input().shortTerm.size(), 71u);

    const auto s = snapshotText (engine);
    EXPECT_EQ ((double) s["window_s"], 10.0);
    const auto& dist = s["input"]["lufs_s_dist"];
    ASSERT_TRUE (dist.isObject());
    EXPECT_EQ (keysOf (dist), juce::StringArray ({ "p10", "p50", "p95" }));
    EXPECT_LE ((double) dist["p10"], (double) dist["p50"]);
    EXPECT_LE ((double) dist["p50"], (double) dist["p95"]);
    EXPECT_NEAR ((double) dist["p50"], (double) s["input"]["lufs_i"], 1.0);
    EXPECT_NEAR ((double) s["input"]["plr_db"],
                 (double) s["input"]["true_peak_dbtp"] - (double) s["input"]["lufs_i"], 1.0e-9);

    const auto deltas = s["change"]["bands_delta_db"];
    ASSERT_EQ (deltas.size(), 31);
    // The mean power fell by 10 log10 (0.7 + 0.3 / 100), about 1.5 dB, against an
    // integrated loudness that stayed: every band reads about -1.5, not +18.5.
    for (int k = 8; k < 28; ++k)
        EXPECT_NEAR ((double) deltas[k], -1.5, 1.0) << k;
}

TEST (AnalysisEngine, AShortOrSilentSectionHasNoDistributionAndNoPeakToLoudness)
{
    AnalysisEngine engine (0);
    engine.prepareSection (48000.0, 2, 2.0);
    EXPECT_EQ (engine.input().shortTerm.capacity(), 0u);
    const auto in = noise (2, 48000 * 2, 0.3f, 4);
    const auto silence = constant (2, 48000 * 2, 0.0f);
    feedBoth (engine, in, silence);
    engine.sampleShortTerm (false);
    const auto s = snapshotText (engine);
    EXPECT_TRUE (s["input"]["lufs_s_dist"].isVoid());
    EXPECT_TRUE (s["input"]["plr_db"].isDouble());
    EXPECT_TRUE (s["output"]["plr_db"].isVoid());
    EXPECT_TRUE (s["change"]["bands_delta_db"].isVoid());

    // Outside section mode neither figure is there, and sampling does nothing.
    engine.prepare (48000.0, 2, 3, false);
    engine.sampleShortTerm (false);
    EXPECT_TRUE (engine.input().shortTerm.empty());
    EXPECT_FALSE (snapshotText (engine)["input"].hasProperty ("plr_db"));

    EXPECT_TRUE (AnalysisEngine::plrDb (-1.0, -71.0).isVoid());
    EXPECT_EQ ((double) AnalysisEngine::plrDb (-1.0, -70.0), 69.0);
    EXPECT_TRUE (AnalysisEngine::plrDb (-std::numeric_limits<double>::infinity(), -20.0).isVoid());
}

// The side object's roundings: ldr to 0.1, resonances to whole hertz, 0.1 dB and
// 0.01, the rest as measured; figures that are not finite read as the floor.
TEST (AnalysisEngine, TheSideObjectRoundsOnlyWhatItShould)
{
    AnalysisEngine::SideReading r;
    r.momentaryLufs = -std::numeric_limits<double>::infinity();
    r.shortTermLufs = std::numeric_limits<double>::quiet_NaN();
    r.integratedLufs = -23.456789;
    r.rangeLu = std::numeric_limits<double>::quiet_NaN();
    r.truePeakDbtp = -1.23456;
    r.rmsDb = -20.123456;
    r.ldrDb = 7.25;
    r.spectrum.resonances = { { 1234.5f, 6.25f, 0.125f }, { 80.4f, 3.04f, 0.5f } };
    const auto text = oneLineJson (AnalysisEngine::sideObject (r));
    const auto o = juce::JSON::parse (text);
    EXPECT_EQ ((double) o["lufs_m"], -120.0);
    EXPECT_EQ ((double) o["lufs_s"], -120.0);
    EXPECT_EQ ((double) o["lufs_i"], -23.456789);
    EXPECT_EQ ((double) o["lra"], 0.0);
    EXPECT_EQ ((double) o["true_peak_dbtp"], -1.23456);
    EXPECT_EQ ((double) o["rms_db"], -20.123456);
    EXPECT_EQ ((double) o["ldr_db"], 7.3);
    EXPECT_TRUE (text.contains ("{\"hz\": 1235, \"above_local_db\": 6.3, \"steady\": 0.13}")) << text;
    EXPECT_TRUE (text.contains ("{\"hz\": 80, \"above_local_db\": 3.0, \"steady\": 0.5}")) << text;

    r.ldrDb = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE (AnalysisEngine::sideObject (r)["ldr_db"].isVoid());
}

// Memory refused while allocating: nothing is thrown, what was taken is given back,
// and the engine sleeps prepared until the next wake tries again.
TEST (AnalysisEngine, MemoryRefusedWhileAllocatingLeavesItPreparedEmptyAndAsleep)
{
    struct Case
    {
        const char* what;
        platform::PageRefusal refusal;
    };
    const Case cases[] {
        { "every page", [] (std::size_t) { return true; } },
        { "the history only", [] (std::size_t size) { return size == 192000 * sizeof (float); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        CapturingLogger log;
        AnalysisEngine engine (0);
        platform::setPageRefusal (c.refusal);
        EXPECT_NO_THROW (engine.prepare (48000.0, 2, 3, true));
        EXPECT_NO_THROW (engine.setAwake (true)); // still refused: stays asleep
        platform::setPageRefusal (nullptr);
        EXPECT_TRUE (engine.isPrepared());
        EXPECT_FALSE (engine.isAllocated());
        EXPECT_FALSE (engine.isAwake());
        EXPECT_FALSE (engine.input().meters.hasWorker());
        EXPECT_FALSE (engine.input().meters.hasState());
        EXPECT_EQ (engine.input().levels.ringSize(), 0);
        EXPECT_EQ (log.countContaining ("not enough memory for the analysis at 48000 Hz"), 2);
        snapshotText (engine);

        engine.setAwake (true);
        EXPECT_TRUE (engine.isAwake());
        EXPECT_TRUE (engine.isAllocated());
        EXPECT_TRUE (engine.input().meters.hasWorker());
        const auto in = noise (2, 48000, 0.3f, 2);
        feedBoth (engine, in, in);
        EXPECT_GT ((double) snapshotText (engine)["input"]["lufs_m"], -30.0);
    }
}
}
