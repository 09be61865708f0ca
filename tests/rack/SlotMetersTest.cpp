/*
 * Checks how the level going into and out of each plug-in slot is measured, and when those
 * measurements start afresh. Three cases drive a whole chain: scripted plug-ins are added,
 * prepare() sets the sample rate, play() pushes blocks of constant level through, and the per-slot
 * report is read back. The other two hand blocks or readings to the meters directly. Because the
 * test signal has equal peak and RMS, the expected decibels and window lengths follow from
 * amplitude and block count alone.
 */
#include "tests/rack/AudioTestSupport.h"

namespace dorvel::testing
{
namespace
{
    // These must all be void in a slot without measurements. The window length is not among them,
    // since it then reads 0 instead.
    const char* const numberKeys[] = { "rms_in_db",  "rms_out_db",     "rms_change_db", "peak_in_db",
                                       "peak_out_db", "peak_change_db", "crest_in_db",   "crest_out_db" };

    // Gives the names in the order they were added, so a test can pin the order as well as the
    // set. The value must hold an object.
    juce::String keysOf (const juce::var& v)
    {
        juce::StringArray keys;
        for (auto& p : v.getDynamicObject()->getProperties())
            keys.add (p.name.toString());
        return keys.joinIntoString (",");
    }

    // A block whose channels alternate +a and -a, so that its peak is a and its RMS a.
    juce::AudioBuffer<float> square (int samples, float a)
    {
        juce::AudioBuffer<float> b (2, samples);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < samples; ++i)
                b.setSample (ch, i, i % 2 == 0 ? a : -a);
        return b;
    }

    // A fresh block is built for every pass, so each one enters the chain at level a. The metered
    // window grows by blocks * samples.
    void play (RackChain& chain, int blocks, float a, int samples = 256)
    {
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            auto block = square (samples, a);
            chain.process (block, midi);
        }
    }

    // A key that is missing altogether also reads as void, so the presence of the keys needs the
    // separate check with keysOf().
    bool noData (const juce::var& slot)
    {
        if ((double) slot["window_s"] != 0.0)
            return false;
        for (auto* key : numberKeys)
            if (! slot[key].isVoid())
                return false;
        return true;
    }
}

