/*
 * Checks the whole path of a rack preset: building a slot object, reading its embedded plug-in
 * XML, reading versions and numbers, choosing the folder, turning names into files, listing,
 * loading and atomic writing. Tests that work in a preset folder point DORVEL_RACK_PRESET_DIR at a
 * scratch folder for their own scope, then ask for the folder before placing files in it by hand.
 * Most checks run over tables of input and expected result, so a new rule is usually one more row.
 * The writer tests at the end pass their target files in directly and look for leftover temporary
 * files next to them.
 */
#include "rack/Base64Block.h"
#include "rack/DataDirectory.h"
#include "rack/ParamAccess.h"
#include "rack/RackPreset.h"
#include "rack/SafeJson.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace dorvel
{
namespace
{
    // Builds an equal description on each call, so a description that was read back can be
    // compared with a fresh one instead of a shared object.
    juce::PluginDescription plugin()
    {
        juce::PluginDescription d;
        d.name = "Slot Plugin";
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = "/plugins/Slot Plugin.vst3";
        d.manufacturerName = "Maker";
        d.version = "1.2.3";
        d.uniqueId = 42;
        return d;
    }

    // A parse failure is recorded but does not stop the test: the caller then gets a void value,
    // and the loops over the tables go on with their next row.
    juce::var parsed (const juce::String& text)
    {
        juce::var v;
        EXPECT_TRUE (SafeJson::parse (text, v).wasOk()) << text;
        return v;
    }

    // A preset file written by hand.
    void writePreset (const juce::File& folder, const juce::String& name, const juce::String& text)
    {
        // A failed ASSERT returns from this helper only, and the calling test carries on. The two
        // false flags give UTF-8 without a byte-order mark, and the null line ending leaves the
        // line breaks in the text as they are.
        ASSERT_TRUE (folder.getChildFile (name + ".dorvel.json").replaceWithText (text, false, false, nullptr));
    }

    // Looks in the folder itself, not below it. The pattern matches any name that contains
    // ".tmp-", including hidden ones that begin with a dot, such as ".Warm.dorvel.json.tmp-1f".
    juce::StringArray temporaryFilesIn (const juce::File& folder)
    {
        juce::StringArray names;
        for (auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*.tmp-*"))
            names.add (f.getFileName());
        return names;
    }

    // Properties come out in the order they were added, so comparing this list checks the order of
    // the members as well as their presence. A value that is no object gives an empty list.
    juce::StringArray keysOf (const juce::var& object)
    {
        juce::StringArray keys;
        if (auto* o = object.getDynamicObject())
            for (auto& p : o->getProperties())
                keys.add (p.name.toString());
        return keys;
    }
}

TEST (RackPreset, TheSlotObjectWritesItsMembersInOrderAndOnlyWhatWasGiven)
{
    // The size is given as 5, so the literal's closing zero byte is not part of the block.
    const juce::MemoryBlock state ("state", 5);
    // Pairs of parameter index and normalised value. Index 3 becomes the key "#3", and 0.25
    // becomes the text "norm:0.2500000".
    const auto exact = ParamAccess::toVar ({ { 0, 0.5f }, { 3, 0.25f } });

    // A slot with a state block and its exact values, edited since its preset.
    const auto full = RackPreset::slotVar (plugin(), "Bright", true, &state, {}, true, exact);
    EXPECT_EQ (keysOf (full), (juce::StringArray { "plugin", "preset_name", "preset_edited", "bypassed",
                                                   "exact_params", "state_b64" }));
    EXPECT_EQ (full["preset_name"].toString(), "Bright");
    EXPECT_TRUE ((bool) full["preset_edited"]);
    EXPECT_TRUE ((bool) full["bypassed"]);
    EXPECT_EQ (full["exact_params"]["#3"].toString(), "norm:0.2500000");
    EXPECT_EQ (full["state_b64"].toString(), base64Block::encode (state));

    // The description comes back from its one-line XML.
    const auto text = full["plugin"].toString();
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    juce::PluginDescription back;
    auto xml = juce::XmlDocument::parse (text);
    // This has to be fatal, because the element is dereferenced straight afterwards.
    ASSERT_NE (xml, nullptr);
    ASSERT_TRUE (back.loadFromXml (*xml));
    // isDuplicateOf() compares what identifies a plug-in, its file and ids, and not its name. That
    // is why the name needs a check of its own.
    EXPECT_TRUE (back.isDuplicateOf (plugin()));
    EXPECT_EQ (back.name, "Slot Plugin");

    // An empty state: the values go under "params"; the preset-edited flag is
    // never written as false, an empty preset name is.
    const juce::MemoryBlock none;
    // The two value arguments swap places compared with the call above: the values now sit in the
    // earlier one and the later one is void, which is what moves them from "exact_params" to
    // "params".
    const auto empty = RackPreset::slotVar (plugin(), "", false, &none, exact, false, {});
    EXPECT_EQ (keysOf (empty), (juce::StringArray { "plugin", "preset_name", "bypassed", "params", "state_b64" }));
    EXPECT_EQ (empty["preset_name"].toString(), "");
    EXPECT_EQ (empty["state_b64"].toString(), "0.");

    // No block given at all, and values that are no object.
    const auto bare = RackPreset::slotVar (plugin(), "", false, nullptr, juce::var ("text"), false,
                                           juce::var (juce::Array<juce::var> { 1, 2 }));
    // The text and the array are dropped without an error and leave no key behind, while
    // "state_b64" is written even for a null block pointer.
    EXPECT_EQ (keysOf (bare), (juce::StringArray { "plugin", "preset_name", "bypassed", "state_b64" }));
    EXPECT_EQ (bare["state_b64"].toString(), "");
}

//==============================================================================
TEST (RackPreset, ASavedDescriptionIsReadOnlyFromPlainXml)
{
    // The form the rack writes, with the framework's XML declaration, comes back whole.
    auto written = RackPreset::slotVar (plugin(), "", false, nullptr, {}, false, {})["plugin"].toString();
    // Makes sure the declaration is really there. Otherwise the read below would not show that it
    // is accepted, while the table further down refuses other processing instructions.
    ASSERT_TRUE (written.startsWith ("<?xml"));
    juce::PluginDescription back;
    ASSERT_TRUE (RackPreset::readDescription (written, back));
    EXPECT_TRUE (back.isDuplicateOf (plugin()));
    EXPECT_EQ (back.manufacturerName, "Maker");

    // The first three rows cover both quote styles, surrounding white space and decoded
    // references: &#65; is decimal and &#x42; hexadecimal, together "AB". A comment in front is
    // allowed, but children, text, CDATA, processing instructions and a DOCTYPE are not. The
    // refused number references are malformed, zero, a surrogate (D800) or above 10FFFF, the last
    // code point; 12345678 is above it too. Of the named references, &nbsp; is refused because
    // plain XML does not define it.
    const std::pair<const char*, const char*> cases[] = { // text, name read (nullptr: refused)
        { "<PLUGIN name=\"Plain\" format=\"VST3\" file=\"/p.vst3\"/>", "Plain" },
        { "  <PLUGIN name='Single'></PLUGIN>\n", "Single" },
        { "<PLUGIN name=\"A &amp; B &lt;&gt; &quot;&apos; &#65;&#x42;\"/>", "A & B <> \"' AB" },
        { "<PLUGIN name=\"x\"><child/></PLUGIN>", nullptr },
        { "<PLUGIN name=\"x\">text</PLUGIN>", nullptr },
        { "<PLUGIN name=\"x\"><![CDATA[text]]></PLUGIN>", nullptr },
        { "<!-- saved --><PLUGIN name=\"Noted\"/>", "Noted" },
        { "<?pi?><PLUGIN name=\"x\"/>", nullptr },
        { "<PLUGIN name=\"x\"/><?pi?>", nullptr },
        { "<!DOCTYPE PLUGIN [<!ENTITY e \"&e;&e;\">]><PLUGIN name=\"&e;\"/>", nullptr },
        { "<PLUGIN name=\"&#x\"/>", nullptr },
        { "<PLUGIN name=\"&#x41\"/>", nullptr },
        { "<PLUGIN name=\"&#0;\"/>", nullptr },
        { "<PLUGIN name=\"&#x110000;\"/>", nullptr },
        { "<PLUGIN name=\"&#xD800;\"/>", nullptr },
        { "<PLUGIN name=\"&#12345678;\"/>", nullptr },
        { "<PLUGIN name=\"&nbsp;\"/>", nullptr },
        { "<PLUGIN name=\"a<b\"/>", nullptr },
        { "<PLUGIN name=\"unterminated/>", nullptr },
        { "<PLUGIN name/>", nullptr },
        { "<PLUGIN name=\"x\"></OTHER>", nullptr },
        { "<OTHER name=\"x\"/>", nullptr }, // plain, but no plug-in description
        { "not xml", nullptr },
        { "", nullptr },
    };
    for (auto& [text, name] : cases)
    {
        // The marker name shows that a refused text leaves the caller's description alone: it must
        // still be there whenever the read returns false.
        juce::PluginDescription d;
        d.name = "untouched";
        const auto ok = RackPreset::readDescription (juce::String::fromUTF8 (text), d);
        EXPECT_EQ (ok, name != nullptr) << text;
        EXPECT_EQ (d.name, name != nullptr ? juce::String::fromUTF8 (name) : juce::String ("untouched")) << text;
    }

    // Channel counts the framework could not negate read as 0.
    juce::PluginDescription d;
    // -2147483648 is the smallest 32-bit integer and has no positive counterpart, so negating it
    // would overflow. Only that count becomes 0; the 2 in the same element is kept.
    ASSERT_TRUE (RackPreset::readDescription ("<PLUGIN name=\"n\" numInputs=\"-2147483648\" numOutputs=\"2\"/>", d));
    EXPECT_EQ (d.numInputChannels, 0);
    EXPECT_EQ (d.numOutputChannels, 2);
}

TEST (RackPreset, VersionsCountByTheirIntegerValueAndOtherTypesAsMissing)
{
    // Fractions are cut off, so 2.9 gives 2 and 0.5 gives 0. 12345678901 does not fit in 32 bits
    // and must survive whole, while 1e300 is held at the largest 64-bit value. A version of 0 or
    // -3 is still a version here; it is for load() to refuse it.
    const std::pair<const char*, std::optional<juce::int64>> versions[] = {
        { "{\"version\": 1}", 1 },
        { "{\"version\": 2.9}", 2 },
        { "{\"version\": 0.5}", 0 },
        { "{\"version\": -3}", -3 },
        { "{\"version\": 12345678901}", 12345678901LL },
        { "{\"version\": 1e300}", std::numeric_limits<juce::int64>::max() },
        { "{\"version\": \"1\"}", std::nullopt },
        { "{\"version\": true}", std::nullopt },
        { "{\"version\": null}", std::nullopt },
        { "{\"version\": [1]}", std::nullopt },
        { "{}", std::nullopt },
        { "[1]", std::nullopt },
    };
    for (auto& [text, expected] : versions)
        EXPECT_EQ (RackPreset::versionOf (parsed (text)), expected) << text;

    // Gain and pan: missing, or not finite as a 32-bit float, read as 0.
    const std::pair<const char*, float> numbers[] = {
        { "{\"g\": -200}", -200.0f },
        { "{\"g\": 1.5}", 1.5f },
        { "{}", 0.0f },
        { "{\"g\": 1e39}", 0.0f },
        { "{\"g\": -1e300}", 0.0f },
        { "{\"g\": \"nan\"}", 0.0f },
        { "{\"g\": \"inf\"}", 0.0f },
        { "{\"g\": \"-6\"}", -6.0f },
        { "{\"g\": {}}", 0.0f },
    };
    // Text is converted here, unlike in versionOf(): "-6" gives -6, though "nan" and "inf" give 0.
    // 1e39 is finite as a double but exceeds the largest float, about 3.4e38, so it would turn
    // into infinity and is read as 0 instead.
    for (auto& [text, expected] : numbers)
        EXPECT_EQ (RackPreset::finiteMember (parsed (text), "g"), expected) << text;
}

//==============================================================================
TEST (RackPreset, TheFolderComesFromTheVariableOrTheDataDirectory)
{
    {
        // Each case has a block of its own, so that its setting of the variable ends before the
        // next case begins.
        testing::ScopedEnv unset ("DORVEL_RACK_PRESET_DIR", std::nullopt);
        EXPECT_EQ (RackPreset::presetDirProblem(), "");
        const auto folder = RackPreset::userPresetDir();
        EXPECT_EQ (folder, sonivaneDataDirectory().getChildFile ("RackPresets"));
        EXPECT_TRUE (folder.isDirectory());
    }
    {
        testing::ScratchFolder scratch;
        const auto wanted = scratch / "made/on the way";
        testing::ScopedEnv set ("DORVEL_RACK_PRESET_DIR", wanted.getFullPathName().toStdString());
        EXPECT_EQ (RackPreset::userPresetDir(), wanted);
        // Nothing in the test creates this folder, so it is userPresetDir() that made it, together
        // with its missing parent "made".
        EXPECT_TRUE (wanted.isDirectory());
        EXPECT_EQ (RackPreset::fileFor ("Warm"), wanted.getChildFile ("Warm.dorvel.json"));
    }
    {
        // Set but relative: no folder at all.
        testing::ScopedEnv relative ("DORVEL_RACK_PRESET_DIR", "relative/presets");
        EXPECT_EQ (RackPreset::presetDirProblem(),
                   "rack preset directory override DORVEL_RACK_PRESET_DIR is not an absolute path");
        // A faulty override does not fall back to the default folder. The callers get an empty
        // File, and listing and loading then behave as if there were no presets.
        EXPECT_EQ (RackPreset::userPresetDir(), juce::File());
        EXPECT_EQ (RackPreset::fileFor ("Warm"), juce::File());
        EXPECT_TRUE (RackPreset::userPresetNames().isEmpty());
        juce::String error;
        EXPECT_TRUE (RackPreset::load ("Warm", error).isVoid());
        EXPECT_EQ (error, "rack preset not found: Warm");
        // A relative path must not be resolved against the working directory either, so nothing
        // may have been created there.
        EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("relative").exists());
    }
}

TEST (RackPreset, EveryNameIsAPlainFileInsideThePresetFolder)
{
    testing::ScratchFolder scratch;
    const auto folder = scratch / "presets";
    testing::ScopedEnv set ("DORVEL_RACK_PRESET_DIR", folder.getFullPathName().toStdString());

    // Slashes and backslashes are removed and dots are kept, so "../../escape" becomes the
    // harmless-looking leaf "....escape". The name ".." plus the suffix gives three dots in a row,
    // which is an ordinary file name and no step to the parent.
    const std::pair<const char*, const char*> cases[] = {
        { "Warm Vocal", "Warm Vocal.dorvel.json" },
        { "a/b", "ab.dorvel.json" },
        { "../../escape", "....escape.dorvel.json" },
        { "back\\slash", "backslash.dorvel.json" },
        { "~", "~.dorvel.json" },
        { "~root", "~root.dorvel.json" },
        { "~/home", "~home.dorvel.json" },
        { "..", "...dorvel.json" },
    };
    for (auto& [name, leaf] : cases)
    {
        const auto file = RackPreset::fileFor (name);
        EXPECT_EQ (file.getParentDirectory(), folder) << name;
        EXPECT_EQ (file.getFileName(), leaf) << name;
        EXPECT_EQ (RackPreset::writeFileAtomically (file, "{}"), "") << name;
        // The path is joined as text on purpose. getChildFile() takes a name that begins with "~"
        // for an absolute path, so it would look for "~root.dorvel.json" outside the folder and
        // miss the file.
        EXPECT_TRUE (juce::File (folder.getFullPathName() + "/" + leaf).existsAsFile()) << name;
    }
    // Equal counts mean that no two names in the table share a file and that the writer left
    // nothing else behind, hidden temporary files included.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), (int) std::size (cases));
}

TEST (RackPreset, ListingNamesThePresetFilesSortedIgnoringCase)
{
    testing::ScratchFolder scratch;
    const auto folder = scratch / "presets";
    testing::ScopedEnv set ("DORVEL_RACK_PRESET_DIR", folder.getFullPathName().toStdString());
    // Asking for the folder also creates it, which has to happen before files can be placed in it.
    ASSERT_TRUE (RackPreset::userPresetDir().isDirectory());

    writePreset (folder, "beta", "{}");
    writePreset (folder, "Alpha", "{}");
    writePreset (folder, "gamma", "{}");
    folder.getChildFile ("notes.txt").replaceWithText ("x");
    // Two entries that must not be listed: the text file above has the wrong suffix, and this one
    // has the right suffix but is a folder.
    folder.getChildFile ("folder.dorvel.json").createDirectory();
    const auto outside = scratch / "linked.json";
    outside.replaceWithText ("{}");
    // The link lies in the preset folder and leads to a file outside it. It counts as a preset,
    // listed under the name of the link and not of the file it leads to.
    ASSERT_TRUE (outside.createSymbolicLink (folder.getChildFile ("Linked.dorvel.json"), true));

    // A comparison by character code would put "Linked" before "beta", since capitals come first.
    // Ignoring case moves it to the end.
    EXPECT_EQ (RackPreset::userPresetNames(), (juce::StringArray { "Alpha", "beta", "gamma", "Linked" }));
}

TEST (RackPreset, LoadingChecksTheFileAndNamesWhatIsWrong)
{
    testing::ScratchFolder scratch;
    const auto folder = scratch / "presets";
    testing::ScopedEnv set ("DORVEL_RACK_PRESET_DIR", folder.getFullPathName().toStdString());
    ASSERT_TRUE (RackPreset::userPresetDir().isDirectory());

    // Builds the message that load() gives for a file it cannot use, which names the preset as
    // well as the full path.
    auto notAPreset = [&] (const char* name)
    {
        return "rack preset \"" + juce::String (name) + "\" is not a rack preset file ("
               + folder.getChildFile (juce::String (name) + ".dorvel.json").getFullPathName() + ")";
    };

    // An empty third column means that the preset loads. A version counts by its integer part: 2.5
    // is 2 and loads, while 3 and 7.2 are refused as newer, the latter reported as 7. The row
    // "two" shows that the "name" member may be absent. The brackets in "deep" balance, yet 64
    // arrays nested inside "slots" are refused like broken text.
    const std::tuple<const char*, juce::String, juce::String> cases[] = { // name, file text, error
        { "good", "{\"version\": 1, \"name\": \"good\", \"slots\": []}", "" },
        { "two", "{\"version\": 2.5, \"slots\": []}", "" },
        { "text", "not json", notAPreset ("text") },
        { "cut", "{\"version\": 1, \"slots\": [", notAPreset ("cut") },
        { "array", "[1, 2]", notAPreset ("array") },
        { "noversion", "{\"slots\": []}", notAPreset ("noversion") },
        { "zero", "{\"version\": 0, \"slots\": []}", notAPreset ("zero") },
        { "textversion", "{\"version\": \"1\", \"slots\": []}", notAPreset ("textversion") },
        { "noslots", "{\"version\": 1}", notAPreset ("noslots") },
        { "slotsobject", "{\"version\": 1, \"slots\": {}}", notAPreset ("slotsobject") },
        { "deep", "{\"version\": 1, \"slots\": [" + juce::String::repeatedString ("[", 64)
                      + juce::String::repeatedString ("]", 64) + "]}", notAPreset ("deep") },
        { "newer", "{\"version\": 3, \"slots\": []}", "rack preset \"newer\" was saved by a newer Sonivane (version 3)" },
        { "newerstill", "{\"version\": 7.2, \"slots\": []}",
          "rack preset \"newerstill\" was saved by a newer Sonivane (version 7)" },
    };
    for (auto& [name, text, expected] : cases)
    {
        writePreset (folder, name, text);
        juce::String error;
        // The result and the error must agree: the value is void exactly when there is a message.
        const auto rack = RackPreset::load (name, error);
        EXPECT_EQ (error, expected) << name;
        EXPECT_EQ (rack.isVoid(), expected.isNotEmpty()) << name;
    }

    juce::String error;
    EXPECT_TRUE (RackPreset::load ("absent", error).isVoid());
    EXPECT_EQ (error, "rack preset not found: absent");

    // A name with a slash finds the file saved under its legal name.
    writePreset (folder, "ab", "{\"version\": 1, \"slots\": []}");
    // The string still holds the message about "absent". It is emptied so that the check below
    // sees only what this load writes.
    error.clear();
    EXPECT_FALSE (RackPreset::load ("a/b", error).isVoid());
    EXPECT_EQ (error, "");
}

//==============================================================================
TEST (RackPreset, TheAtomicWriterStartsFromAnEmptyTemporaryFile)
{
    testing::ScratchFolder scratch;
    const auto target = scratch / "Warm.dorvel.json";
    // The writer is told which temporary file to use, so the test can plant a leftover under that
    // very name beforehand.
    const auto temporary = scratch / ".Warm.dorvel.json.tmp-1f";

    // A longer leftover of the same name is not appended to or kept in part.
    ASSERT_TRUE (temporary.replaceWithText ("a leftover that is much longer than the text"));
    EXPECT_EQ (RackPreset::writeFileAtomicallyVia (target, temporary, "{\"a\": 1}"), "");
    EXPECT_EQ (target.loadFileAsString(), "{\"a\": 1}");
    EXPECT_FALSE (temporary.exists());

    // A leftover link is removed, never written through.
    const auto elsewhere = scratch / "elsewhere.txt";
    ASSERT_TRUE (elsewhere.replaceWithText ("keep me"));
    // The call is made on the file the link leads to, and the argument is the link to create, so
    // the temporary name now points at elsewhere.txt.
    ASSERT_TRUE (elsewhere.createSymbolicLink (temporary, true));
    EXPECT_EQ (RackPreset::writeFileAtomicallyVia (target, temporary, "{\"b\": 2}"), "");
    EXPECT_EQ (target.loadFileAsString(), "{\"b\": 2}");
    EXPECT_EQ (elsewhere.loadFileAsString(), "keep me");
    // Renaming moves a link itself and not what it leads to. Had the writer kept the planted link,
    // the preset would now be a link to a foreign file.
    EXPECT_FALSE (target.isSymbolicLink());

    // Text goes out as UTF-8 without a byte-order mark or changed line ends.
    const auto text = juce::String::fromUTF8 ("{\r\n  \"name\": \"caf\xc3\xa9\"\n}");
    // The text mixes both kinds of line end and has one character that takes two bytes in UTF-8,
    // so a conversion of either would change the bytes.
    EXPECT_EQ (RackPreset::writeFileAtomically (target, text), "");
    juce::MemoryBlock bytes;
    ASSERT_TRUE (target.loadFileAsData (bytes));
    EXPECT_EQ (bytes.toString(), text);
    // The size rules out extra bytes around the text, such as a three-byte mark in front.
    EXPECT_EQ (bytes.getSize(), (size_t) text.getNumBytesAsUTF8());
    EXPECT_TRUE (temporaryFilesIn (scratch.file()).isEmpty());
}

TEST (RackPreset, AFailedWriteLeavesNoTemporaryFileAndTheOldFileAsItWas)
{
    testing::ScratchFolder scratch;

    // The rename fails: the target is a folder.
    const auto target = scratch / "Busy.dorvel.json";
    // create() makes missing parent folders, so the target becomes a folder with something in it,
    // and a file cannot be renamed over that.
    ASSERT_TRUE (target.getChildFile ("inside").create());
    EXPECT_EQ (RackPreset::writeFileAtomically (target, "{}"),
               "could not write rack preset to " + target.getFullPathName() + ": Is a directory");
    EXPECT_TRUE (target.getChildFile ("inside").existsAsFile());
    EXPECT_TRUE (temporaryFilesIn (scratch.file()).isEmpty());

    // The temporary file cannot be made: the folder is gone.
    const auto nowhere = scratch / "missing/Gone.dorvel.json";
    // The writer does not make missing folders. Only the start of the message is compared, as the
    // reason after the colon comes from the system.
    const auto error = RackPreset::writeFileAtomically (nowhere, "{}");
    EXPECT_TRUE (error.startsWith ("could not write rack preset to " + nowhere.getFullPathName() + ": ")) << error;
    EXPECT_FALSE (nowhere.exists());

    // A read-only folder keeps its old preset.
    if (::geteuid() != 0)
    {
        // Root may write into read-only folders regardless of their permissions, so the case would
        // prove nothing there.
        const auto folder = scratch / "locked";
        const auto old = folder.getChildFile ("Old.dorvel.json");
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (old.replaceWithText ("old"));
        // Only the folder is locked; the file in it stays writable. A writer that changed the file
        // in place would therefore succeed, whereas making a temporary file beside it fails.
        ASSERT_TRUE (folder.setReadOnly (true));
        EXPECT_NE (RackPreset::writeFileAtomically (old, "new"), "");
        // Undone before the test ends, because files in a read-only folder cannot be deleted.
        folder.setReadOnly (false);
        EXPECT_EQ (old.loadFileAsString(), "old");
        EXPECT_TRUE (temporaryFilesIn (folder).isEmpty());
    }
}
}
