#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/support/MessageThread.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <set>

namespace dorvel
{
namespace
{
namespace fx = dorvel::fixtures;
using dorvel::testing::fixtureBundle;
using dorvel::testing::ScopedEnv;
using dorvel::testing::sameSamples;

// Lists the types in a fixture bundle the way a host's scan does.
juce::OwnedArray<juce::PluginDescription> typesIn (juce::VST3PluginFormat& format, const char* bundle)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, fixtureBundle (bundle).getFullPathName());
    return types;
}

// Scans the bundle and creates its one plug-in through the framework's VST3 format.
std::unique_ptr<juce::AudioPluginInstance> loadFixture (juce::VST3PluginFormat& format, const char* bundle)
{
    const auto types = typesIn (format, bundle);
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded by
    // hand and null tells the caller to stop.
    if (types.size() != 1)
    {
        ADD_FAILURE() << bundle << " holds " << types.size() << " types";
        return nullptr;
    }

    std::unique_ptr<juce::AudioPluginInstance> instance;
    bool answered = false;
    juce::String error;
    // The answer comes through the message loop, so the pumping below is what lets it arrive. The
    // callback writes to locals of this function by reference.
    format.createPluginInstanceAsync (*types[0], 48000.0, 512,
                                      [&] (std::unique_ptr<juce::AudioPluginInstance> created, const juce::String& e) {
                                          instance = std::move (created);
                                          error = e;
                                          answered = true;
                                      });
    dorvel::testing::pumpUntil ([&] { return answered; }, 30000);
    // Only an expectation, so null can still be returned; callers assert on the pointer before
    // they use it.
    EXPECT_TRUE (instance != nullptr) << bundle << ": " << error;
    return instance;
}

// Asks for mono or stereo on the main input and output together and returns whether the plug-in
// took the layout. Call it before prepareToPlay, since a layout is settled before processing is
// prepared.
bool useChannels (juce::AudioPluginInstance& plugin, int channels)
{
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    auto layout = plugin.getBusesLayout();
    layout.getChannelSet (true, 0) = set;
    layout.getChannelSet (false, 0) = set;
    return plugin.setBusesLayout (layout);
}

// Plays the whole buffer through the plug-in in place, `block` samples at a time.
void play (juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& audio, int block)
{
    juce::MidiBuffer midi;
    for (int start = 0; start < audio.getNumSamples(); start += block)
    {
        // The last block may be shorter: 4000 samples in blocks of 256 make 15 full blocks and one
        // of 160.
        const int n = juce::jmin (block, audio.getNumSamples() - start);
        // The view points into the caller's samples and copies nothing, so the output replaces the
        // input. A caller that compares the two keeps its own copy.
        juce::AudioBuffer<float> view (audio.getArrayOfWritePointers(), audio.getNumChannels(), start, n);
        plugin.processBlock (view, midi);
    }
}

// Finds a parameter by its exact name. A missing one is recorded as a failure and answered with
// null, and the pointer found belongs to the plug-in.
juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName (64) == name)
            return p;
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

juce::String textAt (juce::AudioProcessorParameter& p, float normalised)
{
    return p.getText (normalised, 64);
}

// The plug-in itself turns the text into a normalised value, so "-6 dB" goes through the same
// conversion that the unit tests below examine. The audio side sees the value with the next block.
void setParameter (juce::AudioPluginInstance& plugin, const juce::String& name, const juce::String& text)
{
    if (auto* p = parameterNamed (plugin, name))
        p->setValueNotifyingHost (p->getValueForText (text));
}

// Every channel carries the same tone, starting at zero with a peak of 0.5.
juce::AudioBuffer<float> sine (int channels, int samples, double hz, double rate = 48000.0)
{
    juce::AudioBuffer<float> audio (channels, samples);
    for (int i = 0; i < samples; ++i)
        for (int ch = 0; ch < channels; ++ch)
            audio.setSample (ch, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / rate));
    return audio;
}

