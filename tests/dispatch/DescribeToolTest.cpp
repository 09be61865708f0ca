/*
 * Checks the card that describe_plugin answers, the refusals, and the probe that adds measured to
 * the card and may write it to a cache file. Most tests build a ProbeRig, make a scripted plug-in
 * known to it, call describe and compare the JSON with the script's counters and the cache folder.
 * The counters tell the paths apart: a card may need a temporary instance, a probe makes its own,
 * and a cached result adds none for measuring. Runs that failed, ran out of time or were flagged
 * as unstable must leave no cache file. The cache tests also write, damage or block that file
 * themselves to see what the next call does.
 */
#include "tests/dispatch/ProbeTestSupport.h"
#include "tests/fixtures/sdkmono/SdkMonoInfo.h"
#include "tests/support/FixtureBundles.h"

#include "rack/JsonWriter.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

#include <regex>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

// describe_plugin through the dispatcher's call (a probe then runs inline), on
// test-format plug-ins and a gate bundle built on the VST3 SDK.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Gives the first row of that name, or a void var when there is none. The answer must hold a
    // params array, because getArray returns null for anything else and is dereferenced here.
    juce::var rowNamed (const juce::var& answer, const juce::String& name)
    {
        for (const auto& row : *answer["result"]["params"].getArray())
            if (row["name"].toString() == name)
                return row;
        return {};
    }
}

TEST (DescribePlugin, CardOfATemporaryInstanceWhichIsReleasedAfterwards)
{
    ProbeRig probe;
    auto many = registerScript (scripts::manyKinds());
    const auto id = probe.know (many);

    const auto answer = probe.describe (id, false);
    ASSERT_TRUE ((bool) answer["ok"]) << oneLineJson (answer);
    const auto& card = answer["result"];
    // The exact list of keys, so a key that is added to the card or dropped from it fails here.
    EXPECT_EQ (keysOf (card), juce::StringArray ({ "plugin_id", "name", "manufacturer", "format", "version", "param_count",
                                                   "params", "presets", "latency_samples", "buses", "revision" }));
    EXPECT_EQ (card["plugin_id"].toString(), id);
    EXPECT_EQ (card["format"].toString(), "VST3");
    // Eleven parameters, the MIDI CC mapping left out (its index leaves a gap).
    EXPECT_EQ ((int) card["param_count"], 10);
    EXPECT_TRUE (rowNamed (answer, "MIDI CC 74").isVoid());
    EXPECT_EQ ((int) rowNamed (answer, "Gain Reduction")["index"], 9);

    const auto frequency = rowNamed (answer, "Frequency");
    EXPECT_EQ (frequency["min_text"].toString(), "20.0 Hz");
    EXPECT_EQ (frequency["max_text"].toString(), "20.0 kHz");
    EXPECT_EQ (frequency["role"].toString(), "frequency");
    // A continuous parameter is described by the texts at its two ends; only a discrete one, such
    // as Mode below, lists its values.
    EXPECT_FALSE ((bool) frequency["discrete"]);
    EXPECT_FALSE (frequency.hasProperty ("values"));

    const auto mode = rowNamed (answer, "Mode");
    EXPECT_TRUE ((bool) mode["discrete"]);
    EXPECT_EQ (oneLineJson (mode["values"]), "[\"Low\", \"Mid\", \"High\"]");
    EXPECT_EQ (mode["default_text"].toString(), "Mid");
    // A parameter without a role has no such key at all, instead of an empty one.
    EXPECT_FALSE (rowNamed (answer, "Algorithm").hasProperty ("role"));

    EXPECT_EQ (oneLineJson (card["presets"]), "[\"Init\", \"Bright\", \"Dark\"]");
    EXPECT_EQ (oneLineJson (card["buses"]), "{\"main_in\": 2, \"main_out\": 2, \"sidechain\": false}");
    EXPECT_FALSE (card.hasProperty ("measured"));

    // The card's instance was released and destroyed; no probe was made or cached.
    const auto counts = many->counts();
    EXPECT_EQ (counts.created, 1);
    EXPECT_EQ (counts.destroyed, 1);
    EXPECT_EQ (counts.releases, 1);
    EXPECT_FALSE (probe.measuredFolder().exists());
}

