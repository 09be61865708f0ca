/*
 * Checks how presets of a plug-in are found, ranked, cached and loaded, with scripted plug-ins and
 * temporary folder trees in place of installed ones. A listing test writes files into a tree,
 * hosts a script and compares the returned references, flattened to rows or names, with the
 * expected order. Tests that rely on the default search first create a Roots object, which moves
 * the home folder and the file system root into the tree and has to stay alive while listings run.
 * Loading tests hand a reference to PresetLibrary::load, where an empty string means success, and
 * then look at the program, state or parameter the plug-in ended up with. The last test lists from
 * four threads at once.
 */
#include "discovery/PresetLibrary.h"
#include "rack/Clock.h"
#include "tests/discovery/HostedForTest.h"
#include "tests/discovery/TempTree.h"
#include "tests/discovery/VendorFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <unistd.h>

namespace dorvel
{
namespace
{
    namespace fx = testing::fixtures;

    // The preset roots of a test: a home folder and a file system root of its own.
    struct Roots
    {
        // Has to stay the first member: the three below are initialized from it, in order of
        // declaration, and are destroyed before it, so the folders outlive the redirection.
        testing::TempTree tree;
        ScopedPresetRoots scoped { { tree.folder ("home"), tree.folder ("root") } };
        juce::File home = tree["home"];
        juce::File root = tree["root"];
    };

    // The state a toy plug-in starts with. The tag "TOYS" decides whether a vendor file fits:
    // pieces tagged "ELSE" in the tests below are turned down for the same plug-in.
    const auto toyState = fx::ownPiece ("TOYS", "gain=0.1;tone=0.2");
    // A vendor file that fits the toy plug-in, since its piece has the same tag as toyState. The
    // payload merely tells one file from another.
    juce::MemoryBlock toyPreset (const char* payload) { return fx::nks (fx::ownPiece ("TOYS", payload)); }

    // The common script of these tests. The fixed manufacturer is what the maker folders in the
    // trees are matched against, and an identifier is needed just where a test wants the plug-in's
    // own bundle searched.
    testing::PluginScript toySynth (const juce::String& name, const juce::String& identifier = {})
    {
        testing::PluginScript s;
        s.name = name;
        s.manufacturer = "Dorvel Audio";
        s.identifier = identifier;
        // This is a state in VST3 form; the test of the Audio Unit kinds replaces it with a second
        // withRawState call before hosting.
        s.withRawState (testing::vst3State (toyState));
        // Gain has to stay the first parameter, as the vpreset test reads it back at index 0.
        s.withParam (testing::ParamScript::linear ("Gain", 0.1f)).withParam (testing::ParamScript::linear ("Tone", 0.2f));
        return s;
    }

    // A PresetRef as plain values, so that a whole listing can be written down as a table. The
    // path is relative because the temporary folder differs between runs.
    struct Row
    {
        juce::String name, source, category;
        int programIndex;
        juce::String file; // relative to the test's folder, or empty
        bool loadable;

        // Compares all six fields, so a wrong source or loadable flag fails a test just as a wrong
        // order does.
        bool operator== (const Row& o) const
        {
            return name == o.name && source == o.source && category == o.category && programIndex == o.programIndex
                   && file == o.file && loadable == o.loadable;
        }
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // Row; without it a failed comparison would print raw bytes.
    void PrintTo (const Row& r, std::ostream* os)
    {
        *os << "{" << r.name << ", " << r.source << ", \"" << r.category << "\", " << r.programIndex << ", " << r.file
            << ", " << (r.loadable ? "loadable" : "listed only") << "}";
    }

    // Keeps the order of the listing. A reference without a file, such as a program, gets an empty
    // path instead of one computed from a default File, so the base may be empty when just
    // programs are listed.
    std::vector<Row> rowsOf (const std::vector<PresetRef>& refs, const juce::File& base)
    {
        std::vector<Row> rows;
        for (auto& r : refs)
            rows.push_back ({ r.name, r.source, r.category, r.programIndex,
                              r.file == juce::File() ? juce::String() : r.file.getRelativePathFrom (base), r.loadable });
        return rows;
    }

    std::vector<juce::String> namesOf (const std::vector<PresetRef>& refs)
    {
        std::vector<juce::String> names;
        for (auto& r : refs)
            names.push_back (r.name);
        return names;
    }