// Measures the first channel from `from` to the end, so that a filter's settling at the start can
// be left out.
float rmsOf (const juce::AudioBuffer<float>& audio, int from)
{
    return audio.getRMSLevel (0, from, audio.getNumSamples() - from);
}
}

TEST (FixturePlugins, EveryBundleScansWithItsOwnNameAndIdentity)
{
    struct Case
    {
        const char* bundle;
        const char* name;
    };
    const Case cases[] = { { fx::gainBundle, fx::gainName },
                           { fx::latencyBundle, fx::latencyName },
                           { fx::crashBundle, fx::crashName },
                           { fx::scanCrashBundle, fx::scanCrashName },
                           { fx::scanHangBundle, fx::scanHangName } };

    // Disarmed, so that the scan fixtures can be examined in this process.
    const ScopedEnv disarm (fx::disarmVariable, "1");
    juce::VST3PluginFormat format;
    // A repeated id would not be inserted again, so the set ends up smaller than the table if two
    // bundles share one.
    std::set<int> ids;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        // A VST3 bundle is a folder, so a missing one shows here and not as an empty scan.
        ASSERT_TRUE (fixtureBundle (c.bundle).isDirectory());
        const auto types = typesIn (format, c.bundle);
        ASSERT_EQ (types.size(), 1);
        EXPECT_EQ (types[0]->name, c.name);
        EXPECT_EQ (types[0]->manufacturerName, fx::manufacturerName);
        EXPECT_EQ (types[0]->pluginFormatName, "VST3");
        EXPECT_EQ (types[0]->numInputChannels, 2);
        EXPECT_EQ (types[0]->numOutputChannels, 2);
        // Compared as files rather than as strings, so the spelling of the path does not decide
        // the result.
        EXPECT_EQ (juce::File (types[0]->fileOrIdentifier), fixtureBundle (c.bundle));
        ids.insert (types[0]->uniqueId);
    }
    EXPECT_EQ (ids.size(), std::size (cases));
}

TEST (FixturePlugins, CrashFixtureScansCleanlyWhileArmed)
{
    // Its default crash comes at preparation, which no scan reaches.
    const ScopedEnv armed (fx::disarmVariable, std::nullopt);
    // No moment is chosen either, which leaves the fixture at its default.
    const ScopedEnv moment (fx::crashAtVariable, std::nullopt);
    juce::VST3PluginFormat format;
    EXPECT_EQ (typesIn (format, fx::crashBundle).size(), 1);
}

TEST (FixturePlugins, GainParametersReadInTheirOwnUnits)
{
    juce::VST3PluginFormat format;
    auto plugin = loadFixture (format, fx::gainBundle);
    ASSERT_NE (plugin, nullptr);

    struct Case
    {
        const char* name;
        const char* label;
        const char* atZero;
        const char* atOne;
        int steps; // 0: continuous
    };
    // The two ends of the range show both the limits and the unit a value is written in there:
    // Cutoff reads in Hz at the bottom and in kHz at the top.
    const Case cases[] = {
        { "Gain", "dB", "-60.0 dB", "12.0 dB", 0 },  { "Cutoff", "", "20.0 Hz", "20.0 kHz", 0 },
        { "Mix", "", "0%", "100%", 0 },              { "Filter", "", "Off", "On", 2 },
        { "Band", "", "Low", "High", 3 },            { "Decay", "", "10.0 ms", "2.00 s", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto* p = parameterNamed (*plugin, c.name);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getLabel(), c.label);
        EXPECT_EQ (textAt (*p, 0.0f), c.atZero);
        EXPECT_EQ (textAt (*p, 1.0f), c.atOne);
        // For a continuous parameter the step count is not compared.
        if (c.steps > 0)
        {
            EXPECT_EQ (p->getNumSteps(), c.steps);
        }
    }

    // The plug-in's own text conversion, in both units of a parameter.
    auto* cutoff = parameterNamed (*plugin, "Cutoff");
    auto* band = parameterNamed (*plugin, "Band");
    auto* decay = parameterNamed (*plugin, "Decay");
    auto* gain = parameterNamed (*plugin, "Gain");
    ASSERT_TRUE (cutoff != nullptr && band != nullptr && decay != nullptr && gain != nullptr);
    // Text goes to a normalised value and back, so this tests both directions at once. 2.4 kHz and
    // 2400 Hz must come back as the same text, and a bare 50 is read as Hz.
    EXPECT_EQ (textAt (*cutoff, cutoff->getValueForText ("2.4 kHz")), "2.40 kHz");
    EXPECT_EQ (textAt (*cutoff, cutoff->getValueForText ("2400 Hz")), "2.40 kHz");
    EXPECT_EQ (textAt (*cutoff, cutoff->getValueForText ("50")), "50.0 Hz");
    // Band has three steps, so the middle of the range is the one between Low and High.
    EXPECT_EQ (textAt (*band, 0.5f), "Mid");
    // The normalised values are compared here, so a difference that rounding in the text would
    // hide still shows.
    EXPECT_NEAR (decay->getValueForText ("500 ms"), decay->getValueForText ("0.5 s"), 1.0e-6);
    EXPECT_EQ (textAt (*decay, decay->getValueForText ("500 ms")), "500 ms");
    EXPECT_EQ (textAt (*gain, gain->getValueForText ("-6 dB")), "-6.0 dB");
}