TEST (DescribePlugin, ReadsTheChainsOwnInstanceAndReportsLatencyAndSidechain)
{
    ProbeRig probe;
    auto side = registerScript (scripts::sidechain());
    auto latent = registerScript (scripts::latent (300));
    const auto sideId = probe.know (side);
    const auto latentId = probe.know (latent);
    probe.rig.add (latent);
    // Taken after the chain is set up: describing a plug-in, in the chain or not, must not count
    // as a change to the rack.
    const auto revision = probe.rig.tools().revision();

    // This plug-in is known but not in the chain, so its buses are read from a temporary instance.
    EXPECT_TRUE ((bool) probe.describe (sideId, false)["result"]["buses"]["sidechain"]);
    const auto answer = probe.describe (latentId, false);
    EXPECT_EQ ((int) answer["result"]["latency_samples"], 300);
    EXPECT_EQ (latent->counts().created, 1); // the slot's; none made for the card
    EXPECT_EQ (probe.rig.tools().revision(), revision);
}

TEST (DescribePlugin, Refusals)
{
    ProbeRig probe;
    auto blocked = registerScript (scripts::gain().named ("Blocked"));
    auto refusing = registerScript (scripts::gain().named ("Refusing"));
    // The blacklist has to be on disk before load() reads it, and the identifier must match the
    // script's exactly.
    ASSERT_TRUE (probe.rig.scanner->cacheFolder().getChildFile (PluginScanner::blacklistFile)
                     .replaceWithText (blocked.identifier() + "\n"));
    probe.rig.scanner->load();
    const auto blockedId = probe.know (blocked);
    const auto refusingId = probe.know (refusing);
    refusing->refuseCreation ("no licence");

    // Each row pairs the arguments with the exact error. The number 5.5 shows that an id of the
    // wrong type is turned into text and reported as unknown, not as missing. The rows that ask
    // for a probe must be refused in the same way, before anything is measured.
    const struct
    {
        juce::String arguments, error;
    } cases[] {
        { "{}", "plugin_id is required" },
        { "{\"plugin_id\": 5.5, \"probe\": true}", "unknown plugin_id: 5.5" },
        { "{\"plugin_id\": \"nowhere\"}", "unknown plugin_id: nowhere" },
        { "{\"plugin_id\": " + juce::JSON::toString (blockedId) + "}", "plugin is blacklisted (crashed during scan)" },
        { "{\"plugin_id\": " + juce::JSON::toString (refusingId) + ", \"probe\": true}",
          "cannot instantiate plugin: no licence" },
    };
    for (const auto& c : cases)
    {
        const auto answer = probe.rig.call ("describe_plugin", c.arguments);
        EXPECT_FALSE ((bool) answer["ok"]) << c.arguments;
        EXPECT_EQ (answer["error"].toString(), c.error) << c.arguments;
    }
    EXPECT_FALSE (probe.measuredFolder().exists());
}

TEST (DescribePlugin, ACrashSuspectNeedsForce)
{
    ScratchFolder data;
    // Set before the rig is built, so that the rack's data goes to the scratch folder and not to
    // the user's own.
    ScopedEnv dataDir { "DORVEL_DATA_DIR", data.file().getFullPathName().toStdString() };
    DispatcherRig rig (false, true);
    auto fuzz = registerScript (scripts::gain().named ("Fuzz"));
    const auto id = rig.know (fuzz);
    // The existing entries are read first and written back with the new one, because writeSuspects
    // gets the whole list.
    auto entries = rig.pedal->suspects();
    entries[fuzz.identifier()] = { 2, "2026-01-02T03:04:05", "Fuzz", false, {} };
    rig.pedal->writeSuspects (entries);

    const auto refused = rig.call ("describe_plugin", "{\"plugin_id\": " + juce::JSON::toString (id) + "}");
    // The expected text is built from the stored record by the pedal's own function, so this test
    // does not depend on the wording.
    EXPECT_EQ (refused["error"].toString(), CrashPedal::refusal ("Fuzz", *rig.pedal->suspect (id)));
    // The refusal comes before any instance is made; loading the plug-in is the very thing that
    // might crash.
    EXPECT_EQ (fuzz->counts().created, 0);
    const auto forced = rig.call ("describe_plugin", "{\"plugin_id\": " + juce::JSON::toString (id) + ", \"force\": true}");
    EXPECT_TRUE ((bool) forced["ok"]) << oneLineJson (forced);
}

