/*
 * Checks what scan_plugins answers without a child process ever starting: refusals, rejected ids,
 * the listing and the category guess. Types are put straight into the scanner's known list and ids
 * are written into the status files in its cache folder, which a call without arguments reads
 * again before it builds the rows. RackMark brackets the calls that must leave the rack unchanged.
 */
#include "tests/dispatch/ChainToolsSupport.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

#include <regex>

// scan_plugins through the dispatcher's call on a known list of test-format
// types: the arguments, the listing with its statuses, and the category guess.
// The scans themselves run the real scanner (ScanToolsScannerTest.cpp).
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Describes a plug-in that need not exist: only the description goes into the known list, so
    // made-up paths will do.
    juce::PluginDescription type (const juce::String& name, const juce::String& format, const juce::String& id,
                                  const juce::String& category = "Fx", bool instrument = false)
    {
        juce::PluginDescription d;
        d.name = name;
        d.manufacturerName = "Acme";
        d.pluginFormatName = format;
        d.fileOrIdentifier = id;
        d.category = category;
        d.isInstrument = instrument;
        // Derived from the id, so it is the same on every run, and entries with different ids
        // remain separate types in the known list.
        d.uniqueId = id.hashCode();
        return d;
    }

    // Replaces the whole file with one id per line. The ASSERT leaves only this helper when it
    // fails; the calling test goes on.
    void writeList (DispatcherRig& rig, const char* file, const juce::StringArray& ids)
    {
        ASSERT_TRUE (rig.scanner->cacheFolder().getChildFile (file).replaceWithText (ids.joinIntoString ("\n") + "\n"));
    }

    // Puts a row on one line as name, format, category and status, such as
    // Gone|VST3|other|missing. The suspect record is added only when the row has that key, so an
    // unexpected one makes the comparison fail.
    juce::String rowsText (const juce::var& result)
    {
        juce::StringArray rows;
        for (const auto& row : *result["plugins"].getArray())
            rows.add (row["name"].toString() + "|" + row["format"].toString() + "|" + row["category_guess"].toString()
                      + "|" + row["status"].toString() + (row.hasProperty ("suspect") ? "|" + oneLineJson (row["suspect"]) : ""));
        return rows.joinIntoString ("\n");
    }
}

TEST (ScanTool, RefusesBadArgumentsAndAScanWithoutAScanner)
{
    DispatcherRig rig;
    // Points at a path that does not exist, so a call whose arguments are in order fails when the
    // scanner is looked for.
    const ScopedEnv noScanner ("DORVEL_SCANNER_PATH", (rig.scratch / "no-scanner").getFullPathName().toStdString());
    // Format names are matched with their case, so vst3 is refused. An empty ids array is an error
    // even beside rescan, rather than counting as no ids given. The last three cases have valid
    // arguments and get as far as the missing scanner; a rescan of 1 counts as true.
    expectRefusals (rig, "scan_plugins",
                    {
                        { R"({"format": "VST"})", "format must be AudioUnit or VST3" },
                        { R"({"format": "vst3"})", "format must be AudioUnit or VST3" },
                        { R"({"format": 3})", "format must be AudioUnit or VST3" },
                        { R"({"ids": "AudioUnit:aufx,Dlay,Acme"})", "ids must be an array of plugin ids" },
                        { R"({"ids": {}})", "ids must be an array of plugin ids" },
                        { R"({"ids": []})", "ids must be a non-empty array of plugin ids" },
                        { R"({"ids": [], "rescan": true})", "ids must be a non-empty array of plugin ids" },
                        { R"({"rescan": true})", "scanner executable not found" },
                        { R"({"rescan": 1, "format": "AudioUnit"})", "scanner executable not found" },
                        { R"({"ids": ["AudioUnit:aufx,Dlay,Acme"]})", "scanner executable not found" },
                    });
    EXPECT_FALSE (seam (rig.tools()).scanRunning());
    // A refused call must leave no claim behind, or later scans on this cache folder would be held
    // off.
    EXPECT_FALSE (rig.scanner->scanClaimed());
}