TEST (FixturePlugins, GainPassesAudioThroughUntouchedByDefault)
{
    // A fresh instance is made for each width, so the mono run does not depend on what the stereo
    // run left behind.
    for (int channels : { 2, 1 })
    {
        SCOPED_TRACE (channels);
        juce::VST3PluginFormat format;
        auto plugin = loadFixture (format, fx::gainBundle);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (useChannels (*plugin, channels));
        plugin->prepareToPlay (48000.0, 256);
        EXPECT_EQ (plugin->getTotalNumInputChannels(), channels);

        const auto input = dorvel::testing::noise (channels, 4000);
        // Processing is in place, so the input is copied first and kept for the comparison.
        auto audio = input;
        play (*plugin, audio, 256);
        EXPECT_TRUE (sameSamples (audio, input));
        plugin->releaseResources();
    }
}

TEST (FixturePlugins, GainAppliesItsGainAndFilter)
{
    juce::VST3PluginFormat format;
    auto plugin = loadFixture (format, fx::gainBundle);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000.0, 512);

    // Parameters reach the plug-in with the next block; one warm-up block delivers them.
    auto settle = [&] {
        // The warm-up block is silent, so it leaves no sound in the filter that the next
        // measurement would pick up.
        juce::AudioBuffer<float> warmUp (2, 512);
        warmUp.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (warmUp, midi);
    };

    setParameter (*plugin, "Gain", "-6 dB");
    settle();
    const auto input = dorvel::testing::noise (2, 2000);
    auto audio = input;
    play (*plugin, audio, 512);
    // -6 dB is a factor of about 0.501.
    const float g = juce::Decibels::decibelsToGain (-6.0f);
    for (int i = 0; i < input.getNumSamples(); ++i)
        ASSERT_NEAR (audio.getSample (1, i), g * input.getSample (1, i), 1.0e-6f) << i;

    // Low band at 200 Hz: a 8 kHz tone loses far more than a 50 Hz tone.
    setParameter (*plugin, "Gain", "0 dB");
    setParameter (*plugin, "Filter", "On");
    setParameter (*plugin, "Cutoff", "200 Hz");
    settle();
    // 9600 samples are 0.2 s. The levels are taken over the second half, 0.1 s, which holds five
    // whole periods of the 50 Hz tone and leaves out the filter's start.
    auto high = sine (2, 9600, 8000.0);
    auto low = sine (2, 9600, 50.0);
    // Taken before playing, since the tones are overwritten by their output.
    const float highIn = rmsOf (high, 4800), lowIn = rmsOf (low, 4800);
    play (*plugin, high, 512);
    play (*plugin, low, 512);
    // Under a tenth of the level is a loss of more than 20 dB, while 0.8 for the low tone allows
    // about 2 dB.
    EXPECT_LT (rmsOf (high, 4800), highIn * 0.1f);
    EXPECT_GT (rmsOf (low, 4800), lowIn * 0.8f);

    // High band turns it round.
    setParameter (*plugin, "Band", "High");
    settle();
    // The tones are made anew, as the buffers now hold filtered sound; highIn and lowIn still
    // apply because the new tones are identical.
    high = sine (2, 9600, 8000.0);
    low = sine (2, 9600, 50.0);
    play (*plugin, high, 512);
    play (*plugin, low, 512);
    EXPECT_GT (rmsOf (high, 4800), highIn * 0.8f);
    // This limit is looser than the one for the low band: 50 Hz lies two octaves below the cutoff,
    // while 8 kHz lies more than five above it.
    EXPECT_LT (rmsOf (low, 4800), lowIn * 0.35f);

    // With no mix the filter is gone again.
    setParameter (*plugin, "Mix", "0%");
    settle();
    low = sine (2, 2048, 50.0);
    // The filter is still switched on here, so only the mix can account for the output matching
    // this copy.
    const auto dry = low;
    play (*plugin, low, 512);
    for (int i = 0; i < dry.getNumSamples(); ++i)
        ASSERT_NEAR (low.getSample (0, i), dry.getSample (0, i), 1.0e-6f) << i;
}

