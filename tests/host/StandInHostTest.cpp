/*
 * Runs the host binary as a child process and judges it from outside: by its exit status, by
 * phrases in its output and error text, and by the files it leaves behind. A test prepares its
 * inputs in a scratch folder, starts the host, checks the status first, and then compares the
 * written files with the input or with values worked out from the arguments. Runs that need
 * particular fixture variables call runChild directly; the others go through runHost. Where two
 * runs depend on each other, a saved state file is the link, so the saving run has to succeed
 * before the loading one starts.
 */
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

// The real sonivane_host binary, run as a child process on real bundles.
namespace dorvel
{
namespace
{
namespace fx = dorvel::fixtures;
using dorvel::testing::ChildResult;
using dorvel::testing::fixtureBundle;
using dorvel::testing::ScratchFolder;
using dorvel::testing::readWav;
using dorvel::testing::runChild;
using dorvel::testing::sameSamples;

// Takes arguments only and fixes the child's extra environment to the disarm variable. A test that
// needs other variables has to call runChild itself and pass the full set it wants.
ChildResult runHost (const juce::StringArray& arguments)
{
    return runChild (DORVEL_HOST_BINARY, arguments, { { fx::disarmVariable, "" } });
}
}

// The host's own verdict and the test's comparison of the two files are separate checks: the first
// could be right while the file is written wrongly, and the other way round.
TEST (StandInHost, PlaysAFileThroughSonivaneUnchanged)
{
    struct Case
    {
        int channels;
        int block;
        double rate;
        const char* pace; // "" = as fast as possible
    };
    const Case cases[] = { { 2, 512, 48000.0, "" },
                           { 1, 100, 44100.0, "" },
                           { 2, 64, 96000.0, "--offline" },
                           { 2, 256, 48000.0, "--realtime" } };

    const ScratchFolder folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, block " + juce::String (c.block) + " " + c.pace);
        const auto in = folder / "in.wav";
        const auto out = folder / "out.wav";
        // The folder is shared by all cases, so without this a run that wrote nothing would be
        // compared with the file of the case before.
        out.deleteFile();
        // The 17 extra frames leave a last block that is not full in each case. A quarter second
        // at 48000 Hz gives 12017 frames, which is 23 blocks of 512 and 241 left over; at 96000 Hz
        // it is 24017, or 375 blocks of 64 and 17 left over.
        const auto input = dorvel::testing::noise (c.channels, (int) (c.rate * 0.25) + 17);
        ASSERT_TRUE (dorvel::testing::writeFloatWav (in, input, c.rate));

        juce::StringArray args { "--plugin", DORVEL_SONIVANE_BUNDLE, "--in", in.getFullPathName(), "--out",
                                 out.getFullPathName(), "--block", juce::String (c.block) };
        // Added only when the case names a pace, so that the host is not handed an argument
        // without characters.
        if (*c.pace != 0)
            args.add (c.pace);
        const auto result = runHost (args);
        ASSERT_TRUE (result.exitedWith (0)) << result.out << result.err;
        EXPECT_TRUE (result.out.contains ("plugin: Sonivane")) << result.out;
        EXPECT_TRUE (result.out.contains ("output equals input: yes")) << result.out;

        // Starting from 0 means that a read which leaves the rate untouched cannot pass the
        // comparison below.
        double rate = 0.0;
        const auto output = readWav (out, &rate);
        EXPECT_EQ (rate, c.rate);
        EXPECT_TRUE (sameSamples (output, input));
    }
}

// No bundle is named, so the bundle line of the report shows which one the host picks by itself.
// The tempo, time signature and start only have to be accepted here; HandsItsTransportToThePlugin
// checks what they do.
TEST (StandInHost, PlaysAGeneratedSignalThroughTheDefaultBundle)
{
    const ScratchFolder folder;
    const auto out = folder / "sine.wav";
    const auto result = runHost ({ "--signal", "sine", "--freq", "440", "--level", "-6", "--seconds", "0.5",
                                   "--rate", "44100", "--tempo", "90", "--time-sig", "3/4", "--start", "12.5",
                                   "--out", out.getFullPathName() });
    ASSERT_TRUE (result.exitedWith (0)) << result.out << result.err;
    EXPECT_TRUE (result.out.contains ("bundle: " + juce::File (DORVEL_SONIVANE_BUNDLE).getFullPathName()))
        << result.out;
    EXPECT_TRUE (result.out.contains ("latency: 0 samples")) << result.out;
    EXPECT_TRUE (result.out.contains ("output equals input: yes")) << result.out;

    const auto output = readWav (out);
    ASSERT_EQ (output.getNumChannels(), 2);
    // Half a second at 44100 Hz is 22050 frames.
    ASSERT_EQ (output.getNumSamples(), 22050);
    // A level of -6 dB is a gain of about 0.501. One period of 440 Hz spans about 100 samples, so
    // the largest sample may miss the true peak by up to about 0.00025, which the tolerance
    // covers.
    EXPECT_NEAR (output.getMagnitude (0, output.getNumSamples()), juce::Decibels::decibelsToGain (-6.0f), 1.0e-3f);
}