TEST (ScanTool, ListsEffectsWithTheFirstStatusThatAppliesAndTheirSuspectRecord)
{
    DispatcherRig rig (false, true);
    auto& known = rig.scanner->knownList();
    known.addType (type ("Pro-Q 3", "VST3", "/p/ProQ.vst3", "Fx|EQ"));
    known.addType (type ("Tape Echo", "AudioUnit", "AudioUnit:aufx,TpEc,Acme", "Effect"));
    known.addType (type ("Crusher", "VST3", "/p/Crusher.vst3"));
    known.addType (type ("Old Limit", "VST3", "/p/Limit.vst3"));
    known.addType (type ("Roomy", "VST3", "/p/Roomy.vst3"));
    known.addType (type ("Gone", "VST3", "/p/Gone.vst3"));
    known.addType (type ("Shaky", "VST3", "/p/Shaky.vst3"));
    // The five types from here on are not effects and must be absent from the listing: an
    // instrument, a panner, a generator, a mixer and a MIDI effect. The generator's category has
    // stray blanks and a lower-case initial and is left out all the same.
    known.addType (type ("Piano", "VST3", "/p/Piano.vst3", "Instrument", true));
    known.addType (type ("Surround Pan", "AudioUnit", "AudioUnit:aupn,Pan1,Acme", "Panner"));
    known.addType (type ("Noise", "AudioUnit", "AudioUnit:augn,Nois,Acme", " generator | Noise"));
    known.addType (type ("Mixer 8", "VST3", "/p/Mix.vst3", "Mixer"));
    known.addType (type ("Arp", "VST3", "/p/Arp.vst3", "MidiEffects"));

    // Old Limit stands in both this list and the quarantine below, and its row must say
    // quarantined: that status is tried before blacklisted.
    writeList (rig, PluginScanner::blacklistFile, { "/p/Crusher.vst3", "/p/Limit.vst3" });
    writeList (rig, PluginScanner::quarantinedFile, { "/p/Limit.vst3" });
    // The second path belongs to no known type, so it gets no row but is still counted in
    // timed_out.
    writeList (rig, PluginScanner::timedOutFile, { "/p/Roomy.vst3", "/p/Elsewhere.vst3" });
    writeList (rig, PluginScanner::missingFile, { "/p/Gone.vst3" });
    auto suspects = rig.pedal->suspects();
    // Crusher is blacklisted as well, so its status stays blacklisted and the record is only
    // attached to the row. Shaky has nothing else against it and gets the status suspect.
    suspects["/p/Crusher.vst3"] = { 3, "2026-01-02T03:04:05Z", "Crusher", false, {} };
    suspects["/p/Shaky.vst3"] = { 1, "2026-02-03T04:05:06Z", "Shaky", true, "s1" };
    rig.pedal->writeSuspects (suspects);

    // A call without arguments reloads the cache files that changed meanwhile.
    const RackMark mark (rig);
    // The query, category and limit are ignored: seven rows come back although the limit is 1 and
    // only one of them is an equaliser.
    const auto result = resultOf (rig.call ("scan_plugins", R"({"query": "x", "category": "eq", "limit": 1})"));
    mark.expectUnchanged();
    // In the known list's order: the list puts each new type first.
    EXPECT_EQ (rowsText (result), R"(Shaky|VST3|other|suspect|{"count": 1, "last_at": "2026-02-03T04:05:06Z", "restore_only": true})" "\n"
                                  "Gone|VST3|other|missing\n"
                                  "Roomy|VST3|reverb|timeout\n"
                                  "Old Limit|VST3|dynamics|quarantined\n"
                                  R"(Crusher|VST3|other|blacklisted|{"count": 3, "last_at": "2026-01-02T03:04:05Z"})" "\n"
                                  "Tape Echo|AudioUnit|delay|ok\n"
                                  "Pro-Q 3|VST3|eq|ok");
    EXPECT_EQ (keysOf (result), (juce::StringArray { "plugins", "blacklisted", "quarantined", "timed_out", "missing",
                                                    "scan_in_progress", "progress", "revision" }));
    // Row 6 is the last of the seven; it has no suspect record, so the key is left out rather than
    // given as null.
    EXPECT_EQ (oneLineJson (result["plugins"][6]),
               R"({"id": "/p/ProQ.vst3", "name": "Pro-Q 3", "manufacturer": "Acme", "format": "VST3", "category_guess": "eq", "status": "ok"})");
    // The four totals count the entries of the lists, not rows by status: Old Limit counts here
    // and under quarantined, though its row shows one status.
    EXPECT_EQ ((int) result["blacklisted"], 2);
    EXPECT_EQ ((int) result["quarantined"], 1);
    EXPECT_EQ ((int) result["timed_out"], 2);
    EXPECT_EQ ((int) result["missing"], 1);
    EXPECT_FALSE ((bool) result["scan_in_progress"]);
    EXPECT_EQ (oneLineJson (result["progress"]), R"({"done": 0, "total": 0})");
    EXPECT_EQ (oneLineJson (rig.tools().scanStatus()), R"({"done": 0, "total": 0, "running": false})");

    EXPECT_EQ (namesOf (resultOf (rig.call ("scan_plugins", R"({"format": "AudioUnit"})"))["plugins"]),
               (juce::StringArray { "Tape Echo" }));
    // An empty format means no filter, unlike an unknown one, which is refused.
    EXPECT_EQ (resultOf (rig.call ("scan_plugins", R"({"format": ""})"))["plugins"].size(), 7);

    // The assistant learns the answer from the catalogue's description: it names
    // every key and status this answer holds, and no status the tool never answers.
    const auto description = json (ToolDispatcher::schemaJson())["tools"][0]["description"].toString();
    // Matches whole words only, so ok is not found inside a longer word. The underscore counts as
    // part of a word, so timed_out has to appear in full. The words searched for hold only letters
    // and underscores and need no escaping.
    const auto names = [&description] (const juce::String& word)
    {
        return std::regex_search (description.toStdString(), std::regex ("\\b" + word.toStdString() + "\\b"));
    };
    juce::StringArray answered = keysOf (result);
    // Gathers the keys from all the rows, because suspect and the keys inside it occur only in
    // some of them.
    for (const auto& row : *result["plugins"].getArray())
    {
        answered.addArray (keysOf (row));
        answered.add (row["status"].toString());
        if (row.hasProperty ("suspect"))
            answered.addArray (keysOf (row["suspect"]));
    }
    answered.removeDuplicates (false);
    answered.removeString ("revision"); // every writing tool's answer holds it
    for (const auto& word : answered)
        EXPECT_TRUE (names (word)) << word;
    // This is a plain substring search: timed out with a blank is forbidden, while the key
    // timed_out may stand.
    for (auto* never : { "crashed", "timed out", "category and" })
        EXPECT_FALSE (description.contains (never)) << never;
}

