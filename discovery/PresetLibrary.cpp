/*
 * Lists the presets of a hosted plug-in and loads one of them. PresetSearch turns a plug-in
 * description into folders to look in, a Walk collects the preset files below them, and the
 * plug-in's own programs are put in front of the result. File lists are cached per plug-in and
 * search until a watched folder changes or the entry grows too old. Loading picks a route by the
 * entry's source and file extension, and answers with an empty text or an error message. The cache
 * and the override of the root folders are shared by the whole process, each under its own mutex.
 */
#include "discovery/PresetLibrary.h"

#include "discovery/VendorPresets.h"
#include "discovery/Vst3ClientAdapter.h"
#include "rack/Clock.h"
#include "rack/ParamAccess.h"
#include "rack/Platform.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace dorvel
{
namespace
{
    // The source steers loading as well as display: "factory" selects a program by index, and
    // "vendor" lets a file that may hold state go to the vendor loader.
    const juce::String factorySource ("factory");
    const juce::String vendorSource ("vendor");
    const juce::String userSource ("user");

    // Preset files handed to the plug-in whole ("aupreset", "vstpreset") are read
    // only up to this size, and "vpreset" documents up to vpresetMaxSize, so that a
    // damaged or hostile file never makes a huge allocation.
    constexpr juce::int64 wholeFileMaxSize = 256 * 1024 * 1024;
    constexpr juce::int64 vpresetMaxSize = 8 * 1024 * 1024;

    // Symbolic links can build folder trees of any depth without a cycle; a walk
    // stops this deep below the folder it started from.
    constexpr int maxWalkDepth = 64;

    //==========================================================================
    std::mutex rootsLock;
    // Without a value the real home folder and "/" apply; ScopedPresetRoots sets and restores it.
    std::optional<PresetRoots> rootsOverride;

    //==========================================================================
    struct Listing
    {
        std::vector<std::pair<juce::File, juce::Time>> watched; // each folder's modification time to the millisecond
        // Files only: the programs are asked from the instance at each call and never stored here.
        std::vector<PresetRef> refs;
        juce::uint32 stamp = 0;
    };

    // Held for lookups and stores but not during a walk, so two threads may walk for the same key
    // at once; the later store then replaces the earlier one.
    std::mutex listingsLock;

    std::map<juce::String, Listing>& listings()
    {
        static std::map<juce::String, Listing> entries;
        return entries;
    }

    //==========================================================================
    juce::String canonicalPath (const juce::File& file)
    {
        // With a null buffer realpath allocates the result, which has to be freed here. It fails
        // for a path that cannot be resolved, and the unresolved path then stands in.
        if (auto* resolved = ::realpath (file.getFullPathName().toRawUTF8(), nullptr))
        {
            const auto path = juce::String::fromUTF8 (resolved);
            ::free (resolved);
            return path;
        }
        return file.getFullPathName();
    }

    // The direct subfolders in natural order ("Set 2" before "Set 10"), so that a search for the
    // first match does not depend on the order in which the file system lists them.
    std::vector<juce::File> childrenByName (const juce::File& folder)
    {
        std::vector<juce::File> children;
        if (! folder.isDirectory())
            return children;
        for (auto& child : folder.findChildFiles (juce::File::findDirectories, false, "*", juce::File::FollowSymlinks::yes))
            children.push_back (child);
        std::sort (children.begin(), children.end(), [] (const juce::File& a, const juce::File& b) {
            return a.getFileName().compareNatural (b.getFileName(), false) < 0;
        });
        return children;
    }

    // Looks for the folder of a maker or a plug-in: first under the exact name made legal for a
    // file, then by a looser comparison. Answers an empty File, which is no directory, when
    // nothing fits.
    juce::File findFolder (const juce::File& parent, const juce::String& name, bool byManufacturer)
    {
        if (! parent.isDirectory())
            return {};

        const auto legal = juce::File::createLegalFileName (name);
        if (VendorPresets::isLegalName (legal) && parent.getChildFile (legal).isDirectory())
            return parent.getChildFile (legal);

        const auto key = byManufacturer ? VendorPresets::manufacturerForm (name) : VendorPresets::pluginForm (name);
        // Each name starts with and contains the empty text, so an empty key would match the first
        // folder there is.
        if (key.isEmpty())
            return {};

        for (auto& child : childrenByName (parent))
        {
            // A maker's folder has to start with the key, while a plug-in's folder may hold it
            // anywhere in its name.
            if (byManufacturer ? child.getFileName().toLowerCase().startsWith (key)
                               : VendorPresets::pluginForm (child.getFileName()).contains (key))
                return child;
        }
        return {};
    }

    // The version is part of the identity, so an updated plug-in does not get the list cached for
    // its predecessor.
    juce::String identityOf (const juce::PluginDescription& description)
    {
        return description.createIdentifierString() + "|" + description.fileOrIdentifier + "|" + description.version;
    }

    juce::String keyOf (const juce::PluginDescription& description, const PresetSearch& search)
    {
        juce::String key = identityOf (description);
        for (auto* list : { &search.roots, &search.bundles, &search.componentDirs, &search.vendorDirs })
        {
            // The mark keeps the four lists apart: a folder A gives "#A|###" as the only root but
            // "##A|##" as the only bundle.
            key << "#";
            for (auto& folder : *list)
                key << folder.getFullPathName() << "|";
        }
        return key;
    }

    bool isFresh (const Listing& listing)
    {
        // The age limit catches what the folder times miss: a file added deeper than the watched
        // folders changes no time that is compared below.
        if (clock::elapsed (clock::millisecondCounter(), listing.stamp) > PresetLibrary::cacheLifetimeMs)
            return false;
        return std::all_of (listing.watched.begin(), listing.watched.end(), [] (const auto& w) {
            return juce::Time (platform::fileStatus (w.first).modifiedMs) == w.second;
        });
    }

    // Every file below the folder, following symbolic links but never into a folder
    // on the walk's own path.
    void filesBelow (const juce::File& folder, std::vector<juce::String>& path, int depth, std::vector<juce::File>& out)
    {
        if (depth > maxWalkDepth)
            return;
        // Resolved paths are compared, so a link back to a folder above it is recognised whatever
        // name it goes by. The path holds only the folders from the start down to here; a folder
        // linked from two separate branches is therefore walked in both.
        path.push_back (canonicalPath (folder));
        for (auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                  juce::File::FollowSymlinks::yes))
        {
            if (child.isDirectory())
            {
                if (std::find (path.begin(), path.end(), canonicalPath (child)) == path.end())
                    filesBelow (child, path, depth + 1, out);
            }
            else if (child.existsAsFile())
                out.push_back (child);
        }
        // Leaves the path as the caller had it, so that sibling folders do not count as ancestors
        // of each other.
        path.pop_back();
    }

    bool extensionIs (const juce::File& file, const char* extension)
    {
        return file.getFileExtension().equalsIgnoreCase (extension);
    }

    // One walk over the folders of a search.
    class Walk
    {
    public:
        // Instance and search are held by reference and must outlive the walk. The duplicate
        // checks and the probe count cover the calls of folder() together, so one Walk has to
        // serve the whole search.
        Walk (juce::AudioPluginInstance& i, const juce::PluginDescription& d, const PresetSearch& s)
            : instance (i), search (s), isVst3 (d.pluginFormatName == "VST3")
        {
        }

        void folder (const juce::File& root, const juce::String& source)
        {
            if (! root.isDirectory())
                return;

            std::vector<juce::File> files;
            std::vector<juce::String> path;
            filesBelow (root, path, 0, files);
            // Sorted before the files are considered, because the order decides which of two equal
            // names is kept and which files are probed before the limit is reached.
            std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b) {
                return a.getFullPathName().compareNatural (b.getFullPathName(), false) < 0;
            });

            for (auto& file : files)
                consider (root, file, source);
        }

        std::vector<PresetRef> result;

    private:
        juce::AudioPluginInstance& instance;
        const PresetSearch& search;
        const bool isVst3;
        std::optional<VendorPresets::Target> target;
        // Counts the files whose kind is not known by extension and that had to be examined,
        // successful or not.
        int probes = 0;
        std::set<juce::String> taken;
        // From the lower-case "category/name" to the entry's index in result. Entries are replaced
        // but never removed, so the indexes stay valid.
        std::unordered_map<std::string, size_t> positions;

        // Worked out at the first file that needs it and kept for the rest of the walk; a search
        // without such files never asks for it.
        const VendorPresets::Target& targetOnce()
        {
            if (! target)
                target = VendorPresets::targetOf (instance, search.bundles);
            return *target;
        }

        void consider (const juce::File& root, const juce::File& file, const juce::String& source)
        {
            const auto fullPath = file.getFullPathName();
            if (fullPath.contains ("/Audio Music Apps/") || fullPath.contains ("\\Audio Music Apps\\"))
                return;

            PresetRef ref;
            ref.name = file.getFileNameWithoutExtension();
            ref.source = source;
            // The category is the folder path below the root: /P/Bass/Deep/x.vpreset under the
            // root /P gets "Bass/Deep". A file directly in the root gives ".", which becomes the
            // empty text.
            ref.category = file.getParentDirectory().getRelativePathFrom (root).replaceCharacter ('\\', '/');
            if (ref.category == ".")
                ref.category = {};
            ref.programIndex = -1;
            ref.file = file;
            ref.loadable = true;

            // A preset of the other plug-in format is still listed, but marked so that load
            // refuses it.
            if (extensionIs (file, ".aupreset"))
                ref.loadable = ! isVst3;
            else if (extensionIs (file, ".vstpreset"))
                ref.loadable = isVst3;
            else if (extensionIs (file, ".vpreset"))
                ref.source = vendorSource;
            else if (VendorPresets::handles (file))
            {
                // Files of a known vendor format stay in the list even when they cannot be loaded,
                // unlike the probed ones below.
                ref.source = vendorSource;
                ref.loadable = VendorPresets::canLoad (targetOnce(), file);
            }
            else if (VendorPresets::mayHoldState (file))
            {
                // The count is tested first, so past the limit no further file is examined. A file
                // that is over the limit or cannot be loaded is left out entirely, since nothing
                // else shows that it is a preset.
                if (++probes > PresetLibrary::maxProbes || ! VendorPresets::canLoad (targetOnce(), file))
                    return;
                ref.source = vendorSource;
            }
            else
                return;

            add (std::move (ref));
        }

        void add (PresetRef ref)
        {
            // One file can be reached through overlapping search folders; its path is taken once.
            if (! taken.insert (ref.file.getFullPathName()).second)
                return;

            const auto key = (ref.category + "/" + ref.name).toLowerCase().toStdString();
            // The index stored is the one push_back is about to fill, so the emplace has to come
            // before it.
            auto [it, isNew] = positions.emplace (key, result.size());
            if (isNew)
                result.push_back (std::move (ref));
            else if (ref.loadable && ! result[it->second].loadable)
                result[it->second] = std::move (ref);
        }
    };

}