// The second run loads what the first one saved and then saves again. Only the existence of the
// second file is checked; whether values survive the trip is the subject of the next test.
TEST (StandInHost, SavesAndRestoresSonivaneState)
{
    const ScratchFolder folder;
    const auto first = folder / "first.state";
    const auto second = folder / "second.state";

    const auto saved = runHost ({ "--plugin", DORVEL_SONIVANE_BUNDLE, "--seconds", "0.2", "--save-state",
                                  first.getFullPathName() });
    ASSERT_TRUE (saved.exitedWith (0)) << saved.out << saved.err;
    ASSERT_TRUE (first.existsAsFile());
    EXPECT_TRUE (saved.out.contains ("state saved: " + first.getFullPathName())) << saved.out;

    const auto restored = runHost ({ "--plugin", DORVEL_SONIVANE_BUNDLE, "--seconds", "0.2", "--load-state",
                                     first.getFullPathName(), "--save-state", second.getFullPathName() });
    ASSERT_TRUE (restored.exitedWith (0)) << restored.out << restored.err;
    EXPECT_TRUE (restored.out.contains ("state loaded: " + first.getFullPathName())) << restored.out;
    EXPECT_TRUE (restored.out.contains ("output equals input: yes")) << restored.out;
    EXPECT_TRUE (second.existsAsFile());
}

// Two separate processes: the second gets no --set, so the state file is the only thing that links
// its values to those chosen in the first.
TEST (StandInHost, RestoredStateCarriesParameterValues)
{
    const ScratchFolder folder;
    const auto state = folder / "gain.state";
    const auto in = folder / "in.wav";
    const auto out = folder / "out.wav";
    const auto bundle = fixtureBundle (fx::gainBundle).getFullPathName();

    const auto saved = runHost ({ bundle, "--set", "Gain=-6 dB", "--set", "decay=0.5 s", "--save-state",
                                  state.getFullPathName() });
    ASSERT_TRUE (saved.exitedWith (0)) << saved.out << saved.err;
    EXPECT_TRUE (saved.out.contains ("set: Gain = -6.0 dB")) << saved.out;
    // The value goes in as 0.5 s and comes back as 500 ms, so a plain echo of the argument would
    // fail here.
    EXPECT_TRUE (saved.out.contains ("set: decay = 500 ms")) << saved.out;

    const auto input = dorvel::testing::noise (2, 3000);
    ASSERT_TRUE (dorvel::testing::writeFloatWav (in, input, 48000.0));
    const auto restored = runHost ({ bundle, "--load-state", state.getFullPathName(), "--in", in.getFullPathName(),
                                     "--out", out.getFullPathName(), "--list-params" });
    ASSERT_TRUE (restored.exitedWith (0)) << restored.out << restored.err;
    EXPECT_TRUE (restored.out.contains ("#0 Gain = -6.0 dB [dB]")) << restored.out;
    // The decay of 0.5 s from the first run is expected back as the tail length of the second.
    EXPECT_TRUE (restored.out.contains ("tail: 0.500 s")) << restored.out;
    EXPECT_TRUE (restored.out.contains ("output equals input: no")) << restored.out;

    const auto output = readWav (out);
    // The output stays as long as the input, 3000 frames, although the reported tail would be
    // 24000 frames at 48000 Hz. Equal lengths also keep the loop below inside both buffers.
    ASSERT_EQ (output.getNumSamples(), input.getNumSamples());
    const float g = juce::Decibels::decibelsToGain (-6.0f);
    for (int i = 0; i < input.getNumSamples(); ++i)
        ASSERT_NEAR (output.getSample (0, i), g * input.getSample (0, i), 1.0e-6f) << i;
}

