/*
 * Finds a plug-in's vendor preset folders, judges which files can be loaded, and loads one into a
 * live instance. dirsFor turns the folder patterns of table() into existing folders by walking
 * them part by part from the home folder or the file system's root. For loading, targetOf captures
 * the pieces of the instance's state and vendorbytes does the byte-level work: canLoad asks it
 * whether a file fits, while load has it build one new piece, writes that piece and reads the
 * state back. A failure at or after the write puts the earlier state back.
 */
#include "discovery/VendorPresets.h"

#include "discovery/VendorPresetBytes.h"
#include "rack/AudioComponentStandIn.h"
#include "rack/ParamAccess.h"
#include "rack/WholeFile.h"

#include <algorithm>
#include <cstring>

namespace dorvel
{
using vendorbytes::Bytes;

namespace
{
    // The normalised values of the instance's parameter rows, in row order.
    std::vector<float> rowValues (juce::AudioPluginInstance& instance)
    {
        std::vector<float> values;
        for (auto& row : ParamAccess::snapshot (instance, nullptr))
            values.push_back (row.normalized);
        return values;
    }

    // Rows match by position, so a changed row count already means a difference. The negated "<="
    // makes a NaN on either side count as different, which a plain ">" test would miss.
    bool sameRows (const std::vector<float>& before, const std::vector<float>& after)
    {
        if (before.size() != after.size())
            return false;
        for (size_t i = 0; i < before.size(); ++i)
            if (! (std::abs (before[i] - after[i]) <= 0.000001f))
                return false;
        return true;
    }

    // juce::MemoryBlock's own comparison hands null to memcmp for empty blocks.
    bool sameBytes (const juce::MemoryBlock& a, const juce::MemoryBlock& b) noexcept
    {
        return a.getSize() == b.getSize() && (a.isEmpty() || std::memcmp (a.getData(), b.getData(), a.getSize()) == 0);
    }

    juce::Array<juce::File> subFolders (const juce::File& folder)
    {
        return folder.findChildFiles (juce::File::findDirectories, false, "*", juce::File::FollowSymlinks::yes);
    }

    // The plug-in's own folder among the folder's children: its exact (legal) name,
    // else the first sub-folder (by full path, ignoring case) whose plug-in form
    // contains the plug-in's, else the first whose plug-in form is longer than 4
    // characters and starts the plug-in's.
    juce::File pluginFolderIn (const juce::File& folder, const juce::String& pluginName)
    {
        const auto legal = juce::File::createLegalFileName (pluginName);
        if (VendorPresets::isLegalName (legal) && folder.getChildFile (legal).isDirectory())
            return folder.getChildFile (legal);

        const auto wanted = VendorPresets::pluginForm (pluginName);
        // An empty form is contained in every folder's form, so going on would pick the first
        // sub-folder for a plug-in whose name is only punctuation.
        if (wanted.isEmpty())
            return {};

        // Sorted because the file system may list children in any order, and both searches below
        // take the first hit.
        auto children = subFolders (folder);
        std::sort (children.begin(), children.end(), [] (const juce::File& a, const juce::File& b) {
            return a.getFullPathName().compareIgnoreCase (b.getFullPathName()) < 0;
        });

        // "Pro-Q 3" becomes "proq3", which a folder "FabFilter Pro-Q 3" ("fabfilterproq3")
        // contains.
        for (auto& child : children)
            if (VendorPresets::pluginForm (child.getFileName()).contains (wanted))
                return child;
        // The reverse case: a folder "Serum" serves a plug-in "Serum FX", since "serumfx" starts
        // with "serum". The length limit keeps short folder names from claiming unrelated
        // plug-ins.
        for (auto& child : children)
        {
            const auto form = VendorPresets::pluginForm (child.getFileName());
            if (form.length() > 4 && wanted.startsWith (form))
                return child;
        }
        return {};
    }