TEST (FixturePlugins, GainStateRestoresIntoAFreshInstance)
{
    juce::VST3PluginFormat format;
    // The state outlives the block below, where the first plug-in is destroyed. What the second
    // one shows can then only come from these bytes.
    juce::MemoryBlock state;
    {
        auto plugin = loadFixture (format, fx::gainBundle);
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (48000.0, 512);
        for (auto [name, value] : { std::pair { "Gain", "-12 dB" }, { "Cutoff", "2.4 kHz" }, { "Mix", "25%" },
                                    { "Filter", "On" }, { "Band", "Mid" }, { "Decay", "500 ms" } })
            setParameter (*plugin, name, value);
        // One silent block carries the new settings to the processing side before the state is
        // read.
        juce::AudioBuffer<float> block (2, 512);
        block.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (block, midi);
        plugin->getStateInformation (state);
        plugin->releaseResources();
    }
    ASSERT_GT (state.getSize(), 0u);

    auto restored = loadFixture (format, fx::gainBundle);
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (state.getData(), (int) state.getSize());

    // The texts are the plug-in's own spelling, so "-12 dB" set above is expected back as "-12.0
    // dB".
    const std::pair<const char*, const char*> expected[] = { { "Gain", "-12.0 dB" }, { "Cutoff", "2.40 kHz" },
                                                             { "Mix", "25%" },       { "Filter", "On" },
                                                             { "Band", "Mid" },      { "Decay", "500 ms" } };
    for (const auto& [name, text] : expected)
    {
        auto* p = parameterNamed (*restored, name);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getCurrentValueAsText(), text) << name;
    }
    // The tail follows the restored Decay: 500 ms is 0.5 s.
    EXPECT_NEAR (restored->getTailLengthSeconds(), 0.5, 1.0e-3);

    // A state that is not the plug-in's changes nothing and harms nothing.
    const char junk[] = "not a state";
    // The length includes the closing zero, 12 bytes in all. Gain must still read what the good
    // state gave it.
    restored->setStateInformation (junk, (int) sizeof (junk));
    EXPECT_EQ (parameterNamed (*restored, "Gain")->getCurrentValueAsText(), "-12.0 dB");
}

