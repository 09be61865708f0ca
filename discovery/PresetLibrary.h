#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <vector>

namespace dorvel
{
// One preset of a hosted plug-in: a program of its own ("factory") or a file.
struct PresetRef
{
    juce::String name;         // the program's name, or the file name without its extension
    juce::String source;       // "factory", "vendor" or "user"
    juce::String category;     // the file's folder below the walked folder, "/"-separated; empty at its top
    int programIndex = -1;     // the program number for "factory", -1 for files
    juce::File file;           // the preset file; none for programs
    bool loadable = true;      // whether PresetLibrary::load will try to load it
};

// The folders the platform's preset folders hang from: the user's home folder and
// the root of the file system ("/Library/...", "/Users/Shared", "/Applications").
// They are data, so that tests can put a whole tree of them in a folder of theirs.
struct PresetRoots
{
    juce::File home;
    juce::File fileSystemRoot;

    // The roots in force: the innermost ScopedPresetRoots, else the user's home
    // folder and "/".
    static PresetRoots current();
};

// Replaces PresetRoots::current() for the whole process during its lifetime.
class ScopedPresetRoots
{
public:
    explicit ScopedPresetRoots (PresetRoots roots);
    ~ScopedPresetRoots();

    ScopedPresetRoots (const ScopedPresetRoots&) = delete;
    ScopedPresetRoots& operator= (const ScopedPresetRoots&) = delete;

private:
    bool hadPrevious = false;
    PresetRoots previous;
};

// Where a listing looks.
struct PresetSearch
{
    std::vector<juce::File> roots;          // the standard preset roots
    std::vector<juce::File> bundles;        // the plug-in's bundles (factory preset folders, preset maps)
    std::vector<juce::File> componentDirs;  // the Audio Unit component folders the bundles are sought in
    std::vector<juce::File> vendorDirs;     // the plug-in's vendor preset folders

    // The default search of a plug-in. An empty list of component folders selects
    // the standard ones. Uses PresetRoots::current() unless roots are given.
    static PresetSearch defaults (const juce::PluginDescription& description,
                                  const std::vector<juce::File>& componentDirs);
    static PresetSearch defaults (const juce::PluginDescription& description,
                                  const std::vector<juce::File>& componentDirs, const PresetRoots& roots);
};

// Lists the presets of one hosted plug-in (its named programs, then preset files
// from its vendor folders, its folders under the standard roots and its bundles'
// preset folders) and loads one into an instance. Keeps no per-rack state: the
// file part of every listing lives in one process-wide cache, fresh for 300000 ms
// and while none of its watched folders changed. Any thread may call; the
// instance passed in is used only by the caller during the call.
struct PresetLibrary
{
    static constexpr juce::uint32 cacheLifetimeMs = 300000;
    static constexpr int maxProbes = 4000;

    // The plug-in's preset folders under the roots of the search, at most one per
    // root, in root order.
    static std::vector<juce::File> presetDirsFor (const juce::PluginDescription& description,
                                                  const PresetSearch& search);

    // Programs first (in program order), then the files in walk order; the cached
    // listing of the default search.
    static std::vector<PresetRef> list (juce::AudioPluginInstance& instance, const juce::PluginDescription& description);
    static std::vector<PresetRef> list (juce::AudioPluginInstance& instance, const juce::PluginDescription& description,
                                        const PresetSearch& search);

    // The instance's named programs followed by the file refs.
    static std::vector<PresetRef> withFactory (juce::AudioPluginInstance& instance, const std::vector<PresetRef>& files);

    // Walks the folders of the search and answers the file presets only; no cache.
    static std::vector<PresetRef> walkFiles (juce::AudioPluginInstance& instance, const juce::PluginDescription& description,
                                             const PresetSearch& search);

    // The JSON array that list_presets answers.
    static juce::var toVar (const std::vector<PresetRef>& refs);

    // Loads one listed preset into the instance: the empty text on success, else
    // the reason.
    static juce::String load (juce::AudioPluginInstance& instance, const PresetRef& ref);

    // The parameter values of a "vpreset" file: the numeric attributes of its root
    // element, clamped to 0..1, by name. On failure `error` is set and the map is
    // empty; otherwise `error` is empty.
    static std::map<juce::String, float> parseVpreset (const juce::File& file, juce::String& error);

    // The same for the document's bytes.
    static std::map<juce::String, float> parseVpresetData (const void* data, size_t size, juce::String& error);

    // Whether an attribute value counts as a number: an optional sign, digits with
    // an optional fraction (or a fraction alone), an optional exponent, nothing else.
    static bool isVpresetNumber (const juce::String& value);
};
}