//==============================================================================
PresetRoots PresetRoots::current()
{
    {
        std::lock_guard<std::mutex> lock (rootsLock);
        if (rootsOverride)
            return *rootsOverride;
    }
    return { juce::File::getSpecialLocation (juce::File::userHomeDirectory), juce::File ("/") };
}

// Scopes nest by each remembering the value it found, so they have to end in the reverse order of
// their start. The override applies to every thread, not just the one that sets it.
ScopedPresetRoots::ScopedPresetRoots (PresetRoots roots)
{
    std::lock_guard<std::mutex> lock (rootsLock);
    hadPrevious = rootsOverride.has_value();
    if (hadPrevious)
        previous = *rootsOverride;
    rootsOverride = std::move (roots);
}

ScopedPresetRoots::~ScopedPresetRoots()
{
    std::lock_guard<std::mutex> lock (rootsLock);
    if (hadPrevious)
        rootsOverride = previous;
    else
        rootsOverride.reset();
}

//==============================================================================
PresetSearch PresetSearch::defaults (const juce::PluginDescription& description, const std::vector<juce::File>& componentDirs)
{
    return defaults (description, componentDirs, PresetRoots::current());
}

PresetSearch PresetSearch::defaults (const juce::PluginDescription& description,
                                     const std::vector<juce::File>& componentDirs, const PresetRoots& where)
{
    const auto& home = where.home;
    const auto& root = where.fileSystemRoot;

    PresetSearch search;
    search.vendorDirs = VendorPresets::dirsFor (description, home, root);
    search.roots = {
        home.getChildFile ("Library/Audio/Presets"),
        root.getChildFile ("Library/Audio/Presets"),
        home.getChildFile ("Library/Application Support"),
        root.getChildFile ("Library/Application Support"),
        root.getChildFile ("Users/Shared"),
        root.getChildFile ("Users/Shared/Documents"),
        home.getChildFile ("Music"),
    };

    search.componentDirs = componentDirs;
    // An empty list means the standard folders, the system's before the user's.
    if (search.componentDirs.empty())
        search.componentDirs = { root.getChildFile ("Library/Audio/Plug-Ins/Components"),
                                 home.getChildFile ("Library/Audio/Plug-Ins/Components") };

    // A VST3 names its own bundle, so the search through the component folders below is for the
    // other formats only.
    if (description.pluginFormatName == "VST3")
    {
        // The identifier of a VST3 is its bundle's absolute path; anything else names no bundle.
        if (juce::File::isAbsolutePath (description.fileOrIdentifier))
            search.bundles.push_back (juce::File (description.fileOrIdentifier));
        return search;
    }

    const auto wanted = VendorPresets::pluginForm (description.name);
    for (auto& folder : search.componentDirs)
    {
        if (! folder.isDirectory())
            continue;

        // The bundle with exactly the plug-in's name goes in first and is remembered, so that the
        // looser comparison below does not add it a second time.
        juce::File own;
        if (VendorPresets::isLegalName (description.name + ".component"))
        {
            const auto candidate = folder.getChildFile (description.name + ".component");
            if (candidate.isDirectory())
            {
                own = candidate;
                search.bundles.push_back (candidate);
            }
        }

        // An empty form would be contained in each bundle's name and pull in the components of
        // other plug-ins.
        if (wanted.isEmpty())
            continue;
        for (auto& child : childrenByName (folder))
            if (child != own && child.getFileExtension().equalsIgnoreCase (".component")
                && VendorPresets::pluginForm (child.getFileNameWithoutExtension()).contains (wanted))
                search.bundles.push_back (child);
    }
    return search;
}