TEST (DescribePlugin, ProbeFailuresStillAnswerTheCard)
{
    ProbeRig probe;
    auto loaded = registerScript (scripts::gain().named ("Loaded"));
    auto throwing = registerScript (scripts::gain().named ("Throwing"));
    const auto loadedId = probe.know (loaded);
    const auto throwingId = probe.know (throwing);

    // The card reads the chain's instance; the probe's own cannot be made.
    probe.rig.add (loaded);
    loaded->refuseCreation ("no licence");
    auto answer = probe.describe (loadedId);
    ASSERT_TRUE ((bool) answer["ok"]) << oneLineJson (answer);
    EXPECT_EQ (answer["result"]["measured"].toString(), "could not measure: no licence");

    // The probe's instance throws while it renders.
    throwing->throwAt (Stage::process);
    answer = probe.describe (throwingId);
    ASSERT_TRUE ((bool) answer["ok"]) << oneLineJson (answer);
    EXPECT_EQ (answer["result"]["measured"].toString(),
               "could not measure: a plugin threw while it was measured: scripted failure in process");
    // The instance that threw is destroyed like the others.
    EXPECT_EQ (throwing->counts().created, throwing->counts().destroyed);
    // A failed measurement is not kept, so a later call gets a new try.
    EXPECT_EQ (probe.cacheFiles(), 0);
}

TEST (ProbeRun, AnEqualiserBandIsMeasuredWithItsSwitchOnAndTheRunIsCached)
{
    ProbeRig probe;
    auto eq = registerScript (equaliserScript());
    const auto id = probe.know (eq);

    const auto first = probe.describe (id);
    ASSERT_TRUE ((bool) first["ok"]) << oneLineJson (first);
    const auto& measured = first["result"]["measured"];
    ASSERT_TRUE (SafeJson::isObject (measured)) << oneLineJson (first);
    // Of eight gains of one shape only the first; the switch after them.
    EXPECT_EQ (measuredNames (first), juce::StringArray ({ "Band 1 Gain", "Band 1 Active" }));

    const auto gain = probeResult (first, "Band 1 Gain");
    EXPECT_EQ (gain["measured_with"].toString(), "Band 1 Active at On");
    // The three texts are the positions the gain was read at: both ends and the middle of its
    // range.
    EXPECT_EQ (oneLineJson (gain["shows"]), "[\"-12.0 dB\", \"0.0 dB\", \"12.0 dB\"]");
    ASSERT_TRUE (SafeJson::isObject (gain["does"])) << oneLineJson (gain);
    EXPECT_FALSE (gain["does"].hasProperty ("at"));
    EXPECT_TRUE (gain["does"].hasProperty ("level_db")) << oneLineJson (gain);
    // The switch alone does nothing at a flat gain; with the band's gain raised it does.
    const auto active = probeResult (first, "Band 1 Active");
    EXPECT_EQ (active["measured_with"].toString(), "Band 1 Gain at 6.0 dB");
    EXPECT_EQ (oneLineJson (active["shows"]), "[\"Off\", \"On\"]");
    EXPECT_FALSE (measured.hasProperty ("not_measured"));
    EXPECT_FALSE (measured.hasProperty ("passes_audio_unchanged"));
    EXPECT_EQ (measured["as_loaded"]["text"].toString(), "");

    // Every instance went; the probe restored what it moved.
    EXPECT_EQ (eq->counts().created, 2);
    EXPECT_EQ (eq->counts().destroyed, 2);

    // Written whole, multi-line with CR LF, and answered from there without rendering.
    const auto file = ToolDispatcher::probeCacheFile (eq.description());
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_TRUE (file.loadFileAsString().contains ("\r\n"));
    EXPECT_EQ (probe.cacheFiles(), 1);
    // The block count before the second call. If it has not moved afterwards, the measurement came
    // from the file.
    const auto renders = eq->counts().processCalls;
    const auto second = probe.describe (id);
    EXPECT_EQ (eq->counts().processCalls, renders);
    EXPECT_EQ (eq->counts().created, 3); // the card's only
    // The first answer still holds the full figures while the file holds rounded ones, so the
    // first is rounded in the same way before the two are compared.
    EXPECT_EQ (oneLineJson (second["result"]["measured"]), oneLineJson (probeRun::roundedForCache (measured)));

    // The file and the answer served from it, as they leave the rack, carry at most
    // two decimals per number (the framework's writer prints 15 or more).
    const std::regex longFraction ("\\d\\.\\d{3,}");
    const auto fileText = file.loadFileAsString().toStdString();
    EXPECT_FALSE (std::regex_search (fileText, longFraction)) << fileText;
    const auto served = JsonWriter::toLine (second).toStdString();
    EXPECT_FALSE (std::regex_search (served, longFraction)) << served;
}

