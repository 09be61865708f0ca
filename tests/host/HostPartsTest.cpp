/*
 * Checks the building blocks of the host program one by one: its command-line parser, the rack
 * project it writes, its play head, its signal generator with the measuring and comparing
 * functions, and its hold on window manager atoms. Most tests call a function directly and compare
 * the result with values worked out by hand, so they need no plug-in, audio device or display. The
 * last one differs: it starts a real X server as a child process and skips itself when that fails.
 */
#include "host/HostOptions.h"
#include "host/HostPlayHead.h"
#include "host/RackProject.h"
#include "host/TestSignal.h"
#include "host/WindowManagerAtoms.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dorvel
{
using namespace dorvel::host;

// Mixes the two ways to give a value, "--in=take.wav" and "--rate 44100", and puts the bundle name
// first without an option. Values may hold spaces and further equals signs: "--set" takes "Gain=-6
// dB" whole.
TEST (HostOptions, ReadsAFullCommandLine)
{
    const auto parsed = parseHostOptions ({ "My Plug.vst3", "--in=take.wav", "--rate", "44100", "--block=100",
                                            "--channels", "1", "--out", "o.wav", "--bits", "24", "--save-state",
                                            "s.bin", "--load-state", "l.bin", "--realtime", "--tempo", "90.5",
                                            "--time-sig", "7/8", "--start", "2.5", "--stopped", "--set",
                                            "Gain=-6 dB", "--set", "Mix=50%", "--list-params", "--type", "Fx" });
    ASSERT_TRUE (parsed.error.isEmpty()) << parsed.error;
    const auto& o = parsed.options;
    EXPECT_EQ (o.plugin, "My Plug.vst3");
    EXPECT_EQ (o.inputFile, "take.wav");
    EXPECT_EQ (o.sampleRate, 44100.0);
    // The value alone could not show this, since a given rate may equal the default of 48000.
    EXPECT_TRUE (o.rateGiven);
    EXPECT_EQ (o.blockSize, 100);
    EXPECT_EQ (o.channels, 1);
    EXPECT_EQ (o.outputFile, "o.wav");
    EXPECT_EQ (o.bits, 24);
    EXPECT_EQ (o.saveState, "s.bin");
    EXPECT_EQ (o.loadState, "l.bin");
    EXPECT_EQ (o.pace, Pace::realtime);
    EXPECT_EQ (o.tempo, 90.5);
    EXPECT_EQ (o.timeSigNumerator, 7);
    EXPECT_EQ (o.timeSigDenominator, 8);
    EXPECT_EQ (o.startSeconds, 2.5);
    EXPECT_FALSE (o.playing);
    // A repeated --set adds to the list in command-line order instead of replacing the earlier
    // one.
    EXPECT_EQ (o.parameterSettings, juce::StringArray ({ "Gain=-6 dB", "Mix=50%" }));
    EXPECT_TRUE (o.listParameters);
    EXPECT_EQ (o.pluginType, "Fx");
}

TEST (HostOptions, DefaultsToASecondOfSineAtFortyEightKilohertz)
{
    const auto parsed = parseHostOptions ({});
    ASSERT_TRUE (parsed.error.isEmpty());
    const auto& o = parsed.options;
    EXPECT_TRUE (o.plugin.isEmpty());
    EXPECT_EQ (o.signal, SignalKind::sine);
    EXPECT_EQ (o.seconds, 1.0);
    EXPECT_EQ (o.sampleRate, 48000.0);
    EXPECT_EQ (o.blockSize, 512);
    EXPECT_EQ (o.channels, 2);
    EXPECT_EQ (o.pace, Pace::fast);
    EXPECT_TRUE (o.playing);
    // The request for help is a flag on the parse result itself, not one of the options.
    EXPECT_TRUE (parseHostOptions ({ "--help" }).helpRequested);
}

TEST (HostOptions, RefusesBadCommandLines)
{
    // Each row is a command line and the start of the error it must give. Numbers are refused when
    // text follows them ("44100x") or when they are not finite. A value may begin with a dash:
    // "--pan -1.5" fails for its range, not for a missing value. "--freq 30000" fails against the
    // default rate, as half of 48000 is 24000.
    const std::pair<juce::StringArray, const char*> cases[] = {
        { { "--bogus" }, "unknown option --bogus" },
        { { "--rate" }, "--rate needs a value" },
        { { "--rate", "nan" }, "--rate needs a sample rate" },
        { { "--rate", "44100x" }, "--rate needs a sample rate" },
        { { "--rate", "100" }, "--rate needs a sample rate" },
        { { "--block", "0" }, "--block needs" },
        { { "--block", "12.5" }, "--block needs" },
        { { "--channels", "3" }, "--channels needs 1 (mono) or 2 (stereo)" },
        { { "--bits", "8" }, "--bits needs 16, 24 or 32" },
        { { "--seconds", "-1" }, "--seconds needs" },
        { { "--seconds", "inf" }, "--seconds needs" },
        { { "--signal", "square" }, "--signal is one of sine, noise, impulse, silence" },
        { { "--time-sig", "4" }, "--time-sig needs" },
        { { "--time-sig", "4/3" }, "--time-sig needs" },
        { { "--set", "=3" }, "--set needs <name>=<value>" },
        { { "--set", "Gain" }, "--set needs <name>=<value>" },
        { { "--realtime", "--offline" }, "--realtime and --offline exclude each other" },
        { { "--in", "a.wav", "--signal", "noise" }, "--in and --signal exclude each other" },
        { { "--in", "a.wav", "--seconds", "2" }, "--seconds is the length of a generated signal" },
        { { "--freq", "30000" }, "--freq must lie below half the sample rate" },
        { { "a.vst3", "b.vst3" }, "only one plug-in bundle" },
        { { "--realtime=yes" }, "--realtime takes no value" },
        { { "--chain", "a.vst3,,b.vst3" }, "--chain needs VST3 bundles separated by commas" },
        { { "--chain", "a.vst3", "--project", "p.json" }, "--project, --chain and --load-state exclude each other" },
        { { "--project", "p.json", "--load-state", "s.bin" }, "--project, --chain and --load-state exclude each other" },
        { { "--output-gain", "-6" }, "--output-gain and --pan set the project made with --chain" },
        { { "--chain", "a.vst3", "--output-gain", "30" }, "--output-gain needs a gain in dB from -60 to 24" },
        { { "--chain", "a.vst3", "--pan", "-1.5" }, "--pan needs a pan from -1 to 1" },
        { { "--write-project", "p.json" }, "--write-project writes the project made with --chain" },
        { { "--hold", "--offline" }, "--hold plays in real time; it does not go with --offline" },
        { { "--track", " " }, "--track needs a track name" },
        { { "--hold=1" }, "--hold takes no value" },
    };

    for (const auto& [args, message] : cases)
    {
        const auto parsed = parseHostOptions (args);
        // Compares the beginning only, so a message may go on with details that the table leaves
        // out.
        EXPECT_TRUE (parsed.error.startsWith (message)) << args.joinIntoString (" ") << " -> " << parsed.error;
    }
}

TEST (HostOptions, ReadsARackProjectMadeFromAChain)
{
    const auto parsed = parseHostOptions ({ "--chain", "a.vst3, b.vst3", "--output-gain=-6", "--pan", "0.5",
                                            "--write-project", "p.json", "--compensate" });
    ASSERT_TRUE (parsed.error.isEmpty()) << parsed.error;
    // The space after the comma is trimmed from the second name, whereas an empty name between two
    // commas is an error in the table above.
    EXPECT_EQ (parsed.options.chain, juce::StringArray ({ "a.vst3", "b.vst3" }));
    EXPECT_EQ (parsed.options.outputGainDb, -6.0);
    EXPECT_EQ (parsed.options.pan, 0.5);
    EXPECT_EQ (parsed.options.writeProject, "p.json");
    EXPECT_TRUE (parsed.options.compensateLatency);
}

TEST (HostOptions, HoldingPlaysInRealTimeOnANamedTrackWithASecondRack)
{
    const auto parsed = parseHostOptions ({ "--hold", "--track=Lead Vocal", "--second-rack" });
    ASSERT_TRUE (parsed.error.isEmpty()) << parsed.error;
    EXPECT_TRUE (parsed.options.hold);
    // Nothing here asks for this pace: --hold sets it in place of the fast default, which is why
    // --hold with --offline is refused.
    EXPECT_EQ (parsed.options.pace, Pace::realtime);
    EXPECT_EQ (parsed.options.track, "Lead Vocal");
    EXPECT_TRUE (parsed.options.secondRack);
}

TEST (RackProject, IsTheRacksOwnProjectStateForTheChain)
{
    juce::Array<juce::PluginDescription> chain;
    // Nine plug-ins are made, but the detailed checks use the first two; the full chain serves the
    // version check further down.
    for (int i = 0; i < 9; ++i)
    {
        juce::PluginDescription d;
        d.name = "Plug " + juce::String (i);
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = "/plugins/Plug" + juce::String (i) + ".vst3";
        chain.add (d);
    }

    const auto json = rackProjectJson ({ chain[0], chain[1] }, -6.0, 0.25);
    EXPECT_FALSE (json.containsChar ('\n'));
    const auto project = juce::JSON::parse (json);
    EXPECT_EQ ((int) project["version"], 1);
    EXPECT_EQ (project["name"].toString(), "session");
    EXPECT_EQ ((double) project["output_gain_db"], -6.0);
    EXPECT_EQ ((double) project["pan"], 0.25);
    EXPECT_EQ (project["instance_name"].toString(), "Rack");
    ASSERT_EQ (project["slots"].size(), 2);
    const auto slot = project["slots"][1];
    juce::PluginDescription back;
    // The slot keeps the plug-in description as XML text inside the JSON, so it is read back
    // through both formats. isDuplicateOf compares the file and the ids but not the name; the ids
    // are all left at their defaults here, so the path decides.
    ASSERT_TRUE (back.loadFromXml (*juce::parseXML (slot["plugin"].toString())));
    EXPECT_TRUE (back.isDuplicateOf (chain[1]));
    EXPECT_EQ (slot["preset_name"].toString(), "");
    EXPECT_FALSE (slot["bypassed"]);
    EXPECT_EQ (slot["state_b64"].toString(), "");

    // The version depends on the chain: two plug-ins above gave 1, nine give 2. A change to either
    // number shows up here.
    EXPECT_EQ ((int) juce::JSON::parse (rackProjectJson (chain, 0.0, 0.0))["version"], 2);

    const auto block = projectStateBlock (json);
    // The block is the UTF-8 text plus one closing zero byte, so 200 bytes of JSON make a block of
    // 201.
    ASSERT_EQ (block.getSize(), (size_t) json.getNumBytesAsUTF8() + 1);
    EXPECT_EQ (static_cast<const char*> (block.getData())[block.getSize() - 1], 0);
}

TEST (HostPlayHead, GivesThePositionInEveryUnit)
{
    struct Case
    {
        double bpm;
        int num, den;
        juce::int64 sample;
        // ppq counts quarter notes whatever the time signature, and barStart is the ppq at which
        // the current bar began.
        double seconds, ppq, barStart;
        juce::int64 bars;
    };
    // The seconds assume the Transport's default rate of 48000, as the loop sets none. A bar lasts
    // num * 4 / den quarter notes, and bars counts the complete ones before the sample. In the
    // last row, 10 s at 60 bpm is ppq 10; a 7/8 bar is 3.5 long, so two bars have passed and the
    // third began at 7. One sample before the bar line, ppq is just under 4 and the count is still
    // 0.
    const Case cases[] = {
        { 120.0, 4, 4, 0, 0.0, 0.0, 0.0, 0 },
        { 120.0, 4, 4, 96000, 2.0, 4.0, 4.0, 1 },          // exactly on the second bar line
        { 120.0, 4, 4, 95999, 95999 / 48000.0, 95999 / 48000.0 * 2.0, 0.0, 0 },
        { 90.0, 3, 4, 144000, 3.0, 4.5, 3.0, 1 },
        { 120.0, 6, 8, 72000, 1.5, 3.0, 3.0, 1 },           // a 6/8 bar is three quarter notes
        { 60.0, 7, 8, 48000 * 10, 10.0, 10.0, 7.0, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sample);
        HostPlayHead::Transport t;
        t.bpm = c.bpm;
        t.numerator = c.num;
        t.denominator = c.den;
        const auto info = HostPlayHead::positionAt (t, c.sample);
        EXPECT_EQ (*info.getTimeInSamples(), c.sample);
        EXPECT_DOUBLE_EQ (*info.getTimeInSeconds(), c.seconds);
        EXPECT_DOUBLE_EQ (*info.getPpqPosition(), c.ppq);
        EXPECT_DOUBLE_EQ (*info.getPpqPositionOfLastBarStart(), c.barStart);
        EXPECT_EQ (*info.getBarCount(), c.bars);
        EXPECT_EQ (*info.getBpm(), c.bpm);
        EXPECT_EQ (info.getTimeSignature()->numerator, c.num);
        EXPECT_EQ (info.getTimeSignature()->denominator, c.den);
        // The loop never sets playing, so this also pins the Transport's default.
        EXPECT_TRUE (info.getIsPlaying());
    }
}

TEST (HostPlayHead, MovesOnlyWhilePlaying)
{
    HostPlayHead::Transport t;
    t.startSample = 1000;
    HostPlayHead playing (t);
    // The argument counts from startSample: 1000 + 512 gives 1512 while playing, and the stopped
    // head below stays at 1000.
    playing.moveTo (512);
    EXPECT_EQ (*playing.getPosition()->getTimeInSamples(), 1512);

    t.playing = false;
    HostPlayHead stopped (t);
    stopped.moveTo (512);
    EXPECT_EQ (*stopped.getPosition()->getTimeInSamples(), 1000);
    EXPECT_FALSE (stopped.getPosition()->getIsPlaying());
}

TEST (TestSignal, GeneratesEachKindAtItsLevel)
{
    const auto level = juce::Decibels::decibelsToGain (-12.0f);

    // At 1000 Hz and 48000 samples a second a cycle is 48 samples long, so this buffer holds 1000
    // whole cycles. That makes the RMS the peak divided by the square root of 2: about 0.251 and
    // 0.178 at -12 dB.
    const auto sine = generateSignal (SignalKind::sine, 48000.0, 2, 48000, 1000.0, -12.0, 1);
    EXPECT_NEAR (measure (sine).peak, level, 1.0e-4f);
    EXPECT_NEAR (measure (sine).rms, level / std::sqrt (2.0), 1.0e-4);
    EXPECT_TRUE (compare (sine, sine).equal);

    const auto impulse = generateSignal (SignalKind::impulse, 48000.0, 1, 100, 0.0, -12.0, 1);
    EXPECT_FLOAT_EQ (impulse.getSample (0, 0), level);
    // Covers the 99 samples after the first, so the impulse is a single sample.
    EXPECT_EQ (impulse.getMagnitude (0, 1, 99), 0.0f);

    // The last argument seeds the noise: two runs with 5 must match sample for sample, and the run
    // with 6 below must differ.
    const auto a = generateSignal (SignalKind::noise, 48000.0, 2, 1000, 0.0, -12.0, 5);
    const auto b = generateSignal (SignalKind::noise, 48000.0, 2, 1000, 0.0, -12.0, 5);
    EXPECT_TRUE (compare (a, b).equal);
    // Random samples need not reach the level, so it is checked as an upper bound.
    EXPECT_LE (measure (a).peak, level);
    EXPECT_FALSE (compare (generateSignal (SignalKind::noise, 48000.0, 2, 1000, 0.0, -12.0, 6), a).equal);

    EXPECT_EQ (measure (generateSignal (SignalKind::silence, 48000.0, 2, 10, 0.0, 0.0, 1)).peak, 0.0f);
    // Zero has no finite value in decibels, so the text for it is a case of its own.
    EXPECT_EQ (dbfsText (0.0), "-inf dBFS");
}

TEST (TestSignal, ComparisonFindsTheFirstDifference)
{
    juce::AudioBuffer<float> a (2, 10), b (2, 10);
    // A new AudioBuffer does not zero its samples, so without clearing both, the comparison would
    // read arbitrary values.
    a.clear();
    b.clear();
    // The change is in the second channel, so a comparison that looked at the first alone would
    // miss it. firstSample is the position within the channel, here 7.
    b.setSample (1, 7, 0.25f);
    const auto d = compare (a, b);
    EXPECT_FALSE (d.equal);
    EXPECT_EQ (d.firstSample, 7);
    EXPECT_FLOAT_EQ (d.largest, 0.25f);

    juce::AudioBuffer<float> shorter (2, 9);
    shorter.clear();
    // The nine samples both buffers have are all zero; the length alone makes them unequal.
    EXPECT_FALSE (compare (a, shorter).equal);
}

namespace
{
    // A bare X server of its own (no window manager, resetting when its last
    // client leaves), on a display number it picks itself.
    class BareServer
    {
    public:
        // Far above the numbers xvfb-run picks, and away from :0, which the
        // framework opens when DISPLAY is not set: a host another test runs at the
        // same time must not find this server and lose it when the test ends.
        BareServer()
        {
            // The numbers tried lie from 1000 to 1999. Process id 4321 gives 1321 first, then
            // 1358, so test processes running side by side tend to start apart. After 20 failures
            // name stays empty, which the test takes as a reason to skip.
            for (int attempt = 0; attempt < 20 && name.empty(); ++attempt)
                start (1000 + (int) ((::getpid() + attempt * 37) % 1000));
        }

        ~BareServer() { stop(); }

        std::string name;

    private:
        void start (int number)
        {
            int fds[2];
            if (::pipe (fds) != 0)
                return;
            const auto display = ":" + std::to_string (number);
            pid = ::fork();
            if (pid == 0)
            {
                ::close (fds[0]);
                // A plain pipe stays open across exec, which the server needs to write to this
                // descriptor. If Xvfb cannot be run, the child exits at once and its end of the
                // pipe closes with it.
                const auto fd = std::to_string (fds[1]);
                ::execlp ("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                          "640x480x24", (char*) nullptr);
                ::_exit (127);
            }
            ::close (fds[1]);
            // The server writes its display number once it takes connections; a
            // number in use ends it instead.
            std::string written;
            pollfd p { fds[0], POLLIN, 0 };
            // The parent has closed its own write end, so a server that dies shows up as a read of
            // 0 bytes instead of a full wait. The 30 seconds apply to each byte. After a failed
            // fork pid is -1 and the loop is skipped.
            while (pid > 0 && ::poll (&p, 1, 30000) == 1)
            {
                char c = 0;
                if (::read (fds[0], &c, 1) != 1 || c == '\n')
                    break;
                written += c;
            }
            ::close (fds[0]);
            // Accepts just the number that was asked for: ":1321" needs "1321" back. Silence, a
            // partial answer or an early end leads to stop, which reaps the child before the next
            // attempt.
            if (written == std::to_string (number))
                name = display;
            else
                stop();
        }

        void stop()
        {
            // Guards more than a repeated call from the destructor: kill with -1 would signal
            // every process this user may signal, and with 0 the test's own process group.
            if (pid <= 0)
                return;
            ::kill (pid, SIGTERM);
            ::waitpid (pid, nullptr, 0);
            pid = -1;
        }

        pid_t pid = -1;
    };
}

// A host starts just as the last client of a bare server (the host before it) has
// left: the server is resetting, refuses connections for a moment and forgets the
// atoms of any client it took just before. The atoms must be there all the same.
TEST (WindowManagerAtoms, AreThereAfterTheServerResetsBetweenHosts)
{
    BareServer server;
    if (server.name.empty())
        GTEST_SKIP() << "no bare X server (Xvfb) could be started here";

    // Whether a connection meets the server in the middle of its reset is a matter of timing, so
    // one round could pass by luck. Each release leaves the server without clients, and the next
    // round connects right after it.
    for (int round = 0; round < 20; ++round)
    {
        auto* held = holdWindowManagerAtoms (server.name.c_str(), 30.0);
        ASSERT_NE (held, nullptr) << "round " << round;
        // The last client leaves, and the next host comes at once.
        releaseWindowManagerAtoms (held);
    }
}
}