TEST (FixturePlugins, LatencyFixtureDelaysByExactlyItsReportedLatency)
{
    juce::VST3PluginFormat format;
    auto plugin = loadFixture (format, fx::latencyBundle);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000.0, 100);
    ASSERT_EQ (plugin->getLatencySamples(), fx::defaultLatencySamples);

    // Sends a single impulse through and returns the whole output. The channels get different
    // values, 1 and -0.5, so a swap or a mix of the two would be noticed.
    auto impulseThrough = [&] (int at, int length) {
        juce::AudioBuffer<float> audio (2, length);
        audio.clear();
        audio.setSample (0, at, 1.0f);
        audio.setSample (1, at, -0.5f);
        play (*plugin, audio, 100); // blocks that do not divide the latency
        return audio;
    };

    // Compared exactly, since a pure delay does no arithmetic on the samples: one sample holds the
    // impulse and the rest are zero. A failed ASSERT leaves only this lambda, not the test.
    auto check = [] (const juce::AudioBuffer<float>& out, int expectedAt) {
        for (int i = 0; i < out.getNumSamples(); ++i)
        {
            ASSERT_EQ (out.getSample (0, i), i == expectedAt ? 1.0f : 0.0f) << i;
            ASSERT_EQ (out.getSample (1, i), i == expectedAt ? -0.5f : 0.0f) << i;
        }
    };

    check (impulseThrough (10, 1000), 10 + fx::defaultLatencySamples);

    // A new latency is reported to the host and applied to the audio.
    auto* latency = parameterNamed (*plugin, "Latency");
    ASSERT_NE (latency, nullptr);
    EXPECT_EQ (latency->getLabel(), "samples");
    // Hosts set parameters as 0 to 1, so 128 samples are given as a share of the maximum.
    latency->setValueNotifyingHost (128.0f / (float) fx::maxLatencySamples);
    impulseThrough (0, 2000); // delivers the change and flushes the line
    // The report reaches the host side through messages, so it is waited for and not read straight
    // away.
    EXPECT_TRUE (dorvel::testing::pumpUntil ([&] { return plugin->getLatencySamples() == 128; }, 10000))
        << plugin->getLatencySamples();
    // The impulse goes in at 333, in the fourth block, and must come out at 461, in the fifth.
    check (impulseThrough (333, 1000), 333 + 128);
}

TEST (FixturePlugins, MisbehavingFixturesRunWhenDisarmed)
{
    // Set before the first bundle is loaded, because two of these fixtures act up as early as the
    // scan.
    const ScopedEnv disarm (fx::disarmVariable, "1");
    for (const char* bundle : { fx::crashBundle, fx::scanCrashBundle, fx::scanHangBundle })
    {
        SCOPED_TRACE (bundle);
        juce::VST3PluginFormat format;
        auto plugin = loadFixture (format, bundle);
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (48000.0, 128);
        const auto input = dorvel::testing::noise (2, 300);
        auto audio = input;
        // 300 samples make blocks of 128, 128 and 44, so a short last block is covered too.
        play (*plugin, audio, 128);
        EXPECT_TRUE (sameSamples (audio, input));
        plugin->releaseResources();
    }
}

TEST (FixturePlugins, CrashFixtureThrowsAcrossThePluginBoundaryWhenToldTo)
{
    const ScopedEnv disarm (fx::disarmVariable, std::nullopt);
    // An exception can be caught in this process, which the signals of the other modes cannot, so
    // this mode needs no child process.
    const ScopedEnv how (fx::crashHowVariable, "throw");

    {
        // The variable lasts for this block only, so the next one can choose another moment.
        // Loading and preparing must succeed here, and the throw comes with the first audio block.
        const ScopedEnv at (fx::crashAtVariable, "process");
        juce::VST3PluginFormat format;
        auto plugin = loadFixture (format, fx::crashBundle);
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (48000.0, 64);
        juce::AudioBuffer<float> block (2, 64);
        block.clear();
        juce::MidiBuffer midi;
        EXPECT_THROW (plugin->processBlock (block, midi), std::runtime_error);
        plugin->releaseResources();
    }
    {
        const ScopedEnv at (fx::crashAtVariable, "construct");
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        // The scan already constructs the plug-in, so the exception comes out of the search for
        // types and no instance is ever asked for.
        EXPECT_THROW (format.findAllTypesForFile (types, fixtureBundle (fx::crashBundle).getFullPathName()),
                      std::runtime_error);
    }
}