//==============================================================================
std::vector<juce::File> PresetLibrary::presetDirsFor (const juce::PluginDescription& description, const PresetSearch& search)
{
    // Gives at most one folder per root, in the order of the roots; a root without a folder for
    // the maker or the plug-in adds nothing.
    std::vector<juce::File> dirs;
    for (auto& root : search.roots)
    {
        const auto maker = findFolder (root, description.manufacturerName, true);
        if (! maker.isDirectory())
            continue;

        auto plugin = findFolder (maker, description.name, false);
        if (! plugin.isDirectory())
        {
            // One level of nesting, for example a product line between maker and plug-in.
            for (auto& child : childrenByName (maker))
            {
                const auto nested = findFolder (child, description.name, false);
                if (nested.isDirectory())
                {
                    // The first match in natural order ends the search of this maker's subfolders.
                    plugin = nested;
                    break;
                }
            }
        }
        if (! plugin.isDirectory())
            continue;

        // With a "Presets" subfolder only that is walked, which keeps the plug-in's other files
        // out of the list.
        const auto presets = plugin.getChildFile ("Presets");
        dirs.push_back (presets.isDirectory() ? presets : plugin);
    }
    return dirs;
}

std::vector<PresetRef> PresetLibrary::walkFiles (juce::AudioPluginInstance& instance,
                                                 const juce::PluginDescription& description, const PresetSearch& search)
{
    // The order of the folders is a ranking: for equal category and name the vendor folders win
    // over the user's, and those over the bundle's contents, except where only a later file can be
    // loaded.
    Walk walk (instance, description, search);
    for (auto& folder : search.vendorDirs)
        walk.folder (folder, vendorSource);
    for (auto& folder : presetDirsFor (description, search))
        walk.folder (folder, userSource);
    for (auto& bundle : search.bundles)
    {
        walk.folder (bundle.getChildFile ("Contents/Resources/FactoryPresets"), vendorSource);
        walk.folder (bundle.getChildFile ("Contents/Resources/Presets"), vendorSource);
    }
    // A member is not moved by a plain return, so without the explicit move the whole list would
    // be copied.
    return std::move (walk.result);
}