TEST (ProbeRun, AnotherVersionIsMeasuredAgainAndABadCacheFileIsIgnored)
{
    ProbeRig probe;
    auto gain = registerScript (scripts::gain());
    const auto id = probe.know (gain);
    ASSERT_TRUE (SafeJson::isObject (probe.describe (id)["result"]["measured"]));
    // The instances made so far, so that the check at the end counts only the later call.
    const auto runs = gain->counts().created;

    auto next = gain.description();
    next.version = "2.0.0";
    // The version is part of the file name, so an updated plug-in finds no result of its
    // predecessor.
    EXPECT_NE (ToolDispatcher::probeCacheFile (next), ToolDispatcher::probeCacheFile (gain.description()));
    EXPECT_TRUE (ToolDispatcher::cachedProbe (next).isVoid());

    // A valid array, an object cut off in the middle and a bare string: a result is accepted only
    // if the text parses and is an object.
    for (const auto* text : { "[1, 2]", "{\"as_loaded\": ", "\"text\"" })
    {
        ASSERT_TRUE (ToolDispatcher::probeCacheFile (gain.description()).replaceWithText (text));
        EXPECT_TRUE (ToolDispatcher::cachedProbe (gain.description()).isVoid()) << text;
    }
    EXPECT_TRUE (SafeJson::isObject (probe.describe (id)["result"]["measured"]));
    EXPECT_EQ (gain->counts().created, runs + 2); // card and probe again
    // The new run has replaced the bad file with one that can be read.
    EXPECT_TRUE (SafeJson::isObject (ToolDispatcher::cachedProbe (gain.description())));
}

TEST (ProbeRun, AnOlderCacheFileIsReadAndItsNumbersServedWithTheirTwoDecimals)
{
    ProbeRig probe;
    auto gain = registerScript (scripts::gain());
    const auto id = probe.know (gain);
    // As the framework's writer left it: multi-line, CR LF, 15 decimals.
    const auto file = ToolDispatcher::probeCacheFile (gain.description());
    // No probe has run yet in this rig, so the folder has to be made by hand.
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("{\r\n  \"as_loaded\": {\r\n    \"level_db\": -9.300000000000001,\r\n"
                                       "    \"tail_s\": 0.07000000000000001\r\n  },\r\n  \"params\": [],\r\n"
                                       "  \"seconds\": 1.0\r\n}"));
    const auto answer = probe.describe (id);
    EXPECT_EQ (gain->counts().created, 1); // the card's only: nothing was measured
    // Rounding also happens on reading: -9.300000000000001 is served as -9.3 and
    // 0.07000000000000001 as 0.07, while the whole number of seconds keeps its 1.0.
    EXPECT_EQ (JsonWriter::toLine (answer["result"]["measured"]),
               R"({"as_loaded": {"level_db": -9.3, "tail_s": 0.07}, "params": [], "seconds": 1.0})");
}