// The crashes themselves are seen from outside: the stand-in host loads the
// fixture in a child process, which dies.
TEST (FixtureCrashes, CrashFixtureTakesItsHostDownAtTheChosenMoment)
{
    const dorvel::testing::ScratchFolder folder;
    // Written by the first run and read by the restore case, so the folder is kept until the end
    // of the test.
    const auto state = folder / "crash.state";
    const auto bundle = fixtureBundle (fx::crashBundle).getFullPathName();

    // A state of the crash fixture, saved while it behaves.
    const auto saved = dorvel::testing::runChild (DORVEL_HOST_BINARY,
                                                  { bundle, "--seconds", "0.1", "--save-state",
                                                    state.getFullPathName() },
                                                  { { fx::crashAtVariable, "never" }, { fx::disarmVariable, "" } });
    // Without a saved state the restore case would have nothing to load, so the test stops here if
    // the run fails.
    ASSERT_TRUE (saved.exitedWith (0)) << saved.err;

    struct Case
    {
        const char* at;
        const char* how;
        int signal;
        const char* says;
    };
    // The first row names no moment and expects the death at preparation, the fixture's default.
    // The last row changes the manner instead, so the signal is SIGABRT and not SIGSEGV.
    const Case cases[] = { { "", "", SIGSEGV, "while it was prepared" },
                           { "construct", "", SIGSEGV, "while it was constructed" },
                           { "process", "", SIGSEGV, "while it processed audio" },
                           { "restore", "", SIGSEGV, "while its state was restored" },
                           { "prepare", "abort", SIGABRT, "while it was prepared" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.at) + "/" + c.how);
        juce::StringArray args { bundle, "--seconds", "0.1" };
        // Only this case passes a state; the fixture cannot crash while restoring unless the host
        // restores something.
        if (juce::String (c.at) == "restore")
            args.addArray ({ "--load-state", state.getFullPathName() });
        std::map<std::string, std::string> env { { fx::crashHowVariable, c.how }, { fx::disarmVariable, "" } };
        // The moment is left out of the child's variables when the row names none.
        if (*c.at != 0)
            env[fx::crashAtVariable] = c.at;

        const auto result = dorvel::testing::runChild (DORVEL_HOST_BINARY, args, env);
        // Checked first, as the signal and the output mean nothing for a child that never ran.
        ASSERT_TRUE (result.started);
        EXPECT_FALSE (result.timedOut);
        EXPECT_EQ (result.signal, c.signal) << result.out << result.err;
        // The signal alone does not tell when the child died, so the host's own message is matched
        // as well.
        EXPECT_TRUE (result.err.contains (c.says)) << result.err;
    }
}

TEST (FixtureCrashes, ScanCrashFixtureDiesWhileItIsExamined)
{
    // The bundle path is the only argument: the host has to examine the bundle before it can play
    // it, and the crash comes there.
    const auto result = dorvel::testing::runChild (DORVEL_HOST_BINARY,
                                                   { fixtureBundle (fx::scanCrashBundle).getFullPathName() },
                                                   { { fx::crashHowVariable, "" }, { fx::disarmVariable, "" } });
    EXPECT_EQ (result.signal, SIGSEGV) << result.out << result.err;
    EXPECT_TRUE (result.err.contains ("while it was examined")) << result.err;
    EXPECT_FALSE (result.out.contains ("plugin:")); // it never got as far as an instance
}

TEST (FixtureCrashes, ScanHangFixtureHangsWhileItIsExamined)
{
    // It sleeps for ten minutes; several seconds show that it does not come back.
    const auto result = dorvel::testing::runChild (DORVEL_HOST_BINARY,
                                                   { fixtureBundle (fx::scanHangBundle).getFullPathName() },
                                                   { { fx::disarmVariable, "" }, { fx::hangSecondsVariable, "" } }, 8000);
    // The child gets 8000 ms, and running out of them is the expected result here.
    EXPECT_TRUE (result.timedOut) << result.out << result.err;
    // The fixture's own message shows that the wait was its doing and not a slow start of the
    // host.
    EXPECT_TRUE (result.err.contains ("hangs on purpose")) << result.err;
}
}