    // Builds by hand what a listing would return for a file, which lets load be tested without a
    // walk. The source matters for some kinds: a ".dat" from "vendor" is searched for a fitting
    // piece, while one from "user" is taken as the whole state.
    PresetRef fileRef (const juce::File& file, const juce::String& source = "user", bool loadable = true)
    {
        PresetRef r;
        r.name = file.getFileNameWithoutExtension();
        r.source = source;
        r.file = file;
        r.loadable = loadable;
        return r;
    }

    // Moves a folder's modification time on, as adding an entry does, past any
    // coarse time stamp of the file system.
    void touch (const juce::File& folder)
    {
        // The time is counted from now and not from the folder's old time, so two calls within one
        // tick of the file system leave the same stamp.
        folder.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (10));
    }
}

// A program without a name is left out but still counts: "C" keeps index 2, the number load needs
// to select it. The default-constructed search has no folder to walk, so programs are the whole
// listing.
TEST (PresetLibrary, NamedProgramsComeFirst)
{
    auto script = toySynth ("Programs");
    script.withProgram ({ "A", {} }).withProgram ({ "", {} }).withProgram ({ "C", {} });
    auto hosted = testing::host (script, "VST3");

    const auto refs = PresetLibrary::list (*hosted, hosted.description(), PresetSearch());
    EXPECT_EQ (rowsOf (refs, {}), (std::vector<Row> { { "A", "factory", "", 0, "", true }, { "C", "factory", "", 2, "", true } }));

    // Compared as text, which also fixes the order of the properties. The empty category and the
    // missing file produce no property at all.
    const auto json = juce::JSON::toString (PresetLibrary::toVar (refs), true);
    EXPECT_EQ (json, R"([{"name": "A", "source": "factory", "program_index": 0, "loadable": true}, )"
                     R"({"name": "C", "source": "factory", "program_index": 2, "loadable": true}])");
}

// Runs the whole default search over one tree. The expected rows show the order of the places: the
// vendor content folder, the preset folders under home and then root, application support, and
// last the plug-in's bundle. Inside a folder they follow path order, so "Bass/Init" and
// "Bass/Sub/Deep" precede "Init".
TEST (PresetLibrary, WalkOrderSourcesAndKinds)
{
    Roots roots;
    auto& t = roots.tree;
    // The folder's absolute path doubles as the plug-in's identifier, which is how the search gets
    // to the presets inside the bundle.
    const auto bundle = t.folder ("bundles/Toy Synth.vst3");
    auto hosted = testing::host (toySynth ("Toy Synth", bundle.getFullPathName()), "VST3");

    const juce::String ni = "home/Documents/Native Instruments/User Content/Toy Synth/";
    t.file (ni + "Kit.nksf", toyPreset ("kit"));
    // Tagged for another plug-in, yet expected in the listing with loadable false: a file of this
    // kind that does not fit is shown and not dropped.
    t.file (ni + "Bad.nksf", fx::nks (fx::ownPiece ("ELSE", "x")));

    const juce::String user = "home/Library/Audio/Presets/Dorvel Audio/Toy Synth/Presets/";
    // Two files with the same name in the same folder make one row. "Bass/Init" is not a duplicate
    // of them, because its category differs.
    t.file (user + "Init.aupreset", juce::String ("au"));
    t.file (user + "Init.vstpreset", juce::String ("vst3"));
    t.file (user + "Bass/Init.fxp", fx::fxpProgram (fx::ownPiece ("ELSE", "x")));
    t.file (user + "Bass/Init.vpreset", juce::String ("<preset Gain=\"0.5\"/>"));
    t.file (user + "Bass/Sub/Deep.vpreset", juce::String ("<preset Gain=\"0.5\"/>"));
    // Expected to be absent: the walk passes over a folder of this name, although the file in it
    // would be loadable elsewhere.
    t.file (user + "Audio Music Apps/Hidden.vpreset", juce::String ("<preset Gain=\"0.5\"/>"));
    // The next three files have extensions that are no preset kind. "state.dat" is listed because
    // its content fits the plug-in and "notes.txt" is not, as it holds no settings. "cover.png"
    // stays out even though its content would fit, so the extension rules it out.
    t.file (user + "notes.txt", juce::String ("notes that hold no settings at all"));
    t.file (user + "state.dat", toyPreset ("state"));
    t.file (user + "cover.png", toyPreset ("image"));

    // A maker folder found by prefix, a plug-in folder without "Presets", a product line in between.
    t.file ("root/Library/Audio/Presets/dorvel/Toy Synth/Lead.vstpreset", juce::String ("vst3"));
    // "ToySynth" has to match the plug-in name "Toy Synth", so spaces do not count in the
    // comparison.
    t.file ("home/Library/Application Support/Dorvel Audio/Synths/ToySynth/Presets/Pad.vpreset", juce::String ("<p Tone=\"1\"/>"));

    // Both folder names inside the bundle are searched. A "vstpreset" found here has the source
    // "vendor", while the same kind under the Presets folders of the library counts as "user".
    t.file ("bundles/Toy Synth.vst3/Contents/Resources/FactoryPresets/Factory.vstpreset", juce::String ("vst3"));
    t.file ("bundles/Toy Synth.vst3/Contents/Resources/Presets/Other.vpreset", juce::String ("<p Tone=\"1\"/>"));

    const auto refs = PresetLibrary::list (*hosted, hosted.description());
    const std::vector<Row> expected {
        { "Bad", "vendor", "", -1, ni + "Bad.nksf", false },
        { "Kit", "vendor", "", -1, ni + "Kit.nksf", true },
        // Bass/Init.fxp does not fit; Bass/Init.vpreset takes its place.
        { "Init", "vendor", "Bass", -1, user + "Bass/Init.vpreset", true },
        { "Deep", "vendor", "Bass/Sub", -1, user + "Bass/Sub/Deep.vpreset", true },
        // For a VST3 the "vstpreset" takes the place of the "aupreset".
        { "Init", "user", "", -1, user + "Init.vstpreset", true },
        { "state", "vendor", "", -1, user + "state.dat", true },
        { "Lead", "user", "", -1, "root/Library/Audio/Presets/dorvel/Toy Synth/Lead.vstpreset", true },
        { "Pad", "vendor", "", -1, "home/Library/Application Support/Dorvel Audio/Synths/ToySynth/Presets/Pad.vpreset", true },
        { "Factory", "vendor", "", -1, "bundles/Toy Synth.vst3/Contents/Resources/FactoryPresets/Factory.vstpreset", true },
        { "Other", "vendor", "", -1, "bundles/Toy Synth.vst3/Contents/Resources/Presets/Other.vpreset", true },
    };
    EXPECT_EQ (rowsOf (refs, t.root), expected);
}

// The reverse of the VST3 case: for an Audio Unit the "aupreset" wins over a "vstpreset" of the
// same name. "Solo" has no rival, so it stays in the listing, marked as not loadable.
TEST (PresetLibrary, AnAudioUnitKeepsItsAupresetAndListsVstpresetOnly)
{
    testing::TempTree t;
    auto script = toySynth ("Au Kinds");
    script.withRawState (testing::classInfo ({}));
    auto hosted = testing::host (script, "AudioUnit");

    const auto dir = t.folder ("presets");
    t.file ("presets/Init.aupreset", juce::String ("au"));
    t.file ("presets/Init.vstpreset", juce::String ("vst3"));
    t.file ("presets/Solo.vstpreset", juce::String ("vst3"));

    PresetSearch search;
    // Folders passed as vendorDirs give the source "vendor" even to an "aupreset". Calling
    // walkFiles with this search keeps programs and the default folders out of the result.
    search.vendorDirs = { dir };
    EXPECT_EQ (rowsOf (PresetLibrary::walkFiles (*hosted, hosted.description(), search), t.root),
               (std::vector<Row> { { "Init", "vendor", "", -1, "presets/Init.aupreset", true },
                                   { "Solo", "vendor", "", -1, "presets/Solo.vstpreset", false } }));
}

// The preset folder is reached twice, once as a vendor folder and once through the maker and
// plug-in folders below "roots", and still gives one row per file.
TEST (PresetLibrary, AFileReachedTwiceIsListedOnceAndLinksBackAreNotEntered)
{
    testing::TempTree t;
    auto hosted = testing::host (toySynth ("Twice"), "VST3");
    const auto presets = t.folder ("roots/Dorvel Audio/Twice/Presets");
    t.file ("roots/Dorvel Audio/Twice/Presets/One.aupreset", juce::String ("au"));
    t.file ("elsewhere/Two.vpreset", juce::String ("<p Gain=\"1\"/>"));
    // "Loop" points to the folder that contains it, so a walk that followed it would not end.
    // "Linked" leads outside the folder and has to be entered. Both are asserted, since without
    // the links the expectations below would say nothing about them.
    ASSERT_EQ (::symlink (presets.getFullPathName().toRawUTF8(), presets.getChildFile ("Loop").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (t["elsewhere"].getFullPathName().toRawUTF8(), presets.getChildFile ("Linked").getFullPathName().toRawUTF8()), 0);

    PresetSearch search;
    search.vendorDirs = { presets };
    search.roots = { t["roots"] };
    // "Two" keeps the path through the link, which also gives it the category "Linked". "One"
    // cannot be loaded because the plug-in is a VST3.
    EXPECT_EQ (rowsOf (PresetLibrary::walkFiles (*hosted, hosted.description(), search), t.root),
               (std::vector<Row> { { "Two", "vendor", "Linked", -1, "roots/Dorvel Audio/Twice/Presets/Linked/Two.vpreset", true },
                                   { "One", "vendor", "", -1, "roots/Dorvel Audio/Twice/Presets/One.aupreset", false } }));
}

TEST (PresetLibrary, ProbesAtMost4000FilesOfOtherKinds)
{
    testing::TempTree t;
    auto hosted = testing::host (toySynth ("Prober"), "VST3");
    const auto dir = t.folder ("many");
    // Padding to four digits makes path order equal to number order, from "p0001" to "p4001". The
    // file beyond the limit is therefore the last one, and the listing has to end with "p4000".
    for (int i = 1; i <= 4001; ++i)
        t.file ("many/p" + juce::String (i).paddedLeft ('0', 4) + ".dat", toyPreset ("p"));

    PresetSearch search;
    search.vendorDirs = { dir };
    const auto refs = PresetLibrary::walkFiles (*hosted, hosted.description(), search);
    ASSERT_EQ (refs.size(), 4000u);
    EXPECT_EQ (refs.back().name, "p4000");
}

// Checks which folders are taken for a plug-in, without looking at files. The maker folder has to
// match although the description has ", Inc." at the end.
TEST (PresetLibrary, PresetFoldersUnderTheRoots)
{
    testing::TempTree t;
    t.folder ("r1/iZotope/Ozone 9/Presets");
    t.folder ("r2/izotope-extras/Suite/FabFilter Ozone-9 Pro");
    t.folder ("r3/Nothing Here");
    t.folder ("r4/iZotope/Other Plugin");

    PresetSearch search;
    // One root for each outcome: r1 has a "Presets" folder, which is returned itself; r2 has a
    // maker folder matched by prefix, a folder in between and a longer plug-in name with a hyphen
    // for the space; r3 lacks the maker, r4 lacks the plug-in, and the last root does not exist.
    search.roots = { t["r1"], t["r2"], t["r3"], t["r4"], t["missing"] };

    juce::PluginDescription d;
    d.name = "Ozone 9";
    d.manufacturerName = "iZotope, Inc.";
    std::vector<juce::String> dirs;
    for (auto& f : PresetLibrary::presetDirsFor (d, search))
        dirs.push_back (f.getRelativePathFrom (t.root));
    EXPECT_EQ (dirs, (std::vector<juce::String> { "r1/iZotope/Ozone 9/Presets", "r2/izotope-extras/Suite/FabFilter Ozone-9 Pro" }));

    // A maker or plug-in without a name finds no folder, never the root itself.
    d.manufacturerName = "";
    EXPECT_TRUE (PresetLibrary::presetDirsFor (d, search).empty());
    d.manufacturerName = "iZotope";
    // Used as a path element, ".." would lead from the maker folder back up to the root. It holds
    // no letter or digit to match, so it has to find nothing.
    d.name = "..";
    EXPECT_TRUE (PresetLibrary::presetDirsFor (d, search).empty());
}

// Checks the search that is built from a description alone. The Audio Unit's identifier is no
// path, so its bundles have to be found by name in the component folders.
TEST (PresetLibrary, DefaultSearchUnderTheRootsInForce)
{
    Roots roots;
    auto& t = roots.tree;
    // Three of these five fit: the exact name, a longer name without the space and with an
    // upper-case extension, and a hyphenated lower-case name. The other plug-in and the "vst3"
    // folder have to be passed over.
    t.folder ("root/Library/Audio/Plug-Ins/Components/Toy Synth.component");
    t.folder ("root/Library/Audio/Plug-Ins/Components/ToySynth Legacy.COMPONENT");
    t.folder ("root/Library/Audio/Plug-Ins/Components/Other.component");
    t.folder ("root/Library/Audio/Plug-Ins/Components/Toy Synth.vst3");
    t.folder ("home/Library/Audio/Plug-Ins/Components/toy-synth.component");

    juce::PluginDescription d;
    d.name = "Toy Synth";
    d.manufacturerName = "Dorvel Audio";
    d.pluginFormatName = "AudioUnit";
    d.fileOrIdentifier = "AudioUnit:Synths/aumu,Toy1,Dorv";

    auto relative = [&] (const std::vector<juce::File>& files) {
        std::vector<juce::String> out;
        for (auto& f : files)
            out.push_back (f.getRelativePathFrom (t.root));
        return out;
    };

    // The roots are listed whether or not they exist; this test creates no "home/Music", for
    // example. Home precedes root here, but the component folders go the other way round, and the
    // bundles follow the component folders.
    const auto search = PresetSearch::defaults (d, {});
    EXPECT_EQ (relative (search.roots), (std::vector<juce::String> {
        "home/Library/Audio/Presets", "root/Library/Audio/Presets", "home/Library/Application Support",
        "root/Library/Application Support", "root/Users/Shared", "root/Users/Shared/Documents", "home/Music" }));
    EXPECT_EQ (relative (search.componentDirs), (std::vector<juce::String> {
        "root/Library/Audio/Plug-Ins/Components", "home/Library/Audio/Plug-Ins/Components" }));
    EXPECT_EQ (relative (search.bundles), (std::vector<juce::String> {
        "root/Library/Audio/Plug-Ins/Components/Toy Synth.component",
        "root/Library/Audio/Plug-Ins/Components/ToySynth Legacy.COMPONENT",
        "home/Library/Audio/Plug-Ins/Components/toy-synth.component" }));
    EXPECT_EQ (relative (search.vendorDirs), std::vector<juce::String>());

    // A VST3's bundle is its file; an identifier that is no absolute path names none.
    d.pluginFormatName = "VST3";
    // The bundle is not created in this tree, so the path is taken from the identifier without a
    // look at the disk.
    d.fileOrIdentifier = t["bundles/Toy Synth.vst3"].getFullPathName();
    EXPECT_EQ (relative (PresetSearch::defaults (d, {}).bundles), (std::vector<juce::String> { "bundles/Toy Synth.vst3" }));
    d.fileOrIdentifier = "relative/Toy Synth.vst3";
    EXPECT_TRUE (PresetSearch::defaults (d, {}).bundles.empty());
    // Component folders passed by the caller replace the two default ones instead of being added
    // to them.
    EXPECT_EQ (relative (PresetSearch::defaults (d, { t["custom"] }).componentDirs), (std::vector<juce::String> { "custom" }));
}

// A listing stays in use until it is more than 300000 ms old or the time of a watched folder
// changes. The steps below build on each other, as each starts from the listing the previous one
// left in the cache.
TEST (PresetLibrary, ListingsAreCachedUntilAWatchedFolderChangesOr300000ms)
{
    // In the second pass the 32-bit counter starts 20000 ms before its end. The listing made after
    // 10000 ms is still before the wrap and expires behind it, so its age has to come out right
    // from an unsigned difference.
    for (const juce::uint32 start : { 1000u, 0xFFFFFFFFu - 20000u }) // also across the counter's wrap
    {
        ScopedManualClock clock (start);
        Roots roots;
        auto& t = roots.tree;
        // The start value in the name gives each pass a plug-in and a folder of its own, so a
        // listing from the first pass cannot answer in the second.
        auto hosted = testing::host (toySynth ("Cached " + juce::String (start)), "VST3");
        const juce::String dir = "home/Library/Audio/Presets/Dorvel Audio/Cached " + juce::String (start) + "/Presets/";
        t.file (dir + "First.vpreset", juce::String ("<p Gain=\"1\"/>"));
        // Created before the first listing, so that a file added to "Sub" later changes the time
        // of "Sub" alone and not that of the watched "Bass".
        t.folder (dir + "Bass/Sub");

        auto list = [&] { return namesOf (PresetLibrary::list (*hosted, hosted.description())); };
        EXPECT_EQ (list(), (std::vector<juce::String> { "First" }));

        // Two levels below the preset folder: not watched.
        t.file (dir + "Bass/Sub/Deep.vpreset", juce::String ("<p Gain=\"1\"/>"));
        clock.advance (10000);
        EXPECT_EQ (list(), (std::vector<juce::String> { "First" }));

        // Directly in the preset folder: the next listing walks again.
        t.file (dir + "Second.vpreset", juce::String ("<p Gain=\"1\"/>"));
        touch (t[dir]);
        // The new walk also brings in "Deep", which has been on disk since the step before without
        // being noticed.
        EXPECT_EQ (list(), (std::vector<juce::String> { "Deep", "First", "Second" }));

        t.file (dir + "Bass/Sub/Deeper.vpreset", juce::String ("<p Gain=\"1\"/>"));
        // The listing is now exactly 300000 ms old and still answers without "Deeper". One more
        // millisecond takes it past the limit, and the next call walks again.
        clock.advance (300000);
        EXPECT_EQ (list(), (std::vector<juce::String> { "Deep", "First", "Second" }));
        clock.advance (1);
        EXPECT_EQ (list(), (std::vector<juce::String> { "Deep", "Deeper", "First", "Second" }));

        // A cached listing keeps a file deleted below the watched folders; its JSON leaves out the path.
        t[dir + "Bass/Sub/Deep.vpreset"].deleteFile();
        const auto refs = PresetLibrary::list (*hosted, hosted.description());
        ASSERT_EQ (refs.size(), 4u);
        // Whether a file still exists is checked when the JSON is made, not when the listing is
        // taken from the cache. The indices follow the order Deep, Deeper, First, Second.
        const auto json = PresetLibrary::toVar (refs);
        EXPECT_EQ (json[0]["name"].toString(), "Deep");
        EXPECT_FALSE (json[0].hasProperty ("file"));
        EXPECT_EQ (json[1]["file"].toString(), t[dir + "Bass/Sub/Deeper.vpreset"].getFullPathName());
        EXPECT_EQ (json[1]["category"].toString(), "Bass/Sub");
    }
}

// Covers the kinds that reach the plug-in whole: programs by index, and preset or state files as
// their unchanged bytes.
TEST (PresetLibrary, LoadsProgramsAndWholeFiles)
{
    testing::TempTree t;
    auto script = toySynth ("Loader");
    script.withProgram ({ "One", {} }).withProgram ({ "Two", {} });
    auto vst3 = testing::host (script, "VST3");
    // Differs from the first plug-in in its name and in turning down VST3 presets, so the failure
    // below comes from the plug-in's answer and not from the file.
    auto refusing = script;
    refusing.name = "Refusing Loader";
    refusing.acceptsVst3Presets = false;
    auto refuses = testing::host (refusing, "VST3");
    auto au = testing::host (toySynth ("Au Loader"), "AudioUnit");

    PresetRef program;
    program.source = "factory";
    program.programIndex = 1;
    EXPECT_EQ (PresetLibrary::load (*vst3, program), "");
    EXPECT_EQ (vst3->getCurrentProgram(), 1);
    // With two programs the valid indices are 0 and 1. Index 2 tests the upper bound, and -1 is
    // the value file references have in a listing.
    program.programIndex = 2;
    EXPECT_EQ (PresetLibrary::load (*vst3, program), "program index out of range");
    program.programIndex = -1;
    EXPECT_EQ (PresetLibrary::load (*vst3, program), "program index out of range");

    const auto vstpreset = t.file ("Lead.vstpreset", juce::String ("VST3 preset bytes"));
    EXPECT_EQ (PresetLibrary::load (*vst3, fileRef (vstpreset)), "");
    // The content is no real preset, yet load reports success: the bytes go to the plug-in unread,
    // once and unchanged, and it is for the plug-in to accept them.
    ASSERT_EQ (vst3.plugin().presetsHanded().size(), 1u);
    EXPECT_TRUE (vst3.plugin().presetsHanded()[0] == fx::bytes ("VST3 preset bytes"));
    EXPECT_EQ (PresetLibrary::load (*refuses, fileRef (vstpreset)), "failed to load vstpreset");
    EXPECT_EQ (PresetLibrary::load (*au, fileRef (vstpreset)), "not a VST3 instance");

    // An "aupreset" is the unit's state as it is; a refusal cannot be seen.
    const auto aupreset = t.file ("Lead.aupreset", testing::classInfo ({ { "data", testing::dataValue (fx::auSection ({})) } }));
    EXPECT_EQ (PresetLibrary::load (*au, fileRef (aupreset)), "");
    EXPECT_TRUE (au.state() == testing::bytesOf (aupreset));

    EXPECT_EQ (PresetLibrary::load (*vst3, fileRef (t["gone.vpreset"])), "preset file not found");
    // The reference's loadable flag is enough to refuse the file, and the message repeats the
    // extension in the spelling of the file name.
    EXPECT_EQ (PresetLibrary::load (*vst3, fileRef (t.file ("Listed.FXP", juce::String ("x")), "vendor", false)),
               "this preset format (.FXP) can only be listed; load it from the plugin's own editor");
}

// A vendor file is a container, and what the plug-in gets is the piece with its own tag.
// "probed.dat" shows that the content decides when the extension says nothing, and "Other.nksf"
// that a container without a fitting piece is an error.
TEST (PresetLibrary, LoadsVendorFilesThroughTheirSplices)
{
    testing::TempTree t;
    auto hosted = testing::host (toySynth ("Vendor Loader"), "VST3");

    EXPECT_EQ (PresetLibrary::load (*hosted, fileRef (t.file ("Kit.nksf", toyPreset ("kit")), "vendor")), "");
    EXPECT_EQ (PresetLibrary::load (*hosted, fileRef (t.file ("probed.dat", toyPreset ("probed")), "vendor")), "");
    EXPECT_EQ (PresetLibrary::load (*hosted, fileRef (t.file ("Other.nksf", fx::nks (fx::ownPiece ("ELSE", "x"))), "vendor")),
               "this file holds no settings of this plugin");

    // A probed kind that is not from a vendor folder is the plug-in's state as it is.
    const auto user = t.file ("user.dat", testing::vst3State (fx::ownPiece ("TOYS", "user")));
    EXPECT_EQ (PresetLibrary::load (*hosted, fileRef (user, "user")), "");
    // The state equals the file byte for byte, which shows that nothing was cut out of it or
    // merged into it.
    EXPECT_TRUE (hosted.state() == testing::bytesOf (user));
}

// The attributes of an XML file are matched with parameter names regardless of case, so GAIN sets
// Gain. The steps share one plug-in, and each check of the gain relies on the value set before it.
TEST (PresetLibrary, LoadsParameterValuesFromVpresets)
{
    testing::TempTree t;
    auto hosted = testing::host (toySynth ("Vpreset Loader"), "VST3");
    auto gain = [&] { return hosted->getParameters()[0]->getValue(); };

    EXPECT_EQ (PresetLibrary::load (*hosted, fileRef (t.file ("Warm.vpreset",
                   juce::String ("<preset pluginVersion=\"2\" presetName=\"Warm\" GAIN=\"0.5\"><child Tone=\"1\"/></preset>")))), "");
    EXPECT_FLOAT_EQ (gain(), 0.5f);

    // Both spellings apply in map order: the lower-case name sorts later and decides.
    EXPECT_EQ (PresetLibrary::load (*hosted, fileRef (t.file ("Case.vpreset", juce::String ("<p gain=\"0.7\" Gain=\"0.2\"/>")))), "");
    EXPECT_FLOAT_EQ (gain(), 0.7f);

    EXPECT_EQ (PresetLibrary::load (*hosted, fileRef (t.file ("None.vpreset", juce::String ("<p Drive=\"0.3\" presetName=\"0.1\"/>")))),
               "no parameter of this plugin matches any value in None.vpreset");
    // The failed load left the gain at 0.7, the value of the file before it.
    EXPECT_FLOAT_EQ (gain(), 0.7f);
    EXPECT_EQ (PresetLibrary::load (*hosted, fileRef (t.file ("Bad.vpreset", juce::String ("not xml")))), "preset file is not XML");

    // Entity declarations never reach the framework's parser.
    EXPECT_EQ (PresetLibrary::load (*hosted, fileRef (t.file ("Loop.vpreset",
                   juce::String ("<!DOCTYPE p [<!ENTITY a \"&a;\">]><p Gain=\"&a;\"/>")))), "preset file is not XML");
}

// Shows which attribute texts count as numbers. Spaces around a number, a sign, a missing digit on
// one side of the point and an exponent are accepted. Hexadecimal, a decimal comma, "nan", "inf"
// and an exponent without digits are dropped without an error.
TEST (PresetLibrary, VpresetValues)
{
    testing::TempTree t;
    const auto file = t.file ("Numbers.vpreset", juce::String (
        "<p a=\" 0.25 \" b=\"1e-1\" c=\"+.5\" d=\"5.\" e=\"-0.2\" f=\"abc\" g=\".\" h=\"1e\" i=\"\" j=\"0x1\" k=\"1,5\""
        " l=\"nan\" m=\"inf\" n=\"1E+2\" o=\"--1\" p=\"7e-1\" pluginVersion=\"0.5\"/>"));
    // Starts out non-empty so that the check below proves a successful parse clears it.
    juce::String error = "unset";
    const auto values = PresetLibrary::parseVpreset (file, error);
    EXPECT_EQ (error, "");
    // Values are limited to 0 and 1: "5." and "1E+2" become 1, and "-0.2" becomes 0.
    // "pluginVersion" is a valid number but is left out because of its name.
    const std::map<juce::String, float> expected {
        { "a", 0.25f }, { "b", 0.1f }, { "c", 0.5f }, { "d", 1.0f }, { "e", 0.0f }, { "n", 1.0f }, { "p", 0.7f },
    };
    EXPECT_EQ (values, expected);

    // A byte-order mark in front of the document is no part of it.
    const std::string marked = "\xEF\xBB\xBF<p a=\"0.5\"/>";
    EXPECT_EQ (PresetLibrary::parseVpresetData (marked.data(), marked.size(), error),
               (std::map<juce::String, float> { { "a", 0.5f } }));
    EXPECT_EQ (error, "");

    // An empty map alone does not tell a missing file from one without numbers, so the caller has
    // to look at the error text.
    EXPECT_TRUE (PresetLibrary::parseVpreset (t["missing.vpreset"], error).empty());
    EXPECT_EQ (error, "preset file not found");
}
}

namespace dorvel
{
// Racks on several threads list the same plug-in at once: each walks or hits the
// shared cache, and every answer is whole.
TEST (PresetLibraryThreaded, ConcurrentListingsShareTheCache)
{
    // Set up before the threads start and destroyed after they are joined, so no listing runs
    // while the roots change.
    Roots roots;
    auto& t = roots.tree;
    const juce::String dir = "home/Library/Audio/Presets/Dorvel Audio/Shared Synth/Presets/";
    for (int i = 0; i < 20; ++i)
        t.file (dir + "P" + juce::String (i) + ".vpreset", juce::String ("<p Gain=\"1\"/>"));

    auto script = toySynth ("Shared Synth");
    script.withProgram ({ "Init", {} });
    std::vector<testing::HostedScript> racks;
    // A plug-in instance for each thread, so what the threads share is the library and the folder,
    // not a hosted plug-in.
    for (int i = 0; i < 4; ++i)
        racks.push_back (testing::host (script, "VST3"));

    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (auto& rack : racks)
        threads.emplace_back ([&] {
            for (int n = 0; n < 25; ++n)
            {
                const auto refs = PresetLibrary::list (*rack, rack.description());
                // Whole means 21 entries, the one program and the 20 files, with the program in
                // front. A listing caught half built would miss some of them.
                if (refs.size() != 21 || refs.front().name != "Init")
                    ++wrong;
                // Happens in rounds 0, 5, 10, 15 and 20 of each thread. Just the folder's time
                // changes and not its content, so the expected answer is the same for a fresh walk
                // and for a cached listing.
                if (n % 5 == 0)
                    touch (t[dir]); // makes the entry stale for whoever looks next
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ (wrong.load(), 0);
}
}
