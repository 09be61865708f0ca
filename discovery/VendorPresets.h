#pragma once

#include "discovery/PluginStateBlobs.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace dorvel
{
// Preset files in the plug-in makers' own formats. Knows where five vendors keep
// presets, recognises the vendor preset kinds by extension, decides whether a
// file fits a plug-in instance, and loads one by splicing its data into one named
// piece of the plug-in's saved state (a StateBlob), handing the state back and
// checking that the plug-in took it; when it did not, the earlier state goes back.
//
// Preset files are untrusted: every offset and length is checked against the real
// size in 64-bit arithmetic, bytes are searched as bytes, and files larger than
// maxFileSize are never read whole. Nothing here keeps state between calls.
struct VendorPresets
{
    // One row of the vendor table: a prefix of the manufacturer form of the
    // plug-in's manufacturer ("*" for every one) and ";"-separated folder patterns
    // starting with "~/" (the home folder) or "/" (the file system's root), whose
    // parts are literal names ("{plugin}" inside one is the plug-in's name), "*"
    // (every sub-folder) or exactly "{plugin}" (the plug-in's own folder by name).
    struct Format
    {
        juce::String vendor;
        juce::String folders;
    };

    // What a vendor file is loaded into.
    struct Target
    {
        std::vector<StateBlob> blobs;     // the pieces of the plug-in's state when the target was made
        juce::String auSubtype;           // for an Audio Unit: the subtype code of its identifier
        std::vector<juce::File> bundles;  // the plug-in's bundle folders
    };

    using FloatList = std::vector<float>;

    static constexpr juce::int64 maxFileSize = 8388608;

    static const std::vector<Format>& table();

    // The plug-in's vendor folders that exist, in table order. "/" patterns start
    // at `fileSystemRoot`.
    static std::vector<juce::File> dirsFor (const juce::PluginDescription& description, const juce::File& home,
                                            const juce::File& fileSystemRoot = juce::File ("/"));

    // Whether the file's extension is a vendor preset kind (ffp, fxp, fxb, nksf,
    // nksfx, toy, xps; any case).
    static bool handles (const juce::File& file);

    // Whether a file of another kind is worth probing: not hidden, not of a kind
    // that never holds settings, 17 bytes to 8 MiB.
    static bool mayHoldState (const juce::File& file);

    static Target targetOf (juce::AudioPluginInstance& instance, const std::vector<juce::File>& bundles);

    // Whether the file can be spliced into the target's state; any failure is false.
    static bool canLoad (const Target& target, const juce::File& file);

    // Loads the file into the instance: the empty text on success, else the reason.
    static juce::String load (juce::AudioPluginInstance& instance, const juce::File& file,
                              const juce::String& presetName, const std::vector<juce::File>& bundles);

    // Whether the text names one entry of a folder: not empty, not "." or "..", and
    // without "/".
    static bool isLegalName (const juce::String& name);

    // The manufacturer form of a name: trimmed, cut at its first blank, without
    // "," and ".", lower-cased ("iZotope, Inc." gives "izotope").
    static juce::String manufacturerForm (const juce::String& name);

    // The plug-in form of a name: without " ", "-", "_", "." and ",", lower-cased.
    static juce::String pluginForm (const juce::String& name);
};
}