// A cache file that is not one the rack wrote (a link to an endless device, a FIFO
// that nobody writes to) is passed over at once and said in the log; and a cache
// write that fails on a full disk leaves no file, so the next call measures again.
TEST (ProbeRun, ACacheFileTheRackDidNotWriteIsPassedOverAndAFailedWriteLeavesNone)
{
    ProbeRig probe;
    auto gain = registerScript (scripts::gain());
    const auto id = probe.know (gain);
    const auto file = ToolDispatcher::probeCacheFile (gain.description());
    ASSERT_TRUE (file.getParentDirectory().createDirectory());

    {
        // The logger lives only in this block, so messages from the probes further down are not
        // counted.
        CapturingLogger log;
        // Reading this device never reaches an end, so code that simply loads the file would hang
        // here.
        ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (file, true));
        EXPECT_TRUE (ToolDispatcher::cachedProbe (gain.description()).isVoid());
        // The name has to be free again, because mkfifo fails when something already exists there.
        ASSERT_TRUE (file.deleteFile());
        // Opening a FIFO for reading normally blocks until a writer appears, so even the open must
        // not be a plain one.
        ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);
        EXPECT_TRUE (ToolDispatcher::cachedProbe (gain.description()).isVoid());
        ASSERT_TRUE (file.deleteFile());
        // One message for the link and one for the FIFO: each file passed over is logged once.
        EXPECT_EQ (log.countContaining ("[ToolDispatcher] probe cache not read: " + file.getFullPathName()), 2)
            << log.messages().joinIntoString ("\n");
    }

    // No write may grow a file while the probe writes its cache: as on a full disk.
    ::signal (SIGXFSZ, SIG_IGN);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write just fails, as it would on a full disk. The old limit is kept so that it
    // can be put back.
    rlimit before {};
    ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &before), 0);
    rlimit none = before;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    none.rlim_cur = 0;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &none), 0);
    // The limit holds for the whole process, so it covers this one call and is lifted before the
    // checks, whose own output may go to a file.
    const auto answer = probe.describe (id);
    ::setrlimit (RLIMIT_FSIZE, &before);
    EXPECT_TRUE (SafeJson::isObject (answer["result"]["measured"])) << oneLineJson (answer);
    // Counts every file in the folder, so a half-written temporary file would fail here as well as
    // a cache file.
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*"), 0);

    // With room again it is written, whole.
    EXPECT_TRUE (SafeJson::isObject (probe.describe (id)["result"]["measured"]));
    EXPECT_TRUE (SafeJson::isObject (ToolDispatcher::cachedProbe (gain.description())));
}

TEST (ProbeRun, CacheFileNameAndRounding)
{
    ScratchFolder data;
    ScopedEnv dataDir { "DORVEL_DATA_DIR", data.file().getFullPathName().toStdString() };
    juce::PluginDescription description;
    description.name = "Gain";
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = "test:Gain";

    // One plug-in whose hash is negative and one whose is not: the bit pattern, unsigned, no leading zeros.
    description.version = "1.0";
    // The loop tries up to 64 names and stops once it has seen a hash of each sign, since the two
    // are printed differently.
    bool negative = false, positive = false;
    for (int i = 0; i < 64 && ! (negative && positive); ++i)
    {
        description.name = "Gain " + juce::String (i);
        // The name comes from the identifier, the version and a fixed suffix, joined by bars. If
        // the rack changes any of these, older cache files are no longer found and this line has
        // to follow.
        const auto hash = (description.createIdentifierString() + "|" + description.version + "|probe6").hashCode64();
        const auto name = ToolDispatcher::probeCacheFile (description).getFileName();
        char expected[32];
        // The cast prints a negative hash as its two's complement: -1 would give sixteen f digits.
        // The longest name is 16 digits, 5 characters of extension and the closing zero, which
        // fits in 32.
        std::snprintf (expected, sizeof (expected), "%llx.json", (unsigned long long) hash);
        EXPECT_EQ (name, juce::String (expected));
        EXPECT_EQ (ToolDispatcher::probeCacheFile (description).getParentDirectory(), data.file().getChildFile ("Measured"));
        if (hash < 0)
        {
            // A negative hash has its top bit set, so its first hex digit is 8 or higher and all
            // 16 digits appear. Other hashes may be shorter.
            EXPECT_EQ (name.length(), 16 + 5);
            negative = true;
        }
        else
        {
            positive = true;
        }
    }
    EXPECT_TRUE (negative && positive);

    // Halves go away from zero, so -0.125 becomes -0.13 and 0.005 becomes 0.01. The integer 7
    // stays an integer, 1e-7 becomes 0.0, and the text 0.333 is left alone; nested arrays and
    // objects are rounded too.
    const auto rounded = probeRun::roundedForCache (json ("{\"a\": 0.333, \"b\": [-0.125, 0.005, 7], \"c\": {\"d\": 1e-7, \"e\": \"0.333\"}}"));
    EXPECT_EQ (oneLineJson (rounded), "{\"a\": 0.33, \"b\": [-0.13, 0.01, 7], \"c\": {\"d\": 0.0, \"e\": \"0.333\"}}");
}