// An impulse at 0 dB is a single 1.0 at frame 0, so the delay can be read off as the index where
// it comes out. The run does not pass --compensate, and the delay stays visible in the file.
TEST (StandInHost, ReportsLatencyAndDelaysByIt)
{
    const ScratchFolder folder;
    const auto out = folder / "out.wav";
    const auto result = runHost ({ fixtureBundle (fx::latencyBundle).getFullPathName(), "--signal", "impulse",
                                   "--level", "0", "--seconds", "0.01", "--block", "33", "--out",
                                   out.getFullPathName() });
    ASSERT_TRUE (result.exitedWith (0)) << result.out << result.err;
    EXPECT_TRUE (result.out.contains ("latency: " + juce::String (fx::defaultLatencySamples) + " samples"))
        << result.out;

    const auto output = readWav (out);
    // With no --rate given, 0.01 s has to come out as 480 frames, which means a default of 48000
    // Hz. In blocks of 33 that is 14 full ones and one of 18.
    ASSERT_EQ (output.getNumSamples(), 480);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < output.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (ch, i), i == fx::defaultLatencySamples ? 1.0f : 0.0f) << ch << " " << i;
}

TEST (StandInHost, HandsItsTransportToThePlugin)
{
    const ScratchFolder folder;
    struct Case
    {
        const char* extra;
        bool playing;
        bool offline;
    };
    const Case cases[] = { { "--offline", true, true }, { "--stopped", false, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.extra);
        // Gives each case a file name not yet in use, so the second case cannot read the lines of
        // the first.
        const auto seenFile = folder.file().getNonexistentChildFile ("seen", ".txt");
        const auto result = runChild (DORVEL_HOST_BINARY,
                                      { fixtureBundle (fx::gainBundle).getFullPathName(), "--rate", "48000", "--block",
                                        "4800", "--seconds", "0.5", "--tempo", "90", "--time-sig", "3/4", "--start",
                                        "2", c.extra },
                                      { { fx::transportFileVariable, seenFile.getFullPathName().toStdString() } });
        ASSERT_TRUE (result.exitedWith (0)) << result.out << result.err;

        juce::StringArray lines;
        lines.addLines (seenFile.loadFileAsString().trim());
        // One line per block: 0.5 s at 48000 Hz is 24000 frames, or 5 blocks of 4800.
        ASSERT_EQ (lines.size(), 5) << seenFile.loadFileAsString();

        for (int k = 0; k < lines.size(); ++k)
        {
            SCOPED_TRACE (lines[k]);
            const auto fields = juce::StringArray::fromTokens (lines[k], " ", "");
            // The fields in order are sample position, seconds, quarter notes, start of the bar in
            // quarter notes, tempo, time signature, playing, block size and offline.
            ASSERT_EQ (fields.size(), 9);
            // A start of 2 s is sample 96000. While playing, each block moves on by 4800; when
            // stopped, the position stays put. Block 3 of the playing case is at sample 110400,
            // 2.3 s and 3.45 quarter notes.
            const juce::int64 sample = 96000 + (c.playing ? 4800 * k : 0);
            const double seconds = (double) sample / 48000.0;
            // 90 beats a minute are 1.5 quarter notes a second.
            const double ppq = seconds * 1.5;
            EXPECT_EQ (fields[0].getLargeIntValue(), sample);
            EXPECT_NEAR (fields[1].getDoubleValue(), seconds, 1.0e-9);
            EXPECT_NEAR (fields[2].getDoubleValue(), ppq, 1.0e-6);
            // A 3/4 bar holds 3 quarter notes, so the bar start is the position rounded down to a
            // multiple of 3. The playing case covers 3.0 to 3.6, so all its blocks expect 3.
            EXPECT_NEAR (fields[3].getDoubleValue(), std::floor (ppq / 3.0) * 3.0, 1.0e-6);
            EXPECT_EQ (fields[4].getDoubleValue(), 90.0);
            EXPECT_EQ (fields[5], "3/4");
            EXPECT_EQ (fields[6], c.playing ? "1" : "0");
            EXPECT_EQ (fields[7], "4800");
            EXPECT_EQ (fields[8], c.offline ? "1" : "0");
        }
    }
}

