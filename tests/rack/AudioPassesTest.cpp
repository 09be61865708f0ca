#include "rack/BlockScan.h"
#include "tests/rack/AudioTestSupport.h"

#include <limits>

// The audio path measures each block once where stages read the same samples:
// the shared scan, the level guard fed a peak measured on the way, the chain
// handing its output peak and the processor its clean input on. None of it may
// change a sample or a decision.
namespace dorvel::testing
{
namespace
{
    constexpr auto inf = std::numeric_limits<float>::infinity();
    const auto nan = std::numeric_limits<float>::quiet_NaN();

    bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples()
            || a.hasBeenCleared() != b.hasBeenCleared())
            return false;
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
                return false;
        return true;
    }

    void fillNoise (juce::AudioBuffer<float>& block, juce::Random& random, float amplitude)
    {
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample (ch, i, (random.nextFloat() * 2.0f - 1.0f) * amplitude);
    }
}

TEST (BlockScan, OnePassFindsThePeakAndEveryNonFiniteSampleWhereverItLies)
{
    juce::Random random (3);
    for (const int n : { 1, 7, 8, 13, 64, 69 })
    {
        juce::AudioBuffer<float> block (2, n);
        fillNoise (block, random, 0.8f);
        block.setSample (1, n / 2, -0.95f);
        const auto scan = blockscan::scanPeak (block);
        EXPECT_FALSE (scan.nonFinite) << n;
        EXPECT_EQ (scan.peak, block.getMagnitude (0, n)) << n;

        // Every kind, in the vector body, the remainder and either channel.
        for (const float bad : { inf, -inf, nan, -nan })
            for (const int ch : { 0, 1 })
                for (const int at : { 0, n / 2, n - 1 })
                {
                    auto spoilt = block;
                    spoilt.setSample (ch, at, bad);
                    EXPECT_TRUE (blockscan::scanPeak (spoilt).nonFinite) << n << " " << bad << " at " << ch << ":" << at;
                    // Cleaning sets it to 0 and measures what is left.
                    const auto peak = blockscan::cleanPeak (spoilt, blockscan::scanPeak (spoilt));
                    EXPECT_EQ (spoilt.getSample (ch, at), 0.0f);
                    EXPECT_EQ (peak, spoilt.getMagnitude (0, n));
                }
    }

    // The largest finite float is finite; a block marked clear is not read at all.
    juce::AudioBuffer<float> edge (1, 9);
    edge.clear();
    edge.setSample (0, 8, -std::numeric_limits<float>::max());
    EXPECT_FALSE (blockscan::scanPeak (edge).nonFinite);
    EXPECT_EQ (blockscan::scanPeak (edge).peak, std::numeric_limits<float>::max());
    edge.clear();
    const_cast<float*> (edge.getReadPointer (0))[3] = nan; // behind the clear mark's back
    const auto cleared = blockscan::scanPeak (edge);
    EXPECT_EQ (cleared.peak, 0.0f);
    EXPECT_FALSE (cleared.nonFinite);
}

// The meters' reading against its plain definition, at lengths that leave the
// vector steps a remainder or none, with the loudest sample anywhere.
TEST (BlockScan, SquaresAndPeakMatchThePlainSumAtEveryLength)
{
    juce::Random random (7);
    for (const int n : { 1, 31, 32, 33, 100, 512 })
        for (const int channels : { 1, 2, 3 })
            for (const int at : { 0, n / 2, n - 1 })
            {
                juce::AudioBuffer<float> block (channels, n);
                fillNoise (block, random, 0.9f);
                block.setSample (channels - 1, at, -0.99f);
                double expected = 0.0;
                for (int ch = 0; ch < channels; ++ch)
                    for (int i = 0; i < n; ++i)
                        expected += (double) block.getSample (ch, i) * (double) block.getSample (ch, i);

                double sum = -1.0;
                float peak = -1.0f;
                blockscan::squaresAndPeak (block, sum, peak);
                const auto where = juce::String (n) + " samples, " + juce::String (channels) + " channels, at " + juce::String (at);
                EXPECT_NEAR (sum, expected, expected * 1.0e-13) << where;
                EXPECT_EQ (peak, 0.99f) << where;
                // The quick sum within the error it promises.
                const auto bound = ((double) channels * n / 32.0 + 32.0 * (channels + 1)) * std::ldexp (1.0, -24);
                EXPECT_NEAR (blockscan::quickSumSquares (block), expected, expected * bound) << where;

                for (const float bad : { inf, nan })
                {
                    auto spoilt = block;
                    spoilt.setSample (0, n - 1 - at, bad);
                    blockscan::squaresAndPeak (spoilt, sum, peak);
                    EXPECT_FALSE (std::isfinite (sum)) << where << " " << bad;
                }
            }
}