TEST (ProbeRun, ACompressorsThresholdIsMeasuredFirstAndTheOthersAtIt)
{
    ProbeRig probe;
    auto compressor = registerScript (compressorScript());
    const auto answer = probe.describe (probe.know (compressor));
    ASSERT_TRUE (SafeJson::isObject (answer["result"]["measured"])) << oneLineJson (answer);
    // The order is part of the check: the threshold must come first, since the other two are
    // measured at a position chosen for it.
    EXPECT_EQ (measuredNames (answer), juce::StringArray ({ "Threshold", "Makeup", "Ratio" }));

    const auto threshold = probeResult (answer, "Threshold");
    // Nothing else is moved for the threshold's own reading, so its row names no companion
    // setting.
    EXPECT_FALSE (threshold.hasProperty ("measured_with"));
    EXPECT_TRUE (threshold["does"].hasProperty ("dynamics_db")) << oneLineJson (threshold);
    for (auto* name : { "Makeup", "Ratio" })
        EXPECT_EQ (probeResult (answer, name)["measured_with"].toString(), "Threshold at -20.0 dB") << name;
    // Below the threshold the ratio would do nothing: it shows because it was measured there.
    EXPECT_TRUE (probeResult (answer, "Ratio")["does"].hasProperty ("dynamics_db"))
        << oneLineJson (probeResult (answer, "Ratio"));
}

// A gate shut by its threshold passes nothing: the others are measured where it
// lets the test signal through and still acts on the quiet bursts, and the
// silence at the shut position is a reading, not a plug-in dropping out.
TEST (ProbeRun, AGateIsMeasuredWhereItLetsTheSignalThrough)
{
    ProbeRig probe;
    probe.rig.formats.addFormat (new juce::VST3PluginFormat());
    const auto gate = fixtureDescription (sdkfixtures::gateBundle);
    probe.rig.scanner->knownList().addType (gate);
    const auto answer = probe.describe (gate.fileOrIdentifier);
    const auto& measured = answer["result"]["measured"];
    ASSERT_TRUE (SafeJson::isObject (measured)) << oneLineJson (answer);
    EXPECT_EQ (measuredNames (answer), juce::StringArray ({ "Threshold", "Range", "Attack" })) << oneLineJson (measured);

    const auto threshold = probeResult (answer, "Threshold");
    // The middle one of these three positions, -25.0, is where the threshold is held for the other
    // parameters.
    EXPECT_EQ (oneLineJson (threshold["shows"]), R"(["-50.0", "-25.0", "0.0"])");
    EXPECT_FALSE (threshold.hasProperty ("unstable")) << oneLineJson (threshold);
    EXPECT_TRUE (threshold["does"].hasProperty ("level_db")) << oneLineJson (threshold);
    for (auto* name : { "Range", "Attack" })
        EXPECT_EQ (probeResult (answer, name)["measured_with"].toString(), "Threshold at -25.0") << name;
    // Open to the pink noise but shut on the quiet bursts: the range is heard.
    EXPECT_TRUE (probeResult (answer, "Range")["does"].hasProperty ("dynamics_db")) << oneLineJson (measured);
    EXPECT_FALSE (measured.hasProperty ("unstable_output")) << oneLineJson (measured);
    // The run counts as stable in spite of the silent position, so it is cached.
    EXPECT_EQ (probe.cacheFiles(), 1);
}

TEST (ProbeRun, ADriftingPluginIsReplacedAtMostThreeTimes)
{
    ProbeRig probe;
    auto drifting = registerScript (driftingScript());
    const auto answer = probe.describe (probe.know (drifting));
    ASSERT_TRUE (SafeJson::isObject (answer["result"]["measured"])) << oneLineJson (answer);
    // All five parameters are measured even though the instance was replaced during the run.
    EXPECT_EQ (measuredNames (answer).size(), 5);
    // The card's instance, the probe's and three replacements, all gone.
    EXPECT_EQ (drifting->counts().created, 5);
    EXPECT_EQ (drifting->counts().destroyed, 5);
    EXPECT_EQ (drifting->destroyedOffMessageThread(), 0);
    // Drifting alone does not spoil the result: the run is cached, unlike one in which the plug-in
    // drops out.
    EXPECT_EQ (probe.cacheFiles(), 1);
}