std::vector<PresetRef> PresetLibrary::withFactory (juce::AudioPluginInstance& instance, const std::vector<PresetRef>& files)
{
    std::vector<PresetRef> refs;
    const auto programs = instance.getNumPrograms();
    for (int i = 0; i < programs; ++i)
    {
        const auto name = instance.getProgramName (i);
        // Programs without a name are left out but keep their number: with the names "A", "" and
        // "C" the entries carry the indexes 0 and 2, as setCurrentProgram expects them.
        if (name.isEmpty())
            continue;
        PresetRef ref;
        ref.name = name;
        ref.source = factorySource;
        ref.programIndex = i;
        refs.push_back (std::move (ref));
    }
    refs.insert (refs.end(), files.begin(), files.end());
    return refs;
}

std::vector<PresetRef> PresetLibrary::list (juce::AudioPluginInstance& instance, const juce::PluginDescription& description,
                                            const PresetSearch& search)
{
    // The key holds the plug-in's identity and the folder lists, so the same plug-in searched in
    // other folders has a separate entry.
    const auto key = keyOf (description, search);
    {
        std::lock_guard<std::mutex> lock (listingsLock);
        auto it = listings().find (key);
        if (it != listings().end() && isFresh (it->second))
            return withFactory (instance, it->second.refs);
    }

    const auto presetDirs = presetDirsFor (description, search);

    std::vector<juce::File> watch;
    for (auto* list : { &search.roots, &search.bundles, &search.componentDirs, &search.vendorDirs, &presetDirs })
        watch.insert (watch.end(), list->begin(), list->end());
    // One level of category folders is watched too. A file added in Presets/Bass changes the time
    // of Bass and is noticed at once; one added in Presets/Bass/Deep may show up only when the
    // entry has aged out.
    for (auto& dir : presetDirs)
        for (auto& child : childrenByName (dir))
            watch.push_back (child);
    // The maker's folder and its subfolders are watched even when no preset folder was found, so
    // that one created later makes the listing stale.
    for (auto& root : search.roots)
    {
        const auto maker = findFolder (root, description.manufacturerName, true);
        if (! maker.isDirectory())
            continue;
        watch.push_back (maker);
        for (auto& child : childrenByName (maker))
            watch.push_back (child);
    }

    Listing listing;
    // The times are taken before the walk. A change made while the walk runs then differs from the
    // recorded time and leads to a new walk, instead of being hidden by it.
    for (auto& folder : watch)
        listing.watched.emplace_back (folder, juce::Time (platform::fileStatus (folder).modifiedMs));

    listing.refs = walkFiles (instance, description, search);
    // Taken after the walk, so a slow walk does not use up the entry's lifetime.
    listing.stamp = clock::millisecondCounter();

    // Has to come before the listing is moved into the cache, which empties it.
    auto result = withFactory (instance, listing.refs);

    std::lock_guard<std::mutex> lock (listingsLock);
    listings()[key] = std::move (listing);
    return result;
}