// A guard told the peak makes the same decisions and output as one that measures
// it, block for block, through engaging, deepening, non-finite and silent blocks,
// the release after a quiet stretch and a requested one; and it says when it
// changed the block.
TEST (LevelGuard, APeakMeasuredOnTheWayGuardsExactlyAsItsOwnPass)
{
    LevelGuard measuring, told;
    for (auto* g : { &measuring, &told })
        g->prepare (2000.0); // a low rate keeps the 10 s quiet count short

    juce::Random random (5);
    for (int b = 0; b < 140; ++b)
    {
        juce::AudioBuffer<float> block (2, 256);
        float amplitude = b < 10 ? 0.5f : b < 20 ? 4.0f : b < 25 ? 8.0f : 0.3f;
        fillNoise (block, random, amplitude);
        if (b == 30)
            block.setSample (1, 17, nan);
        if (b == 40)
            block.clear();
        if (b == 120)
            for (auto* g : { &measuring, &told })
                g->requestRelease (false, 0);
        const auto inputPeak = b < 25 ? 0.5f : 0.3f;

        auto a = block, c = block;
        const auto scan = blockscan::scanPeak (c);
        const auto changedA = measuring.process (a, inputPeak, 64);
        const auto changedC = scan.nonFinite ? told.process (c, inputPeak, 64) : told.process (c, inputPeak, 64, scan.peak);

        ASSERT_TRUE (sameSamples (a, c)) << "block " << b;
        EXPECT_EQ (changedA, changedC) << b;
        EXPECT_EQ (changedA, ! sameSamples (a, block)) << b;
        const auto sa = measuring.state (0), sc = told.state (0);
        EXPECT_EQ (sa.active, sc.active) << b;
        EXPECT_EQ (sa.trimDb, sc.trimDb) << b;
        EXPECT_EQ (sa.triggeredCount, sc.triggeredCount) << b;
        EXPECT_EQ (sa.nonFiniteBlocks, sc.nonFiniteBlocks) << b;
    }
    EXPECT_EQ (measuring.state (0).triggeredCount, 1u);
    EXPECT_EQ (measuring.state (0).nonFiniteBlocks, 1u);
    EXPECT_FALSE (measuring.state (0).active); // released after the quiet stretch
    EXPECT_FALSE (told.state (0).active);
}

// Two chains of the same slots run the same signal through every stage that can
// be at rest or at work: one cleans and measures each block itself, the other is
// handed the clean input's peak as the processor hands it. Their output must be
// identical, and the output peak a chain reports without a pass must be the peak.
TEST (RackChainAudio, MeasuringOnTheWayChangesNoSampleAndReportsTheTrueOutputPeak)
{
    auto gain = registerScript (scripts::gain (0.5f));
    auto latent = registerScript (scripts::latent (100));
    auto mono = registerScript (scripts::mono());

    struct Step
    {
        const char* what;
        std::function<void (RackChain&)> change;
    };
    const std::vector<Step> steps {
        { "at rest", [] (RackChain&) {} },
        { "meters armed", [] (RackChain& c) { c.slotMeters().setArmed (true); } },
        { "output gain ramping", [] (RackChain& c) { c.setOutputGainDb (-6.0f); } },
        { "panned", [] (RackChain& c) { c.setPan (-0.5f); } },
        { "back at unity, meters off", [] (RackChain& c) { c.setOutputGainDb (0.0f); c.setPan (0.0f); c.slotMeters().setArmed (false); } },
        { "a slot bypassed", [] (RackChain& c) { c.setBypassed (1, true); } },
        { "rack bypass crossfading", [] (RackChain& c) { c.setRackBypassed (true); } },
        { "rack bypass back", [] (RackChain& c) { c.setRackBypassed (false); c.setBypassed (1, false); } },
        { "loud: the guard engages", [] (RackChain& c) { c.setOutputGainDb (24.0f); } },
        { "guard released", [] (RackChain& c) { c.setOutputGainDb (0.0f); c.levelGuard().requestRelease (true, 0); } },
    };

    ChainRig plain, handed;
    for (auto* rig : { &plain, &handed })
    {
        rig->add (gain);
        rig->add (latent);
        rig->add (mono);
        rig->chain->prepare (48000.0, 128, 2);
        rig->chain->slotMeters().setArmed (false);
    }

    juce::Random random (11);
    int known = 0;
    for (const auto& step : steps)
    {
        step.change (*plain.chain);
        step.change (*handed.chain);
        // Whole blocks, split blocks and a block with a NaN in its input.
        for (const int n : { 128, 128, 300, 128, 128 })
        {
            juce::AudioBuffer<float> block (2, n);
            fillNoise (block, random, 0.4f);
            if (n == 300)
                block.setSample (1, 7, nan);
            auto a = block, b = block;
            juce::MidiBuffer midi;

            plain.chain->process (a, midi);
            float peak = 0.0f;
            RackChain::prepareInput (b, 2, peak);
            handed.chain->noteCleanInput (peak);
            handed.chain->process (b, midi);

            ASSERT_TRUE (sameSamples (a, b)) << step.what << ", " << n << " samples";
            for (auto* rig : { &plain, &handed })
                if (const auto reported = rig->chain->lastOutputPeak(); reported >= 0.0f)
                {
                    ++known;
                    EXPECT_EQ (reported, blockscan::peak (rig == &plain ? a : b)) << step.what << ", " << n;
                }
        }
        EXPECT_EQ (plain.chain->levelGuard().state (0).trimDb, handed.chain->levelGuard().state (0).trimDb) << step.what;
    }
    EXPECT_GT (known, 20); // the stages at rest leave the peak known
    EXPECT_EQ (plain.chain->levelGuard().state (0).triggeredCount, 1u);
}

TEST (RackChainAudio, ASlotThatPutsOutNaNLeavesASilentBlockWithAKnownPeakOfZero)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    rig.add (gain);
    rig.chain->prepare (48000.0, 64, 2);
    rig.chain->slotMeters().setArmed (false);

    auto block = steadyBlock (2, 64, 0.5f);
    juce::MidiBuffer midi;
    rig.chain->process (block, midi);
    EXPECT_EQ (rig.chain->lastOutputPeak(), 0.5f);

    gain->putOutNaN (1);
    rig.chain->process (block, midi);
    EXPECT_EQ (rig.chain->lastOutputPeak(), 0.0f);
    EXPECT_EQ (blockscan::peak (block), 0.0f);
    EXPECT_TRUE (rig.slot (0)->invalidAudio.load());
    EXPECT_EQ (rig.chain->levelGuard().state (0).nonFiniteBlocks, 0u); // the slot's test caught it first
}
}