TEST (ProbeRun, APluginThatDropsOutIsFlaggedAndNotCached)
{
    ProbeRig probe;
    auto dropping = registerScript (dropOutScript());
    const auto answer = probe.describe (probe.know (dropping));
    const auto& measured = answer["result"]["measured"];
    ASSERT_TRUE (SafeJson::isObject (measured)) << oneLineJson (answer);
    // The drop-out is reported twice, on the row of the parameter where it showed and, below, for
    // the measurement as a whole.
    EXPECT_EQ (probeResult (answer, "Colour")["unstable"].toString(),
               "the plugin went silent at some positions on its own (a demo?)");
    EXPECT_EQ (measured["unstable_output"].toString(),
               "the plugin went silent now and then by itself while it was measured (a demo does this): its figures are rough");
    // The figures are handed out with the warning but not kept, so the next call measures again.
    EXPECT_EQ (probe.cacheFiles(), 0);
}

TEST (ProbeRun, WhatPassesAudioUnchangedAndWhatHasNothingToMeasure)
{
    ProbeRig probe;
    auto inert = registerScript (inertScript ("Inert", { ParamScript::linear ("Tone"), ParamScript::offOn ("Mode") }));
    // None of these six parameters may be chosen for measuring, so the run has no candidates at
    // all.
    auto bare = registerScript (inertScript ("Bare", { ParamScript::offOn ("Bypass"), ParamScript::midiCc (7),
                                                       ParamScript::linear ("Output Meter"),
                                                       ParamScript::indexSwitch ("Algorithm", 12),
                                                       ParamScript::linear ("Zoom Level"), ParamScript::linear ("") }));

    // Without a renderer the asynchronous entry runs the probe inline too.
    juce::var inertAnswer;
    // The callback fills a local variable that is read right after the call, which works only
    // because the answer is given before callAsync returns.
    probe.rig.tools().callAsync ("describe_plugin", json ("{\"plugin_id\": \"" + probe.know (inert) + "\", \"probe\": true}"),
                                 [&inertAnswer] (const juce::var& a) { inertAnswer = a; }, {});
    EXPECT_EQ (inertAnswer["result"]["measured"]["passes_audio_unchanged"].toString(),
               "no setting changed the sound: the plugin does not process audio in this host")
        << oneLineJson (inertAnswer);

    const auto bareAnswer = probe.describe (probe.know (bare));
    const auto& measured = bareAnswer["result"]["measured"];
    ASSERT_TRUE (SafeJson::isObject (measured)) << oneLineJson (bareAnswer);
    // An empty list is a complete result, which is why it is cached below.
    EXPECT_EQ (measured["params"].size(), 0);
    // With nothing measured there is no ground for saying that the settings leave the sound
    // unchanged, so the remark is missing.
    EXPECT_FALSE (measured.hasProperty ("passes_audio_unchanged"));
    EXPECT_TRUE (SafeJson::isObject (ToolDispatcher::cachedProbe (bare.description())));
}