// Status 1 stands for something that cannot be found, read or used, status 2 for a wrong command
// line, which must also print the usage text. Neither may leave an output file.
TEST (StandInHost, FailsWithAClearMessageAndStatus)
{
    const ScratchFolder folder;
    const auto emptyBundle = folder / "Empty.vst3";
    // An existing folder with a bundle's extension is expected to get further than the plain
    // scratch folder: it fails for having no plug-in types, not for being no bundle.
    emptyBundle.createDirectory();
    const auto badWav = folder / "bad.wav";
    badWav.replaceWithText ("RIFF, but not really");
    // Never written, so it covers a missing input, while bad.wav covers one that exists but cannot
    // be read.
    const auto notAWav = folder / "noise.wav";
    const auto out = folder / "never.wav";
    // Nesting the framework's JSON parser would recurse through until the stack ends.
    const auto deepProject = folder / "deep.json";
    deepProject.replaceWithText (juce::String::repeatedString ("[", 200000) + juce::String::repeatedString ("]", 200000));
    // A state whose XML nests deeper than the framework's XML reader survives, and one
    // that is no VST3 state at all (the framework would drop it without a word).
    juce::String deepXml ("<VST3PluginState>");
    // The tags are never closed, and 30000 levels are far beyond the 256 that the expected message
    // names.
    for (int i = 0; i < 30000; ++i)
        deepXml << "<a>";
    {
        juce::MemoryOutputStream state;
        state.writeInt (0x21324356);
        // The size counts the closing zero byte written below: 17 characters for the root tag plus
        // 90000 for the nested ones, plus 1, is 90018.
        state.writeInt (deepXml.getNumBytesAsUTF8() + 1);
        state << deepXml;
        state.writeByte (0);
        (folder / "deep.state").replaceWithData (state.getData(), state.getDataSize());
    }
    (folder / "text.state").replaceWithText ("just some text");

    struct Case
    {
        juce::StringArray args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        { { (folder / "Missing.vst3").getFullPathName() }, 1, "plug-in bundle not found" },
        { { folder.file().getFullPathName() }, 1, "not a VST3 bundle" },
        { { emptyBundle.getFullPathName() }, 1, "no plug-in types found" },
        { { "--in", badWav.getFullPathName() }, 1, "cannot read" },
        { { "--in", notAWav.getFullPathName() }, 1, "input file not found" },
        { { "--load-state", (folder / "none.state").getFullPathName() }, 1, "state file not found" },
        { { "--project", deepProject.getFullPathName() }, 1, "is not a JSON object" },
        { { fixtureBundle (fx::gainBundle).getFullPathName(), "--load-state", (folder / "deep.state").getFullPathName() },
          1, "the framework refused the state: its XML is not plain or is nested more than 256 deep" },
        { { fixtureBundle (fx::gainBundle).getFullPathName(), "--load-state", (folder / "text.state").getFullPathName() },
          1, "the framework refused the state: it is not a VST3 state" },
        { { fixtureBundle (fx::gainBundle).getFullPathName(), "--set", "Volume=3" }, 1, "no parameter named" },
        { { fixtureBundle (fx::gainBundle).getFullPathName(), "--type", "Other" }, 1, "no plug-in named" },
        { { "--bogus" }, 2, "unknown option --bogus" },
        { { "--rate", "fast" }, 2, "--rate needs" },
        { { "--in", "a.wav", "--signal", "noise" }, 2, "exclude each other" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" "));
        auto args = c.args;
        args.addArray ({ "--seconds", "0.05" });
        // Takes off the --seconds pair that was just appended, so a row with --in runs without it.
        // This relies on the pair being last and must stay ahead of adding --out.
        if (args.contains ("--in"))
            args.removeRange (args.size() - 2, 2);
        args.addArray ({ "--out", out.getFullPathName() });

        const auto result = runHost (args);
        EXPECT_TRUE (result.exitedWith (c.status)) << result.exitCode << " " << result.signal << "\n" << result.err;
        // Only a part of the message is matched, so the host may put paths or details around it.
        EXPECT_TRUE (result.err.contains (c.says)) << result.err;
        if (c.status == 2)
        {
            EXPECT_TRUE (result.err.contains ("usage: sonivane_host")) << result.err;
        }
        // The path is the same for all rows, so a file left by one row would make the later ones
        // fail as well.
        EXPECT_FALSE (out.exists());
    }

    // A plug-in that throws while it is created is reported, not a crash.
    const auto thrown = runChild (DORVEL_HOST_BINARY, { fixtureBundle (fx::crashBundle).getFullPathName() },
                                  { { fx::crashAtVariable, "process" },
                                    { fx::crashHowVariable, "throw" },
                                    { fx::disarmVariable, "" } });
    // The fixture is told to throw at "process", hence the mention of processBlock in the message.
    // An exit with status 1, not an end by signal, shows that the exception was caught.
    EXPECT_TRUE (thrown.exitedWith (1)) << thrown.signal << "\n" << thrown.err;
    EXPECT_TRUE (thrown.err.contains ("processBlock threw")) << thrown.err;
}
}
