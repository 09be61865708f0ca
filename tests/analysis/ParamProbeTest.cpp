/*
 * Runs ParamProbe on processors whose sound follows from a short formula and compares its figures
 * with what the formula predicts. The effects at the top are per-sample functions that readingOf
 * wraps in an EffectProcessor and passes to ParamProbe::read. readAt takes a parameter index and a
 * list of normalised values instead, gives one reading for each value, and reads a silent result
 * again. Other tests fill in Reading values by hand, so that differs, toVar and effectOf are
 * checked without rendering. The last test takes a gain plug-in from a bundle through readAt and
 * effectOf.
 */
#include "analysis/OfflinePlayHead.h"
#include "analysis/ParamProbe.h"
#include "tests/analysis/ProbeSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/JsonSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

namespace dorvel
{
namespace
{
using testing::EffectProcessor;
constexpr double rate = testing::probeRate;
const auto options = testing::probeOptions;

EffectProcessor::Effect gainOf (float gain)
{
    return [gain] (float x) { return x * gain; };
}

// x delayed by `samples`, plus `echo` times x delayed by `echoSamples` (none when 0).
EffectProcessor::Effect delayed (int samples, float echo = 0.0f, int echoSamples = 0)
{
    // One slot more than the longest delay, so the oldest sample needed is not yet overwritten
    // when the newest goes in.
    std::vector<float> line ((size_t) std::max (samples, echoSamples) + 1, 0.0f);
    size_t at = 0;
    // The line and its position are captured by value, so a copy of the effect has a state of its
    // own.
    return [line, at, samples, echo, echoSamples] (float x) mutable
    {
        line[at] = x;
        // The size is added before d is taken off because size_t would wrap below zero: with at =
        // 0, d = 480 and 481 slots the index is 1. A delay of 0 gives x itself, which was stored
        // just before.
        auto back = [&] (int d) { return line[(at + line.size() - (size_t) d) % line.size()]; };
        const auto y = back (samples) + (echoSamples > 0 ? echo * back (echoSamples) : 0.0f);
        at = (at + 1) % line.size();
        return y;
    };
}

// A feedback comb of 1 ms whose ringing falls by 60 dB in `seconds`.
EffectProcessor::Effect decaying (double seconds)
{
    constexpr int d = 48;
    // The ringing is multiplied by g once every 48 samples, so rate * seconds / 48 times in all,
    // and g to that power is 10^-3, or -60 dB. One second at 48 kHz gives g = 10^-0.003, about
    // 0.993.
    const auto g = (float) std::pow (10.0, -3.0 * d / (rate * seconds));
    std::vector<float> line (d, 0.0f);
    size_t at = 0;
    return [line, at, g] (float x) mutable
    {
        const auto y = x + g * line[at];
        line[at] = y;
        at = (at + 1) % line.size();
        return y;
    };
}

// Instant attack, 5 ms release, -30 dBFS threshold, ratio 8.
EffectProcessor::Effect compressor()
{
    // The factor per sample that lets the envelope fall to 1/e of its value in 5 ms.
    const auto release = (float) std::exp (-1.0 / (0.005 * rate));
    float envelope = 0.0f;
    return [release, envelope] (float x) mutable
    {
        // A louder sample sets the envelope at once, and a quieter one leaves it falling.
        envelope = std::max (std::abs (x), envelope * release);
        constexpr float threshold = 0.0316f;
        // Ratio 8 keeps an eighth of the excess and takes off the other seven: an envelope 20 dB
        // over the threshold is turned down by 17.5 dB. The comparison also keeps a zero envelope
        // out of the division.
        return envelope > threshold ? x * std::pow (threshold / envelope, 1.0f - 1.0f / 8.0f) : x;
    };
}

// Builds a new processor for each reading, so no delay line or envelope carries over. The latency
// is only what the processor reports; a delay has to be in the effect itself.
ParamProbe::Reading readingOf (EffectProcessor::Effect effect, int latency = 0, int channels = 2,
                               const ParamProbe::Options& o = options)
{
    EffectProcessor p (std::move (effect), latency, channels);
    return ParamProbe::read (p, o);
}

void expectFlatTone (const ParamProbe::Reading& r)
{
    // tone and regionNames share their index, so a failure names its region.
    for (size_t i = 0; i < r.tone.size(); ++i)
        EXPECT_NEAR (r.tone[i], 0.0f, 0.05f) << ParamProbe::regionNames[i];
}

TEST (ParamProbe, AProcessorThatPassesAudioUnchangedReadsNeutral)
{
    // One channel must read the same as two, down to the width, which is at its lowest figure in
    // both cases.
    for (const auto channels : { 2, 1 })
    {
        SCOPED_TRACE (channels);
        const auto r = readingOf ([] (float x) { return x; }, 0, channels);
        // Exact comparison is meant: a signal measured against its own copy leaves no rounding
        // difference.
        EXPECT_EQ (r.level, 0.0f);
        for (const auto t : r.tone)
            EXPECT_EQ (t, 0.0f);
        EXPECT_EQ (r.tail, 0.0f);
        EXPECT_FALSE (r.tailOpen);
        EXPECT_EQ (r.onset, 0.0f);
        EXPECT_EQ (r.echo, 0.0f);
        EXPECT_LT (r.distortion, 0.01f);
        EXPECT_EQ (r.width, -99.0f);
        // The dry burst's own contrast is taken off, however its noise wanders.
        EXPECT_EQ (r.dynamics, 0.0f);
        EXPECT_FALSE (r.skipped);

        const auto json = ParamProbe::toVar (r);
        // The arrays are compared in order, so this fixes the order of the keys too. echo_ms,
        // tail_open and thd_dynamics are absent because they are written only when they apply.
        EXPECT_EQ (testing::keysOf (json), juce::StringArray ({ "norm", "text", "level_db", "tone_db", "tail_s",
                                                                "onset_ms", "thd_pct", "width_db", "dynamics_db" }));
        EXPECT_EQ (testing::keysOf (json["tone_db"]),
                   juce::StringArray ({ "sub", "low", "low_mid", "mid", "presence", "brilliance", "air" }));
        EXPECT_EQ (testing::oneLineJson (json["tone_db"]),
                   R"({"sub": 0.0, "low": 0.0, "low_mid": 0.0, "mid": 0.0, "presence": 0.0, "brilliance": 0.0, "air": 0.0})");
        EXPECT_EQ ((double) json["width_db"], -99.0);
    }
}

TEST (ParamProbe, ReadsLevelAndDelaysWithTheLevelWindowAfterAnUnreportedDelay)
{
    // Half the amplitude is 20 * log10 (0.5) = -6.02 dB, the same in every region, so the tone
    // stays flat.
    const auto quieter = readingOf (gainOf (0.5f));
    EXPECT_NEAR (quieter.level, -6.02f, 0.01f);
    expectFlatTone (quieter);
    EXPECT_EQ (quieter.onset, 0.0f);

    // An unreported 10 ms delay: the onset shows it, and the level window starts after it.
    const auto late = readingOf (delayed (480));
    // 480 samples at 48 kHz.
    EXPECT_FLOAT_EQ (late.onset, 10.0f);
    EXPECT_EQ (late.level, 0.0f);
    expectFlatTone (late);
    EXPECT_EQ ((double) ParamProbe::toVar (late)["onset_ms"], 10.0);

    // A reported latency is rendered away.
    const auto compensated = readingOf (delayed (256), 256);
    EXPECT_EQ (compensated.onset, 0.0f);
    EXPECT_EQ (compensated.level, 0.0f);
    EXPECT_EQ (compensated.tail, 0.0f);
}

TEST (ParamProbe, FindsADistinctEcho)
{
    // The dry sound passes at once and keeps the onset at 0; its copy at half the level follows
    // 14400 samples later.
    const auto r = readingOf (delayed (0, 0.5f, (int) (0.3 * rate)));
    EXPECT_FLOAT_EQ (r.echo, 300.0f);
    EXPECT_EQ (r.onset, 0.0f);
    EXPECT_EQ ((juce::int64) ParamProbe::toVar (r)["echo_ms"], 300);
}

TEST (ParamProbe, MeasuresADecayAndSkipsDistortionAndDynamicsWhenItIsLong)
{
    const auto oneSecond = readingOf (decaying (1.0));
    EXPECT_NEAR (oneSecond.tail, 1.0f, 0.05f);
    EXPECT_FALSE (oneSecond.tailOpen);
    // The two zeros that follow mean "not read" and are no measurement. The JSON says so in
    // thd_dynamics.
    EXPECT_TRUE (oneSecond.skipped);
    EXPECT_EQ (oneSecond.distortion, 0.0f);
    EXPECT_EQ (oneSecond.dynamics, 0.0f);
    const auto json = ParamProbe::toVar (oneSecond);
    EXPECT_EQ (json["thd_dynamics"].toString(), "not read: the tail smears them");
    EXPECT_FALSE (json.hasProperty ("tail_open"));

    // This ringing loses only 3 dB a second, so it is still sounding when the reading ends, and
    // the tail is then a lower bound.
    const auto endless = readingOf (decaying (20.0));
    EXPECT_TRUE (endless.tailOpen);
    EXPECT_TRUE (endless.skipped);
    EXPECT_GE (endless.tail, 4.0f);
    EXPECT_TRUE ((bool) ParamProbe::toVar (endless)["tail_open"]);
}

TEST (ParamProbe, ReadsNoTailFromAPartOfOneSampleOrNone)
{
    // No room for a tail at all, and room for one sample that a constant offset keeps loud.
    const ParamProbe::Options none { rate, 512, 0.0 };
    // The spare half sample keeps a rounding error in the product from turning one sample into
    // none.
    const ParamProbe::Options oneSample { rate, 512, 1.5 / rate };
    for (const auto& o : { none, oneSample })
    {
        const auto r = readingOf ([] (float x) { return x + 0.5f; }, 0, 2, o);
        EXPECT_EQ (r.tail, 0.0f) << o.tailSeconds;
        EXPECT_FALSE (r.tailOpen) << o.tailSeconds;
    }
}

TEST (ParamProbe, ReadsDistortionOfAClipperAndDynamicsOfACompressor)
{
    // Clipping at 0.1 flattens the peaks and so adds harmonics, while the gain further down is
    // linear and adds none.
    const auto clipped = readingOf ([] (float x) { return std::clamp (x, -0.1f, 0.1f); });
    EXPECT_GT (clipped.distortion, 1.0f);
    EXPECT_FALSE (clipped.skipped);
    const auto quieter = readingOf (gainOf (0.5f));
    EXPECT_LT (quieter.distortion, 0.01f);
    // A plain gain leaves the contrast alone.
    EXPECT_NEAR (quieter.dynamics, 0.0f, 0.01f);

    const auto squeezed = readingOf (compressor());
    // The loud part is turned down more than the quiet part, so the contrast shrinks and the
    // figure goes below zero.
    EXPECT_LT (squeezed.dynamics, -3.0f);
    EXPECT_FALSE (squeezed.skipped);
}

TEST (ParamProbe, ReadsSilenceAsTheFloorBelowTheReferenceAndRetriesItTwice)
{
    EffectProcessor silent ([] (float) { return 0.0f; });
    const auto readings = ParamProbe::readAt (silent, 0, { 0.5f }, options);
    // No parameters: nothing is read.
    EXPECT_TRUE (readings.empty());
    EXPECT_EQ (silent.resets, 1); // its own preparation

    // The processor takes ownership of the parameter, hence the bare new.
    auto* knob = new juce::AudioParameterFloat (juce::ParameterID { "knob", 1 }, "Knob", 0.0f, 1.0f, 0.0f);
    silent.addParameter (knob);
    // Cleared so that the count covers the renders of the next readAt alone.
    silent.resets = 0;
    const auto again = ParamProbe::readAt (silent, 0, { 0.25f }, options);
    ASSERT_EQ (again.size(), 1u);
    // The level is relative to the reference, so silence reads as a finite floor. With nothing to
    // compare between regions, the tone stays at 0.
    EXPECT_NEAR (again[0].level, -102.0f, 0.05f);
    for (const auto t : again[0].tone)
        EXPECT_EQ (t, 0.0f);
    EXPECT_EQ (again[0].onset, 0.0f);
    EXPECT_EQ (again[0].width, -99.0f);
    EXPECT_FLOAT_EQ (again[0].norm, 0.25f);
    // Three readings of four renders each.
    EXPECT_EQ (silent.resets, 12);

    // One that goes silent now and then by itself is read again until it sounds.
    EffectProcessor flaky ([] (float x) { return x; });
    flaky.addParameter (new juce::AudioParameterFloat (juce::ParameterID { "knob", 1 }, "Knob", 0.0f, 1.0f, 0.0f));
    flaky.resets = 0;
    flaky.silentThroughReset = 4; // the first reading's four renders
    const auto recovered = ParamProbe::readAt (flaky, 0, { 1.0f }, options);
    ASSERT_EQ (recovered.size(), 1u);
    EXPECT_EQ (recovered[0].level, 0.0f);
    // One silent reading and one that sounds, four renders each; the third try is not used.
    EXPECT_EQ (flaky.resets, 8);
}

TEST (ParamProbe, PutsThePreviousPlayHeadBackWhenTheProcessorThrows)
{
    // Declared before the processor, so it outlives the pointer the processor keeps to it.
    OfflinePlayHead hostHead;
    EffectProcessor p ([] (float x) { return x; });
    p.setPlayHead (&hostHead);
    p.throwing = true;
    EXPECT_THROW (ParamProbe::read (p, options), std::runtime_error);
    EXPECT_EQ (p.getPlayHead(), &hostHead);

    // The normal way out has to restore the host's play head as well.
    p.throwing = false;
    ParamProbe::read (p, options);
    EXPECT_EQ (p.getPlayHead(), &hostHead);
}

// Sets only level and tail. The other figures keep their defaults, so two readings differ just in
// what a test changes.
ParamProbe::Reading plain (float level = 0.0f, float tail = 0.0f)
{
    ParamProbe::Reading r;
    r.level = level;
    r.tail = tail;
    return r;
}

TEST (ParamProbe, TellsReadingsApartOnlyBeyondMeasuringNoise)
{
    struct Case
    {
        const char* what;
        ParamProbe::Reading a, b;
        bool differ;
    };
    auto withTone = [] (float db)
    {
        auto r = plain();
        r.tone[3] = db;
        return r;
    };
    // Large changes in exactly those figures that differs leaves out of its judgement.
    auto otherwise = []
    {
        auto r = plain();
        r.onset = 50.0f;
        r.echo = 300.0f;
        r.distortion = 20.0f;
        r.width = 0.0f;
        r.dynamics = -10.0f;
        return r;
    };
    // The pairs lie close on either side of the limits: for levels between 0.2 and 0.31 dB, for a
    // region between 0.5 and 0.6 dB. Next to a tail of 1 s, 0.25 s more is still noise and 0.4 s
    // is not.
    const Case cases[] = {
        { "0.2 dB apart, tails 1.0 and 1.25 s", plain (-6.0f, 1.0f), plain (-6.2f, 1.25f), false },
        { "0.31 dB apart", plain (0.0f), plain (0.31f), true },
        { "tails 1.0 and 1.4 s", plain (0.0f, 1.0f), plain (0.0f, 1.4f), true },
        { "tails 0 and 0.1 s", plain (0.0f, 0.0f), plain (0.0f, 0.1f), false },
        { "a region 0.5 dB apart", withTone (0.0f), withTone (0.5f), false },
        { "a region 0.6 dB apart", withTone (0.0f), withTone (-0.6f), true },
        { "onset, echo, distortion, width and dynamics apart", plain(), otherwise(), false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (ParamProbe::differs (c.a, c.b), c.differ) << c.what;
        // The answer must not depend on which reading comes first.
        EXPECT_EQ (ParamProbe::differs (c.b, c.a), c.differ) << c.what;
    }
}

TEST (ParamProbe, WritesAReadingRoundedHalvesAwayFromZero)
{
    // 0.25, 0.125 and 0.0625 are exact in binary, so these are true ties: -0.25 becomes -0.3, and
    // 0.125 becomes 0.13 at two decimals. -0.04 comes out as 0.0, without a minus sign.
    auto r = plain (-0.25f, 0.125f);
    r.norm = 0.0625f;
    r.text = "-6.0 dB";
    r.tone = { 0.25f, -0.25f, 0.04f, -0.04f, 1.25f, 0.0f, 12.0f };
    r.tailOpen = true;
    r.onset = 0.25f;
    r.echo = 299.5f;
    r.distortion = 0.125f;
    r.width = -12.25f;
    r.dynamics = -3.75f;
    EXPECT_EQ (testing::oneLineJson (ParamProbe::toVar (r)),
               R"({"norm": 0.063, "text": "-6.0 dB", "level_db": -0.3, "tone_db": {"sub": 0.3, "low": -0.3, )"
               R"("low_mid": 0.0, "mid": 0.0, "presence": 1.3, "brilliance": 0.0, "air": 12.0}, "tail_s": 0.13, )"
               R"("tail_open": true, "onset_ms": 0.3, "echo_ms": 300, "thd_pct": 0.13, "width_db": -12.3, )"
               R"("dynamics_db": -3.8})");
}

TEST (ParamProbe, CondensesReadingsIntoTheFiguresThatMoved)
{
    // It takes two readings to see a movement, so none or one gives an empty object, without even
    // the positions.
    EXPECT_EQ (testing::oneLineJson (ParamProbe::effectOf ({})), "{}");
    EXPECT_EQ (testing::oneLineJson (ParamProbe::effectOf ({ plain (-6.0f) })), "{}");

    auto at = [] (float norm, ParamProbe::Reading r)
    {
        r.norm = norm;
        return r;
    };
    // Nothing moved enough: only the positions.
    EXPECT_EQ (testing::oneLineJson (ParamProbe::effectOf ({ at (0.0f, plain (0.0f)), at (0.33333f, plain (0.9f)) })),
               R"({"at": [0.0, 0.333]})");

    auto dynamics = [] (float db)
    {
        auto r = plain();
        r.dynamics = db;
        return r;
    };
    // A move of 1.0 dB is too small to be listed, and one of 1.6 dB is enough.
    EXPECT_FALSE (ParamProbe::effectOf ({ dynamics (-1.0f), dynamics (-2.0f) }).hasProperty ("dynamics_db"));
    EXPECT_EQ (testing::oneLineJson (ParamProbe::effectOf ({ dynamics (-1.0f), dynamics (-2.6f) })["dynamics_db"]),
               "[-1.0, -2.6]");

    // Every figure moving, in the effect's key order.
    auto a = at (0.0f, plain (-12.0f, 0.2f));
    auto b = at (1.0f, plain (0.0f, 1.0f));
    a.tone[0] = 2.0f;
    // Half a decibel is too small a move for a region, so tone_db below holds sub alone.
    a.tone[2] = 0.5f;
    // One open tail among the readings is enough to add the tail_floor note.
    b.tailOpen = true;
    a.onset = 0.0f;
    b.onset = 5.0f;
    a.echo = 0.0f;
    // Echoes are written in whole milliseconds, so 120.4 becomes 120.
    b.echo = 120.4f;
    a.distortion = 0.5f;
    b.distortion = 1.5f;
    a.width = -20.0f;
    // A move of exactly 3 dB is listed; the guard below stops at 2.9.
    b.width = -17.0f;
    a.dynamics = 0.0f;
    b.dynamics = -1.5f;
    const auto effect = ParamProbe::effectOf ({ a, b });
    EXPECT_EQ (testing::keysOf (effect), juce::StringArray ({ "at", "level_db", "tone_db", "tail_s", "tail_floor",
                                                              "onset_ms", "echo_ms", "thd_pct", "width_db",
                                                              "dynamics_db" }));
    EXPECT_EQ (testing::oneLineJson (effect["tone_db"]), R"({"sub": [2.0, 0.0]})");
    EXPECT_EQ (testing::oneLineJson (effect["echo_ms"]), "[0, 120]");
    EXPECT_EQ (effect["tail_floor"].toString(),
               "a value marks at least that long: still ringing when the reading ended");

    // Guards on size: tails under 0.1 s, or moving less than a fifth; widths all below -40 dB.
    struct Case
    {
        const char* what;
        ParamProbe::Reading a, b;
        const char* absent;
    };
    auto width = [] (float db)
    {
        auto r = plain();
        r.width = db;
        return r;
    };
    // 0.02 to 0.09 s is more than fourfold, but both are too short to count. 1.0 to 1.2 s is 0.2
    // of 1.2, a sixth. -99 to -45 dB is a large move between two widths that are both practically
    // mono.
    const Case guarded[] = {
        { "short tails", plain (0.0f, 0.02f), plain (0.0f, 0.09f), "tail_s" },
        { "tails a sixth apart", plain (0.0f, 1.0f), plain (0.0f, 1.2f), "tail_s" },
        { "narrow widths", width (-99.0f), width (-45.0f), "width_db" },
        { "widths 2.9 dB apart", width (-10.0f), width (-12.9f), "width_db" },
    };
    for (const auto& c : guarded)
        EXPECT_FALSE (ParamProbe::effectOf ({ c.a, c.b }).hasProperty (c.absent)) << c.what;
}

TEST (ParamProbe, ReadsTheGainOfAFixtureBundleAcrossItsRange)
{
    auto plugin = testing::loadFixture (fixtures::gainBundle);
    // An assertion, since the lines below use the pointer.
    ASSERT_NE (plugin, nullptr);
    // The buses come first because prepareToPlay has to see the final channel layout.
    plugin->enableAllBuses();
    plugin->prepareToPlay (rate, options.blockSize);

    const auto readings = ParamProbe::readAt (*plugin, 0, { 0.0f, 0.5f, 1.0f }, options);
    ASSERT_EQ (readings.size(), 3u);
    // The parameter runs evenly in decibels from -60 to 12, so its middle is (-60 + 12) / 2 = -24.
    const float levels[] = { -60.0f, -24.0f, 12.0f };
    const float norms[] = { 0.0f, 0.5f, 1.0f };
    for (size_t i = 0; i < readings.size(); ++i)
    {
        EXPECT_NEAR (readings[i].level, levels[i], 0.05f) << i;
        EXPECT_NEAR (readings[i].norm, norms[i], 1.0e-4f) << i;
        EXPECT_TRUE (readings[i].text.isEmpty());
        EXPECT_EQ (readings[i].onset, 0.0f);
        EXPECT_EQ (readings[i].tail, 0.0f);
    }
    // Tone, tail and the rest stayed put across the range, so only the level is listed beside the
    // positions.
    EXPECT_EQ (testing::oneLineJson (ParamProbe::effectOf (readings)),
               R"({"at": [0.0, 0.5, 1.0], "level_db": [-60.0, -24.0, 12.0]})");

    // Outside the parameter list: no readings.
    EXPECT_TRUE (ParamProbe::readAt (*plugin, plugin->getParameters().size(), { 0.5f }, options).empty());
    EXPECT_TRUE (ParamProbe::readAt (*plugin, -1, { 0.5f }, options).empty());
    // The plug-in came without a play head and must be left without one, also after the calls that
    // read nothing.
    EXPECT_EQ (plugin->getPlayHead(), nullptr);
    plugin->releaseResources();
}
}
}