TEST (SlotMeters, ReadMeasuresABlockInOnePass)
{
    auto block = square (64, 0.5f);
    // One louder, negative sample on the second channel: the peak is taken by magnitude over both
    // channels. Of the 2 * 64 = 128 values, 127 have the square 0.25 and one has 0.5625, 32.3125
    // in all.
    block.setSample (1, 3, -0.75f);
    auto r = SlotMeters::read (block);
    EXPECT_EQ (r.samples, 64);
    EXPECT_EQ (r.values, 128);
    EXPECT_EQ (r.peak, 0.75f);
    EXPECT_DOUBLE_EQ (r.sumSquares, 127 * 0.25 + 0.5625);
    EXPECT_TRUE (r.finite);

    // One NaN among 128 values is enough to clear the flag for the whole reading.
    block.setSample (0, 60, std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE (SlotMeters::read (block).finite);

    block.clear();
    r = SlotMeters::read (block);
    EXPECT_EQ (r.sumSquares, 0.0);
    EXPECT_EQ (r.values, 128);
    EXPECT_TRUE (r.finite);
}

TEST (SlotMeters, ReportsWhatEachSlotDidToTheLevel)
{
    auto unity = registerScript (scripts::gain().named ("Unity"));
    auto half = registerScript (scripts::gain (0.5f).named ("Half"));
    auto latent = registerScript (scripts::latent (64, 0.0).withGain (0.5f));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (unity);
    rig.add (half);
    rig.add (latent);
    // With its gain of 0.5 this slot would show about -6 dB if its processing counted, so the zero
    // change expected below depends on the bypass.
    chain.setBypassed (2, true);
    chain.prepare (48000.0, 256, 2);
    play (chain, 10, 0.5f);

    const auto report = chain.slotMeters().toVar (chain);
    ASSERT_EQ (report.size(), 3);
    EXPECT_EQ (keysOf (report[0]), "slot,name,bypassed,latency_samples,window_s,rms_in_db,rms_out_db,rms_change_db,"
                                   "peak_in_db,peak_out_db,peak_change_db,crest_in_db,crest_out_db");

    EXPECT_EQ ((int) report[0]["slot"], 0);
    EXPECT_EQ (report[0]["name"].toString(), "Unity");
    // Ten blocks of 256 samples. The amplitude 0.5 is 20 * log10 (0.5) = -6.0206 dB.
    EXPECT_DOUBLE_EQ ((double) report[0]["window_s"], 2560.0 / 48000.0);
    EXPECT_NEAR ((double) report[0]["rms_in_db"], -6.0206, 1e-4);
    EXPECT_EQ ((double) report[0]["rms_change_db"], 0.0);
    EXPECT_EQ ((double) report[0]["peak_change_db"], 0.0);
    EXPECT_EQ ((double) report[0]["crest_in_db"], (double) report[0]["crest_out_db"]);

    EXPECT_NEAR ((double) report[1]["rms_change_db"], -6.0206, 1e-4);
    EXPECT_NEAR ((double) report[1]["peak_change_db"], -6.0206, 1e-4);

    // Bypassed: no change whatever its dry path did; the latency is the instance's.
    EXPECT_TRUE ((bool) report[2]["bypassed"]);
    EXPECT_EQ ((int) report[2]["latency_samples"], 64);
    EXPECT_EQ ((double) report[2]["rms_change_db"], 0.0);
    EXPECT_EQ ((double) report[2]["peak_change_db"], 0.0);
}

TEST (SlotMeters, RestartAfterResetArmingMovesAndBypassSwitches)
{
    auto unity = registerScript (scripts::gain().named ("Unity"));
    auto half = registerScript (scripts::gain (0.5f).named ("Half"));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (unity);
    rig.add (half);
    chain.prepare (48000.0, 256, 2);
    play (chain, 4, 0.5f);

    chain.slotMeters().reset();
    auto report = chain.slotMeters().toVar (chain);
    EXPECT_TRUE (noData (report[0]));
    EXPECT_TRUE (noData (report[1]));
    play (chain, 1, 0.5f);
    EXPECT_DOUBLE_EQ ((double) chain.slotMeters().toVar (chain)[1]["window_s"], 256.0 / 48000.0);

    // Moving a slot, or switching its bypass, restarts its numbers.
    play (chain, 3, 0.5f);
    chain.moveSlot (1, 0);
    play (chain, 1, 0.5f);
    // Half had counted four blocks in its old place since the reset, yet only the one after the
    // move is in the window.
    report = chain.slotMeters().toVar (chain);
    EXPECT_EQ (report[0]["name"].toString(), "Half");
    EXPECT_DOUBLE_EQ ((double) report[0]["window_s"], 256.0 / 48000.0);
    chain.setBypassed (0, true);
    // Read before another block runs: the switch alone hides the old numbers. The two blocks that
    // follow make 2 * 256 = 512 samples.
    EXPECT_TRUE (noData (chain.slotMeters().toVar (chain)[0]));
    play (chain, 2, 0.5f);
    EXPECT_DOUBLE_EQ ((double) chain.slotMeters().toVar (chain)[0]["window_s"], 512.0 / 48000.0);

    // Disarmed: the slot fields are there, the numbers are not.
    chain.slotMeters().setArmed (false);
    play (chain, 2, 0.5f);
    report = chain.slotMeters().toVar (chain);
    EXPECT_EQ (report[1]["name"].toString(), "Unity");
    EXPECT_EQ ((int) report[1]["latency_samples"], 0);
    EXPECT_TRUE (noData (report[1]));
    chain.slotMeters().setArmed (true);
    play (chain, 1, 0.5f);
    EXPECT_DOUBLE_EQ ((double) chain.slotMeters().toVar (chain)[1]["window_s"], 256.0 / 48000.0);
}

TEST (SlotMeters, SilenceHasNoChangeAndNoCrest)
{
    auto unity = registerScript (scripts::gain());
    ChainRig rig;
    rig.add (unity);
    rig.chain->prepare (48000.0, 256, 2);
    play (*rig.chain, 2, 0.0f);
    const auto slot = rig.chain->slotMeters().toVar (*rig.chain)[0];
    EXPECT_EQ ((double) slot["rms_in_db"], -120.0);
    EXPECT_EQ ((double) slot["peak_in_db"], -120.0);
    // Both levels sit at -120 dB, so the crest is their difference, 0, while a change between two
    // silences is left void.
    EXPECT_TRUE (slot["rms_change_db"].isVoid());
    EXPECT_TRUE (slot["peak_change_db"].isVoid());
    EXPECT_EQ ((double) slot["crest_in_db"], 0.0);
}

TEST (SlotMeters, NonFiniteReadingsNeverReachTheSums)
{
    SlotMeters meters;
    meters.prepare (48000.0);
    auto block = square (64, 0.5f);
    const auto good = SlotMeters::read (block);
    block.setSample (0, 0, std::numeric_limits<float>::infinity());
    const auto bad = SlotMeters::read (block);

    ASSERT_TRUE (meters.beginBlock());
    meters.input (0, 7, false, good);
    meters.output (0, good);
    // The infinite input wipes what the first block counted, and the finite output after it is not
    // counted either, so both sides still cover the same pieces.
    ASSERT_TRUE (meters.beginBlock());
    meters.input (0, 7, false, bad); // restarts and skips this piece's output
    meters.output (0, good);
    auto copy = meters.copyOf (0);
    ASSERT_TRUE (copy.has_value());
    EXPECT_EQ (copy->uid, 7u);
    EXPECT_EQ (copy->samplesIn, 0u);
    EXPECT_EQ (copy->blocksOut, 0u);

    // This time the good input is already summed when the bad output arrives, so its sum has to be
    // taken out again.
    ASSERT_TRUE (meters.beginBlock());
    meters.input (0, 7, false, good);
    meters.output (0, bad); // restarts, keeping the slot
    copy = meters.copyOf (0);
    EXPECT_EQ (copy->uid, 7u);
    EXPECT_EQ (copy->sumSquaresIn, 0.0);

    meters.input (16, 1, false, good); // beyond the sixteen slots: ignored
    EXPECT_FALSE (meters.copyOf (16).has_value());
    meters.reset();
    EXPECT_FALSE (meters.copyOf (0).has_value()); // from before the restart
}
}