std::vector<PresetRef> PresetLibrary::list (juce::AudioPluginInstance& instance, const juce::PluginDescription& description)
{
    // This second key does without the folder lists, so a hit saves building the default search,
    // which itself reads the component folders.
    const auto defaultKey = "default|" + identityOf (description);
    {
        std::lock_guard<std::mutex> lock (listingsLock);
        auto it = listings().find (defaultKey);
        if (it != listings().end() && isFresh (it->second))
            return withFactory (instance, it->second.refs);
    }

    const auto search = PresetSearch::defaults (description, {});
    // Called without the lock, because this overload takes the same non-recursive mutex itself.
    auto result = list (instance, description, search);

    std::lock_guard<std::mutex> lock (listingsLock);
    auto it = listings().find (keyOf (description, search));
    // The copy keeps the original's stamp and folder times, so storing it under the second key
    // does not prolong its life.
    if (it != listings().end())
        listings()[defaultKey] = it->second;
    return result;
}

juce::var PresetLibrary::toVar (const std::vector<PresetRef>& refs)
{
    juce::Array<juce::var> rows;
    for (auto& ref : refs)
    {
        // Owned by the reference-counting var made from it at the end of the loop body.
        auto* row = new juce::DynamicObject();
        row->setProperty ("name", ref.name);
        row->setProperty ("source", ref.source);
        if (ref.category.isNotEmpty())
            row->setProperty ("category", ref.category);
        if (ref.programIndex >= 0)
            row->setProperty ("program_index", ref.programIndex);
        // Checked when the rows are made, so a file deleted since the listing keeps its row but
        // loses its path.
        if (ref.file != juce::File() && ref.file.existsAsFile())
            row->setProperty ("file", ref.file.getFullPathName());
        row->setProperty ("loadable", ref.loadable);
        rows.add (juce::var (row));
    }
    return juce::var (rows);
}

//==============================================================================
bool PresetLibrary::isVpresetNumber (const juce::String& value) { return isDecimalNumberText (value); }