TEST (ProbeRun, CandidatesAreChosenByShapeAndOrderedContinuousFirst)
{
    ProbeRig probe;
    PluginScript wide;
    wide.name = "Forty";
    // Forty eligible parameters without digits; two switches among the first 24.
    for (int i = 0; i < 40; ++i)
    {
        // Gives aa to az for 0 to 25 and ba to bn for 26 to 39. Digits would not do: names that
        // differ only in their number share one shape, and only the first of a shape is measured.
        const auto name = "Knob " + juce::String::charToString ((juce::juce_wchar) ('a' + i / 26))
                          + juce::String::charToString ((juce::juce_wchar) ('a' + i % 26));
        wide.withParam (i == 1 || i == 5 ? ParamScript::indexSwitch (name, 3) : ParamScript::linear (name));
    }
    auto forty = registerScript (wide);
    probe.know (forty);

    juce::String error;
    // Starting the run through the seam lets the test read the chosen candidates without waiting
    // for a whole measurement.
    auto run = seam (probe.rig.tools()).startProbe (forty.description(), error);
    ASSERT_NE (run, nullptr) << error;
    std::vector<int> expected;
    // The limit of 24 is applied in parameter order, and only then do the switches move to the
    // end: 22 continuous ones, then 1 and 5. Sorting before the cut would fill all 24 places with
    // continuous parameters and lose both switches.
    for (int i = 0; i < 24; ++i)
        if (i != 1 && i != 5)
            expected.push_back (i);
    expected.push_back (1);
    expected.push_back (5);
    EXPECT_EQ (run->candidates, expected);
    // Minus one stands for no threshold among the candidates.
    EXPECT_EQ (run->thresholdParameter, -1);

    // Words, read-only flags, step counts and shapes keep parameters out; the threshold leads.
    auto mixed = registerScript (inertScript (
        "Mixed", { ParamScript::linear ("Band 1 Freq"), ParamScript::offOn ("Solo"), ParamScript::linear ("Band 2 Freq"),
                   ParamScript::linear ("Side Chain Gain"), ParamScript::linear ("UI Scale"), ParamScript::lowMidHigh ("Mode"),
                   ParamScript::linear ("Attack"), ParamScript::decibels ("Threshold", -60.0, 0.0, 0.0),
                   ParamScript::linear ("Oversampling"), ParamScript::linear ("Ceiling").withAuFlags (
                                                             AudioToolboxStandIn::isReadableFlag) }));
    // Ceiling is scripted with Audio Unit flags, so this plug-in is described under that format.
    const auto description = mixed.description ("AudioUnit");
    probe.rig.scanner->knownList().addType (description);
    run = seam (probe.rig.tools()).startProbe (description, error);
    ASSERT_NE (run, nullptr) << error;
    // The threshold (7) leads, then the continuous Band 1 Freq (0) and Attack (6), then the switch
    // Mode (5). Band 2 Freq has the same shape as Band 1 Freq and is left out, as are Solo, Side
    // Chain Gain, UI Scale, Oversampling and the read-only Ceiling.
    EXPECT_EQ (run->candidates, (std::vector<int> { 7, 0, 6, 5 }));
    EXPECT_EQ (run->thresholdParameter, 7);
    // The run keeps its plug-in instance alive, so it has to go before the counts can match.
    run.reset();
    EXPECT_EQ (mixed->counts().created, mixed->counts().destroyed);
}

TEST (ProbeRun, ARunOutOfTimeNamesWhatItSkippedAndIsNotCached)
{
    ProbeRig probe;
    ScopedManualClock clock;
    PluginScript slow = inertScript ("Slow", {});
    // Six names without digits, so each has a shape of its own and none is dropped as a repeat.
    // Whatever is missing from the result was therefore skipped for lack of time.
    for (auto* name : { "Alpha", "Beta", "Gamma", "Kappa", "Omega", "Sigma" })
        slow.withParam (ParamScript::linear (name));
    // Every block seems to take 1 ms: one reading is about 0.9 s.
    slow.afterProcess = [&clock] (ScriptedPlugin&, juce::AudioBuffer<float>&) { clock.advance (1); };
    auto script = registerScript (slow);

    const auto answer = probe.describe (probe.know (script));
    const auto& measured = answer["result"]["measured"];
    ASSERT_TRUE (SafeJson::isObject (measured)) << oneLineJson (answer);
    const auto names = measuredNames (answer);
    // The bounds are loose on purpose: at least one parameter must be measured and at least one
    // skipped, but the exact number may change with the length of a reading.
    EXPECT_GE (names.size(), 1);
    EXPECT_LT (names.size(), 6);
    // The expected list is rebuilt from the names that were not measured, in the plug-in's own
    // order, which the message has to follow.
    juce::StringArray skipped;
    for (auto* name : { "Alpha", "Beta", "Gamma", "Kappa", "Omega", "Sigma" })
        if (! names.contains (name))
            skipped.add (name);
    EXPECT_EQ (measured["not_measured"].toString(), "out of time: " + skipped.joinIntoString (", "));
    // At about 0.9 s a reading, more than 10 s means that at least eleven readings' worth of time
    // went by on the test clock.
    EXPECT_GT ((double) measured["seconds"], 10.0);
    // A partial result is not kept, or the skipped parameters would stay unmeasured in later
    // calls.
    EXPECT_EQ (probe.cacheFiles(), 0);
}
}