    // Each call consumes one pattern part, so the depth is bounded by the pattern, not by the
    // disk. A branch that meets a missing folder or an unusable name ends without adding anything.
    void walk (const juce::File& folder, const juce::StringArray& parts, int index, const juce::String& pluginName,
               std::vector<juce::File>& result)
    {
        if (! folder.isDirectory())
            return;
        if (index == parts.size())
        {
            result.push_back (folder);
            return;
        }

        const auto& part = parts[index];
        if (part == "*")
        {
            for (auto& child : subFolders (folder))
                walk (child, parts, index + 1, pluginName, result);
        }
        else if (part == "{plugin}")
        {
            const auto own = pluginFolderIn (folder, pluginName);
            if (own != juce::File())
                walk (own, parts, index + 1, pluginName, result);
        }
        else
        {
            // Checked after the replacement: a plug-in name holding "/" would otherwise turn one
            // part into several path steps.
            const auto name = part.replace ("{plugin}", pluginName);
            if (VendorPresets::isLegalName (name))
                walk (folder.getChildFile (name), parts, index + 1, pluginName, result);
        }
    }
}

//==============================================================================
bool VendorPresets::isLegalName (const juce::String& name)
{
    return name.isNotEmpty() && name != "." && name != ".." && ! name.containsChar ('/');
}

juce::String VendorPresets::manufacturerForm (const juce::String& name)
{
    // Trimming comes first, or a leading blank would cut the name down to nothing.
    auto s = name.trim();
    const auto blank = s.indexOfAnyOf (" \t\r\n");
    if (blank >= 0)
        s = s.substring (0, blank);
    return s.removeCharacters (",.").toLowerCase();
}

juce::String VendorPresets::pluginForm (const juce::String& name)
{
    return name.removeCharacters (" -_.,").toLowerCase();
}

const std::vector<VendorPresets::Format>& VendorPresets::table()
{
    // Built once on first use and kept, so the returned reference stays valid. Row order decides
    // the order of dirsFor's result.
    static const std::vector<Format> formats {
        { "fabfilter", "~/Documents/FabFilter/Presets/{plugin}" },
        { "izotope", "/Library/Application Support/iZotope/*/NKS/{plugin}/Presets" },
        { "*", "~/Documents/Native Instruments/User Content/{plugin}" },
        { "xfer", "/Library/Audio/Presets/Xfer Records/{plugin} Presets" },
        { "waves", "/Applications/Waves/Data/Presets/{plugin}" },
    };
    return formats;
}

std::vector<juce::File> VendorPresets::dirsFor (const juce::PluginDescription& description, const juce::File& home,
                                                const juce::File& fileSystemRoot)
{
    std::vector<juce::File> result;
    const auto maker = manufacturerForm (description.manufacturerName);

    for (auto& row : table())
    {
        // The "*" row applies besides a maker's own row, so one plug-in can collect folders from
        // both.
        if (row.vendor != "*" && ! maker.startsWith (row.vendor))
            continue;

        for (auto& pattern : juce::StringArray::fromTokens (row.folders, ";", ""))
        {
            juce::File base;
            juce::String rest;
            if (pattern.startsWith ("~/"))
            {
                base = home;
                rest = pattern.substring (2);
            }
            else if (pattern.startsWith ("/"))
            {
                base = fileSystemRoot;
                rest = pattern.substring (1);
            }
            else
                continue;

            auto parts = juce::StringArray::fromTokens (rest, "/", "");
            // A doubled or trailing "/" leaves an empty part, which walk would reject as an
            // illegal name, losing the whole pattern.
            parts.removeEmptyStrings();
            walk (base, parts, 0, description.name, result);
        }
    }
    return result;
}

bool VendorPresets::handles (const juce::File& file)
{
    // The extension arrives with its dot, so ".NKSF" is reduced to "nksf" before the lookup. A
    // file without an extension gives the empty text and is not found.
    static const juce::StringArray kinds { "ffp", "fxp", "fxb", "nksf", "nksfx", "toy", "xps" };
    return kinds.contains (file.getFileExtension().fromFirstOccurrenceOf (".", false, false).toLowerCase());
}

bool VendorPresets::mayHoldState (const juce::File& file)
{
    static const juce::StringArray notSettings {
        "png", "jpg", "jpeg", "gif", "svg", "pdf", "rtf", "html", "htm", "md", "wav", "aif", "aiff",
        "mp3", "flac", "ogg", "caf", "dylib", "so", "dll", "exe", "app", "zip", "gz", "dmg", "pkg",
        "ttf", "otf", "plist", "log", "db", "sqlite", "json", "ds_store", "lic", "license", "key"
    };

    // The name tests come before the ones that ask the disk, so most unsuitable files cost no file
    // access.
    if (file.getFileName().startsWith ("."))
        return false;
    if (notSettings.contains (file.getFileExtension().fromFirstOccurrenceOf (".", false, false).toLowerCase()))
        return false;
    if (! file.existsAsFile())
        return false;
    const auto size = file.getSize();
    return size >= 17 && size <= maxFileSize;
}

VendorPresets::Target VendorPresets::targetOf (juce::AudioPluginInstance& instance, const std::vector<juce::File>& bundles)
{
    Target target;
    target.bundles = bundles;
    target.blobs = PluginStateBlobs::read (instance);

    const auto description = instance.getPluginDescription();
    if (description.pluginFormatName == "AudioUnit")
    {
        AudioComponentStandIn::Description codes;
        if (AudioComponentStandIn::codesOfIdentifier (description.fileOrIdentifier, codes))
        {
            // The four characters are read straight from memory. A code of 0x61626364 lies
            // reversed on a little-endian machine and would read "dcba"; swapped, it reads "abcd".
            // When the identifier yields no codes, auSubtype stays empty.
            const auto subtype = juce::ByteOrder::swapIfLittleEndian (codes.subtype); // first byte first
            target.auSubtype = juce::String::fromUTF8 (reinterpret_cast<const char*> (&subtype), 4);
        }
    }
    return target;
}

bool VendorPresets::canLoad (const Target& target, const juce::File& file)
{
    const auto kind = vendorbytes::kindOf (file);
    if (kind == vendorbytes::Kind::ffp)
    {
        // Only the header is read: a listing may pass many large files. Read
        // without waiting, so a FIFO under a preset's name cannot hold the listing.
        juce::MemoryBlock header;
        if (readFileHead (file, 12, header).isNotEmpty() || header.getSize() != 12)
            return false;
        return vendorbytes::ffpHeaderFits (Bytes::of (header), target);
    }

    juce::MemoryBlock bytes;
    readAtMost (file, maxFileSize, bytes);
    return vendorbytes::fits (kind, Bytes::of (bytes), target);
}

juce::String VendorPresets::load (juce::AudioPluginInstance& instance, const juce::File& file,
                                  const juce::String& presetName, const std::vector<juce::File>& bundles)
{
    juce::MemoryBlock bytes;
    if (! readAtMost (file, maxFileSize, bytes) || bytes.getSize() == 0)
        return vendorbytes::text::cannotRead;

    // The target, the whole state and the rows are all taken before anything is written; the
    // checks after the write compare against them, and giveBack needs the old state.
    const auto target = targetOf (instance, bundles);
    juce::MemoryBlock oldState;
    instance.getStateInformation (oldState);
    const auto rowsBefore = rowValues (instance);

    const auto kind = vendorbytes::kindOf (file);
    auto piece = vendorbytes::newPieceFor (kind, Bytes::of (bytes), target, presetName);
    // The instance has not been touched yet, so there is nothing to give back here.
    if (piece.failure.isNotEmpty())
        return piece.failure;

    // Restores the complete state, not just the spliced piece, because taking a new piece may have
    // changed other parts of the plug-in.
    const auto giveBack = [&] {
        instance.setStateInformation (oldState.getData(), static_cast<int> (oldState.getSize()));
    };

    // An empty piece stops here without reaching the write.
    if (piece.bytes.getSize() == 0 || ! PluginStateBlobs::write (instance, piece.key, piece.bytes, presetName))
    {
        giveBack();
        return vendorbytes::text::cannotWrite;
    }

    // Read from the instance again, since a plug-in can accept a state call and still ignore or
    // alter the data.
    const auto after = PluginStateBlobs::read (instance);
    // For "ffp" the wanted values are known, so they are tested directly. Loading a preset that
    // the plug-in already matches therefore counts as success.
    if (kind == vendorbytes::Kind::ffp)
    {
        if (! vendorbytes::holdsValues (after, piece.key, piece.values))
        {
            giveBack();
            return vendorbytes::text::valuesNotTaken;
        }
        return {};
    }

    // Other kinds have no known values to test, so the load fails only if the piece's bytes and
    // the parameter rows both stayed the same. A change in either is enough, and so is the piece
    // missing on one side. A preset equal to the current state is reported as having changed
    // nothing.
    const auto* readBack = vendorbytes::firstWithKey (after, piece.key);
    const auto* before = vendorbytes::firstWithKey (target.blobs, piece.key);
    if (readBack != nullptr && before != nullptr && sameBytes (readBack->data, before->data)
        && sameRows (rowsBefore, rowValues (instance)))
    {
        giveBack();
        return vendorbytes::text::changedNothing (file.getFileName());
    }
    return {};
}
}
