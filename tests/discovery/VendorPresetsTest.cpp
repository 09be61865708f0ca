/*
 * Exercises VendorPresets against temporary folders and scripted plug-ins: which preset folders it
 * finds, which files it accepts, and what a load does to a plug-in's state. A load test builds an
 * old state piece and a preset file from the fixtures, hosts a script holding that piece, calls
 * load, then reads the state back and compares it byte for byte with a newly built expected piece.
 * An empty answer from load means success; otherwise it is the message for the user. Temporary
 * trees and hosted plug-ins are created inside the tests, so no test relies on another.
 */
#include "discovery/VendorPresetBytes.h"
#include "discovery/VendorPresets.h"
#include "tests/discovery/HostedForTest.h"
#include "tests/discovery/TempTree.h"
#include "tests/discovery/VendorFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace dorvel
{
namespace
{
    namespace fx = testing::fixtures;
    using plist::Value;

    // The format is the same for all folder cases, so their results differ by name and maker
    // alone.
    juce::PluginDescription described (const juce::String& name, const juce::String& maker)
    {
        juce::PluginDescription d;
        d.name = name;
        d.manufacturerName = maker;
        d.pluginFormatName = "VST3";
        return d;
    }

    // Strips the temporary location so that results compare with fixed strings. The order is kept,
    // which makes it part of the comparison.
    std::vector<juce::String> relativeTo (const juce::File& base, const std::vector<juce::File>& dirs)
    {
        std::vector<juce::String> out;
        for (auto& d : dirs)
            out.push_back (d.getRelativePathFrom (base));
        return out;
    }

    // The entries become the plug-in's class info, and their keys are the ones pieceOf looks up
    // later. The identifier matters just where a test needs the Audio Unit subtype.
    testing::PluginScript auScript (const juce::String& name, std::vector<std::pair<std::string, Value>> entries,
                                    const juce::String& identifier = {})
    {
        testing::PluginScript s;
        s.name = name;
        s.identifier = identifier;
        s.withRawState (testing::classInfo (entries));
        return s;
    }

    // The component bytes given here come back from pieceOf under "IComponent".
    testing::PluginScript vst3Script (const juce::String& name, const juce::MemoryBlock& component)
    {
        testing::PluginScript s;
        s.name = name;
        s.withRawState (testing::vst3State (component));
        return s;
    }

    // The first piece of an instance's state under a key.
    juce::MemoryBlock pieceOf (juce::AudioPluginInstance& instance, const juce::String& key)
    {
        for (auto& b : PluginStateBlobs::read (instance))
            if (b.key == key)
                return b.data;
        // A missing key gives an empty block, so comparing it with a fixture piece fails instead
        // of crashing.
        return {};
    }
}

TEST (VendorPresets, FoldersOfTheFiveVendors)
{
    testing::TempTree tree;
    // Home and root are separate folders of the tree and are passed to dirsFor, so the expected
    // lists depend on what is created here and not on presets installed on the machine.
    const auto home = tree.folder ("home");
    const auto root = tree.folder ("root");

    tree.folder ("home/Documents/FabFilter/Presets/Pro-Q 3");
    tree.folder ("home/Documents/FabFilter/Presets/FabFilter Pro-C 2");   // by containment
    tree.folder ("home/Documents/FabFilter/Presets/Pro-L");               // "prol": 4 characters, no prefix match
    tree.folder ("home/Documents/Native Instruments/User Content/Pro-Q 3");
    tree.folder ("home/Documents/Native Instruments/User Content/Serum"); // by prefix for Serum FX
    tree.folder ("root/Library/Audio/Presets/Xfer Records/Serum Presets");
    tree.folder ("root/Library/Application Support/iZotope/Ozone 9/NKS/Ozone 9/Presets");
    // The plug-in's folder sits under another product's NKS folder and is still expected for Ozone
    // 9.
    tree.folder ("root/Library/Application Support/iZotope/Neutron/NKS/Ozone 9/Presets");
    // An NKS folder with nothing in it must add no result.
    tree.folder ("root/Library/Application Support/iZotope/Empty/NKS");
    tree.folder ("root/Applications/Waves/Data/Presets/Q10");

    struct Case
    {
        juce::String name, maker;
        std::vector<juce::String> expected; // relative to the test's folder; iZotope's order is the file system's
    };
    // The cases pair near misses: Serum FX reaches the "Serum" user content but not "Serum
    // Presets", and Q10 from another maker finds nothing although the folder name fits. "iZotope,
    // Inc." must still lead to the "iZotope" folder.
    const Case cases[] = {
        { "Pro-Q 3", "FabFilter", { "home/Documents/FabFilter/Presets/Pro-Q 3",
                                    "home/Documents/Native Instruments/User Content/Pro-Q 3" } },
        { "Pro-C 2", "FabFilter", { "home/Documents/FabFilter/Presets/FabFilter Pro-C 2" } },
        { "Pro-L 2", "FabFilter", {} },
        { "Serum", "Xfer Records", { "home/Documents/Native Instruments/User Content/Serum",
                                     "root/Library/Audio/Presets/Xfer Records/Serum Presets" } },
        { "Serum FX", "Xfer Records", { "home/Documents/Native Instruments/User Content/Serum" } },
        { "Ozone 9", "iZotope, Inc.", { "root/Library/Application Support/iZotope/Neutron/NKS/Ozone 9/Presets",
                                        "root/Library/Application Support/iZotope/Ozone 9/NKS/Ozone 9/Presets" } },
        { "Q10", "Waves", { "root/Applications/Waves/Data/Presets/Q10" } },
        { "Q10", "Other Audio", {} },
        { "../../root", "Xfer Records", {} }, // a name is never a path
    };
    for (auto& c : cases)
    {
        auto dirs = relativeTo (tree.root, VendorPresets::dirsFor (described (c.name, c.maker), home, root));
        // Sorting makes the file system's order predictable, with Neutron before Ozone 9. Results
        // for other makers stay unsorted, so their order is tested too.
        if (c.maker.startsWith ("iZotope"))
            std::sort (dirs.begin(), dirs.end());
        EXPECT_EQ (dirs, c.expected) << c.name << " by " << c.maker;
    }
}

// Checks two separate filters: handles is asked about paths that were not created, so the name has
// to be enough, while mayHoldState is also tested on size and on what exists on disk.
TEST (VendorPresets, KindsAndFilesWorthProbing)
{
    testing::TempTree tree;
    // The content is the same filler throughout, so a differing answer can come from the name or
    // the size but not from the bytes.
    auto sized = [&] (const juce::String& name, size_t size) {
        juce::MemoryBlock b (size);
        b.fillWith ('x');
        return tree.file (name, b);
    };

    // The upper-case names show that case does not matter.
    for (auto* name : { "a.ffp", "a.FXP", "a.fxb", "a.nksf", "a.NKSFX", "a.toy", "a.xps" })
        EXPECT_TRUE (VendorPresets::handles (tree[name])) << name;
    // "ffp" without a dot is a bare file name, not an extension, and "nks" is not accepted just
    // because "nksf" is.
    for (auto* name : { "a.vstpreset", "a.aupreset", "a.vpreset", "a.nks", "ffp" })
        EXPECT_FALSE (VendorPresets::handles (tree[name])) << name;

    // The sizes sit on both sides of each limit: 16 bytes is refused and 17 accepted, 8388608 (8 *
    // 1024 * 1024) accepted and one byte more refused. The first three have a fitting size and are
    // refused by name, and a folder is refused even with a data file's extension.
    const std::pair<juce::File, bool> cases[] = {
        { sized (".DS_Store", 100), false },
        { sized ("notes.JSON", 100), false },
        { sized ("cover.png", 100), false },
        { sized ("small.dat", 16), false },
        { sized ("enough.dat", 17), true },
        { sized ("noextension", 17), true },
        { sized ("largest.bin", 8388608), true },
        { sized ("too large.bin", 8388609), false },
        { tree["missing.dat"], false },
        { tree.folder ("folder.dat"), false },
    };
    for (auto& [file, worth] : cases)
        EXPECT_EQ (VendorPresets::mayHoldState (file), worth) << file.getFileName();
}

TEST (VendorPresets, FfpLoadsIntoTheFfbsPieceAndIsChecked)
{
    testing::TempTree tree;
    const auto preset = tree.file ("Warm.ffp", fx::ffp ("Pq3x", 7, { 0.9f, 0.8f, 0.7f }));
    // Five values against the preset's three: the piece must take over the preset's count and
    // shrink, from 47 bytes to 40 with the longer name, rather than overwrite the first three
    // values in place.
    const auto oldPiece = fx::ffbs ("Pq3x", { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f }, "Old");

    auto hosted = testing::host (auScript ("FFBS Taker", { { "vstdata", testing::dataValue (oldPiece) } }), "AudioUnit");
    const auto target = VendorPresets::targetOf (*hosted, {});
    EXPECT_TRUE (VendorPresets::canLoad (target, preset));

    EXPECT_EQ (VendorPresets::load (*hosted, preset, "Warm", {}), "");
    // The expected piece uses the same default header and kept values as the old one, so equality
    // also proves that a load leaves these two fields alone.
    EXPECT_TRUE (pieceOf (*hosted, "vstdata") == fx::ffbs ("Pq3x", { 0.9f, 0.8f, 0.7f }, "Warm"));
    // The name passed to load must reach the state's own "name" entry as well as the piece.
    EXPECT_TRUE (testing::classInfoOf (hosted.state()).find ("name")->isString ("Warm"));
}

// Here the state has no "FFBS" piece to supply a tag, so the preset's "Gn01" has to be matched
// with the subtype in the plug-in's identifier.
TEST (VendorPresets, FfpLoadsIntoAnAudioUnitParameterSectionBySubtype)
{
    testing::TempTree tree;
    const auto preset = tree.file ("Loud.ffp", fx::ffp ("Gn01", 1, { 0.9f, 0.8f }));

    auto script = auScript ("Section Taker", { { "data", testing::dataValue (fx::auSection ({ { 0, 0.1f }, { 1, 0.2f }, { 2, 0.3f } })) } },
                            "AudioUnit:Effects/aufx,Gn01,Dorv");
    // The parameters start at the values in the section, so state and parameters agree before the
    // load.
    script.withParam (testing::ParamScript::linear ("A", 0.1f))
        .withParam (testing::ParamScript::linear ("B", 0.2f))
        .withParam (testing::ParamScript::linear ("C", 0.3f));
    // Has to be set before hosting, since the hosted plug-in is made from the script. The
    // parameter checks at the end need the written section to reach the parameters.
    script.onSetState = testing::takesDataSection();
    auto hosted = testing::host (script, "AudioUnit");

    EXPECT_EQ (VendorPresets::targetOf (*hosted, {}).auSubtype, "Gn01");
    EXPECT_EQ (VendorPresets::load (*hosted, preset, "Loud", {}), "");
    // The preset's two values go to ids 0 and 1 by position; id 2 has no counterpart and keeps
    // 0.3.
    EXPECT_TRUE (pieceOf (*hosted, "data") == fx::auSection ({ { 0, 0.9f }, { 1, 0.8f }, { 2, 0.3f } }));
    EXPECT_FLOAT_EQ (hosted->getParameters()[0]->getValue(), 0.9f);
    EXPECT_FLOAT_EQ (hosted->getParameters()[2]->getValue(), 0.3f);
}

// Runs load through its failures and checks three things for each: the message, that the state
// equals the one before, and how often the plug-in's state was set. The last tells a refusal
// before writing (0) from a write that was undone (2).
TEST (VendorPresets, FailedLoadsHandTheEarlierStateBack)
{
    testing::TempTree tree;
    const auto oldPiece = fx::ffbs ("Pq3x", { 0.1f, 0.2f }, "Old");
    auto brokenPiece = oldPiece; // its name runs past its end
    // Leaves 34 of 35 bytes: the length field still says 3, but two bytes of "Old" remain.
    brokenPiece.setSize (brokenPiece.getSize() - 1);
    const auto ownState = fx::ownPiece ("TOYS", "gain=0.1");

    struct Case
    {
        const char* what;
        testing::PluginScript script;
        const char* formatName;
        juce::File file;
        juce::String answer;
        int stateSets; // writes plus the state handed back
    };

    // Takes the script by value, so the flag is set on a copy.
    auto ignoring = [] (testing::PluginScript s) { s.ignoresState = true; return s; };

    std::vector<Case> cases;
    // The tag matches, so the load gets as far as writing; the failure shows when the values are
    // checked afterwards. The subfolders a to h keep files of the same name apart.
    cases.push_back ({ "ffp values not taken", ignoring (auScript ("Ignores", { { "vstdata", testing::dataValue (oldPiece) } })),
                       "AudioUnit", tree.file ("a/Warm.ffp", fx::ffp ("Pq3x", 1, { 0.9f })),
                       vendorbytes::text::valuesNotTaken, 2 });
    cases.push_back ({ "empty new piece", auScript ("Broken", { { "vstdata", testing::dataValue (brokenPiece) } }),
                       "AudioUnit", tree.file ("b/Warm.ffp", fx::ffp ("Pq3x", 1, { 0.9f })),
                       vendorbytes::text::cannotWrite, 1 });
    // A VST3 state has no value check like the one for "ffp", so an unchanged state is what
    // reveals the refusal. The message names the file without its folder.
    cases.push_back ({ "state read back unchanged", ignoring (vst3Script ("Ignores Vst3", ownState)), "VST3",
                       tree.file ("c/Same.fxp", fx::fxpProgram (fx::ownPiece ("TOYS", "gain=0.9"))),
                       "loading Same.fxp changed nothing: the plugin refused it or it equals the current settings", 2 });
    // The file is a valid program, but its chunk starts with "ELSE" where the plug-in's state has
    // "TOYS", so nothing is written.
    cases.push_back ({ "nothing of this plug-in", vst3Script ("Unrelated", ownState), "VST3",
                       tree.file ("d/Other.fxp", fx::fxpProgram (fx::ownPiece ("ELSE", "x"))), vendorbytes::text::noSettings, 0 });
    cases.push_back ({ "another plug-in's ffp", auScript ("Another", { { "vstdata", testing::dataValue (oldPiece) } }),
                       "AudioUnit", tree.file ("e/Warm.ffp", fx::ffp ("Zzzz", 1, { 0.9f })),
                       "this preset belongs to another plugin (Zzzz)", 0 });
    cases.push_back ({ "missing file", vst3Script ("Missing", ownState), "VST3", tree["f/none.fxp"], vendorbytes::text::cannotRead, 0 });
    cases.push_back ({ "empty file", vst3Script ("Empty", ownState), "VST3", tree.file ("g/empty.fxp", juce::MemoryBlock()),
                       vendorbytes::text::cannotRead, 0 });
    // One byte above the 8388608 that mayHoldState still accepts.
    juce::MemoryBlock big (8388609);
    big.fillWith (0);
    cases.push_back ({ "file over 8 MiB", vst3Script ("Big", ownState), "VST3", tree.file ("h/big.fxb", big),
                       vendorbytes::text::cannotRead, 0 });

    for (auto& c : cases)
    {
        auto hosted = testing::host (c.script, c.formatName);
        // Taken after hosting and before the load, so it is the state that a failed load has to
        // restore.
        const auto before = hosted.state();
        EXPECT_EQ (VendorPresets::load (*hosted, c.file, "Warm", {}), c.answer) << c.what;
        EXPECT_TRUE (hosted.state() == before) << c.what;
        EXPECT_EQ (hosted.plugin().counts().stateSets, c.stateSets) << c.what;
    }
}

// Wraps one preset piece in different containers and expects the same bytes in the plug-in's state
// afterwards. The wrapper, its length fields and padding must not leak into the result.
TEST (VendorPresets, EveryOtherKindSplicesThePluginsStateFromTheFile)
{
    testing::TempTree tree;
    const auto current = fx::ownPiece ("TOYS", "gain=0.1;tone=0.2");
    const auto preset = fx::ownPiece ("TOYS", "gain=0.9;tone=0.7");

    // The preset is 25 bytes long, so the "PCHK" data is odd in both NKS files (25, and 29 with
    // the length in front) and gets a pad byte that must not reach the state. The length before
    // the piece is big-endian in two files and little-endian in the "toy" one.
    const std::pair<const char*, juce::MemoryBlock> files[] = {
        { "Prog.fxp", fx::fxpProgram (preset) },
        { "Bank.fxb", fx::fxbBank (preset) },
        { "Kit.nksf", fx::nks (preset) },
        { "Fx.nksfx", fx::nks (fx::join ({ fx::be32 ((juce::uint32) preset.getSize()), preset })) },
        { "Tone.toy", fx::join ({ fx::bytes ("TOY1"), fx::le32 ((juce::uint32) preset.getSize()), preset }) },
        { "probed.dat", fx::join ({ fx::bytes ("HEADER"), fx::be32 ((juce::uint32) preset.getSize()), preset }) },
    };
    for (auto& [name, bytes] : files)
    {
        // A new instance for each file: otherwise the second file would load settings the plug-in
        // already has.
        auto hosted = testing::host (vst3Script ("Toy Synth", current), "VST3");
        const auto file = tree.file (name, bytes);
        EXPECT_TRUE (VendorPresets::canLoad (VendorPresets::targetOf (*hosted, {}), file)) << name;
        EXPECT_EQ (VendorPresets::load (*hosted, file, "Warm", {}), "") << name;
        EXPECT_TRUE (pieceOf (*hosted, "IComponent") == preset) << name;
    }

    // A text preset replaces the chunk of the bank inside an Audio Unit's piece.
    const auto bankPiece = fx::join ({ fx::bytes ("PFX!0123456789ab"), fx::fxbBank (fx::bytes ("TOYPRESET;gain=0.1;")) });
    auto hosted = testing::host (auScript ("Bank Holder", { { "vstdata", testing::dataValue (bankPiece) } }), "AudioUnit");
    // The text has neither magic nor length. It is as long as the old chunk, 19 bytes, so the
    // sizes in the bank header stay the same and the 16 bytes before the bank must survive.
    const auto text = tree.file ("Bright.toy", juce::String ("TOYPRESET;gain=0.9;"));
    EXPECT_EQ (VendorPresets::load (*hosted, text, "Bright", {}), "");
    EXPECT_TRUE (pieceOf (*hosted, "vstdata") == fx::join ({ fx::bytes ("PFX!0123456789ab"), fx::fxbBank (fx::bytes ("TOYPRESET;gain=0.9;")) }));

    // An "xps" parameter list goes into the Waves piece of its plug-in.
    auto waves = testing::host (auScript ("Q10", { { "wv", testing::dataValue (fx::wavesPiece ("Q10s", "Q10", "0 0")) } }), "AudioUnit");
    // The piece's code "Q10s" is the second entry of the list, so matching the first alone would
    // miss it. The parameter text grows from 3 to 5 bytes, so both lengths in the piece must grow
    // by 2 while the tail stays.
    const auto xps = tree.file ("Warm.xps", fx::xps ("Q10m,Q10s", "", "Q10", "1 2 3"));
    EXPECT_TRUE (VendorPresets::canLoad (VendorPresets::targetOf (*waves, {}), xps));
    EXPECT_EQ (VendorPresets::load (*waves, xps, "Warm", {}), "");
    EXPECT_TRUE (pieceOf (*waves, "wv") == fx::wavesPiece ("Q10s", "Q10", "1 2 3"));
}

TEST (VendorPresets, CanLoadReadsOnlyWhatItNeeds)
{
    testing::TempTree tree;
    auto hosted = testing::host (auScript ("FFBS Holder", { { "vstdata", testing::dataValue (fx::ffbs ("Pq3x", { 0.1f }, "Old")) } }), "AudioUnit");
    const auto bundle = tree.folder ("Pro-Q 3.component");
    // The file name carries the tag and a version, 7, and the bundle is what makes this version
    // known to the target.
    tree.file ("Pro-Q 3.component/Contents/Resources/PresetMap_Pq3x_7.ffpresetmap", juce::String ("map"));
    const auto target = VendorPresets::targetOf (*hosted, { bundle });

    // The "ffp" test reads 12 bytes: a count or values beyond them do not matter to it.
    EXPECT_TRUE (VendorPresets::canLoad (target, tree.file ("header only.ffp", fx::join ({ fx::bytes ("Pq3x"), fx::le32 (8), fx::le32 (99) }))));
    // Version 7 equals the one in the map's name and is refused, while the 8 above passes: a
    // preset has to be newer than the map.
    EXPECT_FALSE (VendorPresets::canLoad (target, tree.file ("older.ffp", fx::ffp ("Pq3x", 7, { 0.5f }))));
    // Four bytes hold the right tag but not the full 12-byte header.
    EXPECT_FALSE (VendorPresets::canLoad (target, tree.file ("short.ffp", fx::bytes ("Pq3x"))));
    EXPECT_FALSE (VendorPresets::canLoad (target, tree["missing.ffp"]));
    // A FIFO under a preset's name has no writer: the test must not wait for one.
    ASSERT_EQ (::mkfifo (tree["waiting.ffp"].getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_FALSE (VendorPresets::canLoad (target, tree["waiting.ffp"]));
    // load receives the bundle itself instead of a prepared target, and must come to the same
    // refusal, this time with a message.
    EXPECT_EQ (VendorPresets::load (*hosted, tree["older.ffp"], "Older", { bundle }), vendorbytes::text::olderVersion);
}
}