TEST (ScanTool, IdsThatCannotBeScannedComeBackAsRejectedAndStartNothing)
{
    DispatcherRig rig;
    rig.scanner->knownList().addType (type ("Delay", "VST3", "/p/Delay.vst3"));
    const auto outside = rig.scratch / "Outside.vst3";
    outside.createDirectory();

    // The test formats search no folders: no VST3 path is inside their search.
    const RackMark mark (rig);
    // The ids decide what is scanned even beside rescan: as none of the five can be used, no scan
    // starts and the call answers with the usual listing.
    const auto result = resultOf (rig.call (
        "scan_plugins", R"({"rescan": true, "ids": [")" + outside.getFullPathName() + R"(", 5, "audiounit:aufx,Dlay,Acme", "", "Delay.vst3"]})"));
    mark.expectUnchanged();
    // Rejected ids come back in the order given, with the number turned into text and the empty
    // string kept. The prefix is matched with its case, and the bare file name is refused although
    // a known type's path ends in it.
    EXPECT_EQ (oneLineJson (result["rejected_ids"]),
               "[" + juce::JSON::toString (outside.getFullPathName()) + R"(, "5", "audiounit:aufx,Dlay,Acme", "", "Delay.vst3"])");
    // The key is absent when nothing was started, not false.
    EXPECT_FALSE (result.hasProperty ("scan_started"));
    EXPECT_FALSE ((bool) result["scan_in_progress"]);
    EXPECT_EQ (namesOf (result["plugins"]), (juce::StringArray { "Delay" }));
    EXPECT_FALSE (seam (rig.tools()).scanRunning());
}

TEST (ScanTool, GuessesTheCategoryFromTheName)
{
    // Several pairs pin down which rule wins: Tape Echo is a delay but Tape Machine a saturation,
    // and True Peak Limiter is a limiter while Soft Limit falls under dynamics. An unmatched or
    // empty name gives other.
    const std::pair<const char*, const char*> cases[] {
        { "FabFilter Pro-Q 3", "eq" },          { "VOLCANO 3", "eq" },           { "Simplon", "eq" },
        { "Linear Equalizer", "eq" },           { "Pro-C 2", "dynamics" },       { "Pro-MB", "dynamics" },
        { "Pro-G", "dynamics" },                { "Bus Compressor", "dynamics" }, { "Multi Dynamics", "dynamics" },
        { "MJUCjr", "dynamics" },               { "Pro-L 2", "limiter" },        { "True Peak Limiter", "limiter" },
        { "Loud Maximizer", "limiter" },        { "Pro-DS", "de-esser" },        { "Vocal De-Esser", "de-esser" },
        { "Timeless 3", "delay" },              { "Tape Delay", "delay" },       { "Tape Echo", "delay" },
        { "Pro-R", "reverb" },                  { "ValhallaRoom", "reverb" },    { "Plate Reverb", "reverb" },
        { "Saturn 2", "saturation" },           { "Saturator", "saturation" },   { "Tape Machine", "saturation" },
        { "Overdrive", "saturation" },          { "Distortion", "saturation" },  { "Twin 3", "other" },
        { "Stereo Imager", "other" },           { "Channel EQ", "eq" },          { "Lowpass Filter", "eq" },
        { "Opto Comp", "dynamics" },            { "Soft Limit", "dynamics" },     { "DeEsser Lite", "de-esser" },
        { "Space Verb", "reverb" },             { "Big Hall", "reverb" },        { "Satin", "saturation" },
        { "Gain", "other" },                    { "", "other" },
    };
    for (const auto& [name, category] : cases)
    {
        // Only the name is filled in, so neither the category text nor the instrument flag can
        // help the guess.
        juce::PluginDescription d;
        d.name = name;
        EXPECT_EQ (ToolDispatcherTestSeam::categoryGuess (d), category) << name;
    }
    juce::PluginDescription synth;
    synth.name = "Poly Synth";
    synth.isInstrument = true;
    EXPECT_EQ (ToolDispatcherTestSeam::categoryGuess (synth), "instrument");
    // The flag is still set here, yet the name decides: instrument is the answer only when the
    // name matches no category.
    synth.name = "Echo Synth";
    EXPECT_EQ (ToolDispatcherTestSeam::categoryGuess (synth), "delay");
}
}