std::map<juce::String, float> PresetLibrary::parseVpresetData (const void* data, size_t size, juce::String& error)
{
    std::map<juce::String, float> values;
    const auto text = textFromUntrustedBytes (data, size);

    // Only documents that the framework's parser reads safely reach it.
    if (! isPlainXml (text, maxXmlDepth))
    {
        error = "preset file is not XML";
        return values;
    }

    // Only the root element's attributes count, so only the root element is parsed.
    juce::XmlDocument document (text);
    const auto root = document.getDocumentElement (true);
    if (root == nullptr)
    {
        error = "preset file is not XML";
        return values;
    }

    for (int i = 0; i < root->getNumAttributes(); ++i)
    {
        const auto name = root->getAttributeName (i);
        // These two describe the preset itself and are not parameters, even where their text reads
        // as a number.
        if (name == "pluginVersion" || name == "presetName")
            continue;
        const auto value = root->getAttributeValue (i);
        // An attribute that is not a number is skipped without an error, so one odd value does not
        // spoil the rest of the preset.
        if (! isDecimalNumberText (value))
            continue;
        // Kept to the normalised range that setValueNotifyingHost takes: "1.7" becomes 1.0 and
        // "-0.2" becomes 0.0.
        values[name] = juce::jlimit (0.0f, 1.0f, static_cast<float> (decimalNumberValue (value)));
    }
    // Success is told by the empty error, not by the map, which may be empty for a document
    // without usable attributes.
    error = {};
    return values;
}

std::map<juce::String, float> PresetLibrary::parseVpreset (const juce::File& file, juce::String& error)
{
    if (! file.existsAsFile())
    {
        error = "preset file not found";
        return {};
    }

    juce::MemoryBlock bytes;
    if (! readAtMost (file, vpresetMaxSize, bytes))
    {
        error = "cannot read preset file";
        return {};
    }
    return parseVpresetData (bytes.getData(), bytes.getSize(), error);
}

juce::String PresetLibrary::load (juce::AudioPluginInstance& instance, const PresetRef& ref)
{
    if (ref.source == factorySource)
    {
        // Checked against the instance at hand, since the index may come from a list made earlier.
        if (ref.programIndex >= 0 && ref.programIndex < instance.getNumPrograms())
        {
            instance.setCurrentProgram (ref.programIndex);
            return {};
        }
        return "program index out of range";
    }

    const auto& file = ref.file;
    if (file == juce::File() || ! file.existsAsFile())
        return "preset file not found";

    if (! ref.loadable)
        return "this preset format (" + file.getFileExtension()
               + ") can only be listed; load it from the plugin's own editor";

    // These three formats have their own routes below. Without this test a .vpreset, or an
    // .aupreset from a plug-in's bundle, could go to the vendor loader just because its source is
    // "vendor".
    const bool ownKind = extensionIs (file, ".vpreset") || extensionIs (file, ".aupreset") || extensionIs (file, ".vstpreset");
    if (VendorPresets::handles (file) || (ref.source == vendorSource && ! ownKind && VendorPresets::mayHoldState (file)))
    {
        // A PresetRef does not carry the bundles, so they are looked up again from the instance's
        // description.
        const auto search = PresetSearch::defaults (instance.getPluginDescription(), {});
        return VendorPresets::load (instance, file, ref.name, search.bundles);
    }

    if (extensionIs (file, ".vstpreset"))
    {
        juce::String answer;
        // The result says whether the instance is a VST3 at all, and the callback leaves its own
        // message in answer; an empty answer means that the plug-in took the preset.
        const bool isVst3 = withVst3Client (instance, [&] (const juce::ExtensionsVisitor::VST3Client& client) {
            juce::MemoryBlock bytes;
            if (! readAtMost (file, wholeFileMaxSize, bytes))
                answer = "cannot read preset file";
            else if (! client.setPreset (bytes))
                answer = "failed to load vstpreset";
        });
        return isVst3 ? answer : juce::String ("not a VST3 instance");
    }

    if (! extensionIs (file, ".vpreset"))
    {
        juce::MemoryBlock bytes;
        if (! readAtMost (file, wholeFileMaxSize, bytes))
            return "cannot read preset file";
        // The size limit of 268435456 bytes keeps the cast to int in range. The call returns
        // nothing, so the empty answer below says only that the bytes were handed over.
        instance.setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));
        return {};
    }

    juce::String error;
    const auto values = parseVpreset (file, error);
    if (error.isNotEmpty())
        return error;

    int applied = 0;
    // Values are applied in the order of their names, not of the file. Names the plug-in does not
    // know are passed over, and a single match is enough for success.
    for (auto& [name, value] : values)
    {
        if (auto* parameter = ParamAccess::findParam (instance, name))
        {
            parameter->setValueNotifyingHost (value);
            ++applied;
        }
    }
    if (applied > 0)
        return {};
    return "no parameter of this plugin matches any value in " + file.getFileName();
}
}
