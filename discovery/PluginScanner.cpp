/*
 * Keeps one process's picture of the installed plug-ins in step with a folder of cache files that
 * other processes write too. State travels as Contents snapshots: readContents takes one from
 * disk, memoryContents one from memory, and adopt puts one into memory. baseContents holds the
 * state at the last load or save; save has merged compare memory with it and replay only the
 * differences on what the disk holds now. idsToProbe uses the recorded disk stamps to choose what
 * a scan must examine, and pruneTypesNotIn drops what has vanished. Until load has run the base is
 * empty, so everything in memory counts as newly added.
 */
#include "discovery/PluginScanner.h"

#include "discovery/QuarantineAttributeStandIn.h"
#include "rack/AudioComponentStandIn.h"
#include "rack/Clock.h"
#include "rack/ComponentLog.h"
#include "rack/DataDirectory.h"
#include "rack/FileLock.h"
#include "rack/Platform.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>

namespace dorvel
{
namespace
{
    // The files whose change counts as a change of the cache. The scan log and the lock file are
    // left out, so a new log line does not cause a reload.
    const char* const cacheStampFiles[] = { PluginScanner::knownPluginsFile, PluginScanner::blacklistFile,
                                            PluginScanner::quarantinedFile,  PluginScanner::timedOutFile,
                                            PluginScanner::missingFile,      PluginScanner::stampsFile };

    // The largest cache file read: a known-plugins list of thousands of plug-ins
    // takes a few megabytes.
    constexpr juce::int64 maxCacheFileBytes = 64 * 1024 * 1024;
    constexpr ComponentLog cacheLog { "PluginScanner" };

    // The text of one of the cache's own files; false when it is missing or is not
    // a regular file of the folder of a sane size (a link, a FIFO), which is said
    // in the log.
    bool readOwnText (const juce::File& f, juce::String& text)
    {
        text.clear();
        juce::MemoryBlock bytes;
        if (const auto refusal = readWholeFile (f, maxCacheFileBytes, bytes, Links::refuse); refusal.isNotEmpty())
        {
            // A file that is simply absent is not worth a log line. exists() follows links, so a
            // dangling link needs the second test to be reported.
            if (f.exists() || f.isSymbolicLink())
                cacheLog ("not read: " + refusal);
            return false;
        }
        text = textFromUntrustedBytes (bytes.getData(), bytes.getSize());
        return true;
    }

    juce::String fileStamp (const juce::File& f)
    {
        const auto s = platform::fileStatus (f);
        return juce::String (s.modifiedMs) + ":" + juce::String (s.size);
    }

    // The lines of a list file: CR LF or LF, without blank lines and lines of only
    // white space; nothing else is trimmed.
    juce::StringArray readListLines (const juce::String& text)
    {
        juce::StringArray lines;
        lines.addLines (text);
        juce::StringArray kept;
        for (auto& l : lines)
            if (! l.trim().isEmpty())
                kept.add (l);
        return kept;
    }

    // A file inside a VST3 bundle is listed as the bundle: the outermost enclosing
    // folder (the root excluded) whose name ends ".vst3", else the identifier itself.
    juce::String listedId (const juce::String& id)
    {
        // Identifiers that are not paths, such as those starting "AudioUnit:", come back
        // unchanged.
        if (! juce::File::isAbsolutePath (id) || ! id.startsWithChar ('/'))
            return id;

        juce::String result = id;
        auto folder = juce::File (id).getParentDirectory();
        // The walk goes on to the root instead of stopping at the first match, so an outer bundle
        // replaces an inner one. "/P/A.vst3/Contents/MacOS/A" gives "/P/A.vst3", and
        // "/P/Out.vst3/In.vst3/x" gives "/P/Out.vst3". It starts at the parent, so "/P/A.vst3"
        // itself simply stays the result.
        while (folder.getFullPathName() != "/" && folder.getParentDirectory() != folder)
        {
            if (folder.hasFileExtension ("vst3"))
                result = folder.getFullPathName();
            folder = folder.getParentDirectory();
        }
        return result;
    }

    bool isAbsoluteExisting (const juce::String& path)
    {
        // The leading slash is tested first because juce::File expects an absolute path; a
        // relative or Windows path from a saved session counts as not existing.
        return path.startsWithChar ('/') && juce::File (path).exists();
    }

    // The full paths of the cache folders claimed in this process, shared by all scanners. Touch
    // the set only while holding claimsMutex().
    std::set<juce::String>& claims()
    {
        static std::set<juce::String> set;
        return set;
    }

    std::mutex& claimsMutex()
    {
        static std::mutex m;
        return m;
    }
}

// What the cache files hold, or what this scanner holds in memory.
struct PluginScanner::Contents
{
    std::vector<juce::PluginDescription> types;
    juce::StringArray knownBlacklist;
    std::array<juce::StringArray, 4> lists; // blacklisted, quarantined, timed out, missing
    // There is no flag for the stamps: adopt replaces them every time, so a missing stamps file
    // empties them.
    std::map<juce::String, juce::String> stamps;
    // False when the file was missing or could not be parsed. adopt then leaves the types and the
    // known list's blacklist in memory alone, which is different from a file that was read and is
    // empty.
    bool typesRead = false;
    std::array<bool, 4> listsRead {};
};

//==============================================================================
PluginScanner::PluginScanner (juce::AudioPluginFormatManager& formats, juce::File cacheFolderToUse)
    : formatManager (formats), folder (std::move (cacheFolderToUse)), baseContents (std::make_unique<Contents>())
{
    if (! folder.isDirectory())
        platform::createPrivateFolder (folder);
    // The files as they stand count as seen although nothing was read, so reloadIfChanged does
    // nothing until one of them changes. The first contents must come from a call to load.
    lastStamp.store (cacheStamp());
}

PluginScanner::~PluginScanner() = default;

juce::File PluginScanner::defaultCacheDir() { return sonivaneDataDirectory(); }

juce::int64 PluginScanner::cacheStamp() const
{
    // Wrapping arithmetic, done unsigned to stay defined.
    juce::uint64 h = 17;
    for (auto* name : cacheStampFiles)
    {
        const auto s = platform::fileStatus (file (name));
        // Multiplying before each addition makes the position of a value matter, so the same
        // numbers swapped between two files give another result. Starting from 17, a time of 5
        // gives 17 * 1000003 + 5 = 17000056.
        h = h * 1000003u + (juce::uint64) s.modifiedMs;
        h = h * 1000003u + (juce::uint64) s.size;
    }
    return (juce::int64) h;
}

namespace
{
    // The order must match Contents::lists, the initialiser in memoryContents and the member table
    // in adopt, which are all joined by index alone. save also counts on index 3 being the missing
    // list.
    const char* const listFiles[] = { PluginScanner::blacklistFile, PluginScanner::quarantinedFile,
                                      PluginScanner::timedOutFile, PluginScanner::missingFile };

    // Everything in `base` or `mine` changed the way `mine` changed it, the rest as in
    // `theirs`: an entry this process added is added, one it removed is removed.
    juce::StringArray mergedList (const juce::StringArray& base, const juce::StringArray& mine,
                                  const juce::StringArray& theirs)
    {
        // With base {A, B}, mine {B, C} and theirs {A, B, D}, A is dropped because it was removed
        // here, B and D stay, and C is appended: {B, D, C}. An entry in base and mine but no
        // longer in theirs was removed by the other process and stays removed.
        juce::StringArray result;
        for (auto& id : theirs)
            if (mine.contains (id) || ! base.contains (id))
                result.addIfNotAlreadyThere (id);
        for (auto& id : mine)
            if (! base.contains (id))
                result.addIfNotAlreadyThere (id);
        return result;
    }

    // The types by their identifier strings.
    using TypeIndex = std::map<juce::String, const juce::PluginDescription*>;

    TypeIndex indexOf (const std::vector<juce::PluginDescription>& types)
    {
        // The index points into the vector, which must outlive it and must not grow or shrink
        // meanwhile. Of two types with the same identifier string, emplace keeps the first.
        TypeIndex index;
        for (auto& t : types)
            index.emplace (t.createIdentifierString(), &t);
        return index;
    }

    const juce::PluginDescription* find (const TypeIndex& index, const juce::String& key)
    {
        const auto it = index.find (key);
        return it != index.end() ? it->second : nullptr;
    }

    bool sameType (const juce::PluginDescription& a, const juce::PluginDescription& b)
    {
        // The comparison covers every attribute that the description writes to XML, so a type with
        // the same identifier but, say, a new version counts as changed.
        return a.createXml()->isEquivalentTo (b.createXml().get(), false);
    }
}

PluginScanner::Contents PluginScanner::readContents() const
{
    Contents c;
    const auto knownFile = file (knownPluginsFile);
    juce::String knownText;
    if (knownFile.existsAsFile() && readOwnText (knownFile, knownText))
    {
        if (auto xml = juce::parseXML (knownText))
        {
            juce::KnownPluginList list;
            list.recreateFromXml (*xml);
            for (auto& t : list.getTypes())
                c.types.push_back (t);
            c.knownBlacklist = list.getBlacklistedFiles();
            c.typesRead = true;
        }
    }

    for (size_t i = 0; i < c.lists.size(); ++i)
    {
        const auto f = file (listFiles[i]);
        juce::String text;
        if (! f.existsAsFile() || ! readOwnText (f, text))
            continue;
        c.lists[i] = readListLines (text);
        c.listsRead[i] = true;
    }

    juce::String stampsText;
    // The result can be ignored: a failed read leaves the text empty, which gives no stamps.
    readOwnText (file (stampsFile), stampsText);
    juce::StringArray lines;
    lines.addLines (stampsText);
    for (auto& line : lines)
    {
        // A line is an identifier, a tab and a stamp, split at the first tab: "/P/A.vst3", tab,
        // "1000:20" maps "/P/A.vst3" to "1000:20". Lines without a tab or with nothing after it
        // are skipped, and the last line for an identifier wins.
        const auto tab = line.indexOfChar ('\t');
        if (tab < 0)
            continue;
        const auto stamp = line.substring (tab + 1);
        if (stamp.isNotEmpty())
            c.stamps[line.substring (0, tab)] = stamp;
    }
    return c;
}

// A snapshot in the form merged compares. The read flags stay false, which does not matter there
// because merged never looks at them.
PluginScanner::Contents PluginScanner::memoryContents() const
{
    Contents c;
    // The known list is copied before the scanner's lock is taken, because it has a lock of its
    // own and the two are not to be nested.
    for (auto& t : known.getTypes())
        c.types.push_back (t);
    c.knownBlacklist = known.getBlacklistedFiles();
    const juce::ScopedLock sl (lock);
    c.lists = { blacklisted, quarantined, timedOut, missingIds };
    c.stamps = stampMap;
    return c;
}

void PluginScanner::adopt (const Contents& c)
{
    if (c.typesRead)
    {
        // Changed in place, so that readers on other threads never see an empty list.
        const auto wanted = indexOf (c.types);
        // getTypes() returns a copy, so types can be removed during the walk. Only types absent
        // from the new contents go; addType below then adds the new ones and overwrites those
        // already present.
        for (auto& t : known.getTypes())
            if (find (wanted, t.createIdentifierString()) == nullptr)
                known.removeType (t);
        for (auto& t : c.types)
            known.addType (t);
        // A copy: removing from the list would free the strings a walk of it reads.
        for (const auto& id : juce::StringArray (known.getBlacklistedFiles()))
            if (! c.knownBlacklist.contains (id))
                known.removeFromBlacklist (id);
        for (auto& id : c.knownBlacklist)
            known.addToBlacklist (id);
    }

    juce::StringArray blacklistNow;
    {
        const juce::ScopedLock sl (lock);
        // Same order as listFiles. A list whose file was not read keeps its present value.
        juce::StringArray* members[] = { &blacklisted, &quarantined, &timedOut, &missingIds };
        for (size_t i = 0; i < c.lists.size(); ++i)
            if (c.listsRead[i])
                *members[i] = c.lists[i];
        stampMap = c.stamps;
        // Copied under the lock so that the known list can be called after the lock is released.
        blacklistNow = blacklisted;
    }
    // The scanner's own blacklist also goes into the known list. This comes after the removals
    // above, so an identifier in the text list is in the known list's blacklist even when the XML
    // lacks it.
    for (auto& id : blacklistNow)
        known.addToBlacklist (id);
}

PluginScanner::Contents PluginScanner::merged (const Contents& base, const Contents& mine, const Contents& theirs)
{
    Contents result;
    result.typesRead = true;
    // All parts count as read, so that adopt takes over every one of them, including a list that
    // the merge left empty.
    result.listsRead.fill (true);

    const auto baseTypes = indexOf (base.types), myTypes = indexOf (mine.types);
    std::set<juce::String> kept;
    for (auto& t : theirs.types)
    {
        const auto key = t.createIdentifierString();
        const auto* before = find (baseTypes, key);
        const auto* now = find (myTypes, key);
        // The order of the two tests matters: a type removed here is skipped before its key is
        // entered in the set, and the insertion then fails only for a second occurrence in their
        // file.
        if ((now == nullptr && before != nullptr) || ! kept.insert (key).second)
            continue; // removed here, or listed twice
        // This scanner's description wins only if the type is new here or differs from the base.
        // Otherwise theirs is taken, so that an update written by another process is not undone by
        // an old copy.
        result.types.push_back (now != nullptr && (before == nullptr || ! sameType (*before, *now)) ? *now : t);
    }
    for (auto& t : mine.types)
    {
        const auto key = t.createIdentifierString();
        // Only types added since the base are appended. One that was in the base but is gone from
        // their file was removed by the other process and is not brought back.
        if (find (baseTypes, key) == nullptr && kept.insert (key).second)
            result.types.push_back (t);
    }

    result.knownBlacklist = mergedList (base.knownBlacklist, mine.knownBlacklist, theirs.knownBlacklist);
    for (size_t i = 0; i < result.lists.size(); ++i)
        result.lists[i] = mergedList (base.lists[i], mine.lists[i], theirs.lists[i]);

    // With base {A:1, B:2}, mine {A:3} and theirs {A:1, B:2, C:4}, A becomes 3, B is erased and C
    // is left as they wrote it: {A:3, C:4}.
    result.stamps = theirs.stamps;
    std::set<juce::String> keys;
    for (auto& [id, stamp] : base.stamps)
        keys.insert (id);
    for (auto& [id, stamp] : mine.stamps)
        keys.insert (id);
    for (auto& id : keys)
    {
        const auto before = base.stamps.find (id);
        const auto now = mine.stamps.find (id);
        const bool hadIt = before != base.stamps.end(), hasIt = now != mine.stamps.end();
        // The values are compared only when both iterators are valid: equal flags with hasIt true
        // mean that both maps hold the identifier.
        if (hadIt == hasIt && (! hasIt || before->second == now->second))
            continue; // not changed here
        if (hasIt)
            result.stamps[id] = now->second;
        else
            result.stamps.erase (id);
    }
    return result;
}

bool PluginScanner::load()
{
    // Not in the middle of another process's save.
    const FileLock cache (file (cacheLockFile));
    // Taken before the reading. If a file changes after this point, the next stamp differs and
    // reloadIfChanged loads again; a stamp taken afterwards would hide that change.
    lastStamp.store (cacheStamp());
    auto c = readContents();
    adopt (c);

    // The base is what memory holds after adopting, not what was read. A part whose file could not
    // be read keeps its old value, and that value must not look like a change made here.
    auto now = std::make_unique<Contents> (memoryContents());
    const juce::ScopedLock sl (lock);
    baseContents = std::move (now);
    return true;
}

bool PluginScanner::save()
{
    // Other host processes scan into the same folder: under the lock, the files are read
    // again and this scanner's changes since its last load or save go on top of theirs.
    const FileLock cache (file (cacheLockFile));

    // However the save ends, the files as they now are count as seen.
    struct Restamp
    {
        // Declared after the file lock and so destroyed before it: the stamp is taken while the
        // cache is still locked, also on the early returns below.
        PluginScanner& s;
        ~Restamp() { s.lastStamp.store (s.cacheStamp()); }
    } restamp { *this };

    Contents before;
    {
        const juce::ScopedLock sl (lock);
        before = *baseContents;
    }
    const auto next = merged (before, memoryContents(), readContents());

    // A temporary list serves only to produce the XML. The shared one is not touched until every
    // file has been written.
    juce::KnownPluginList list;
    for (auto& t : next.types)
        list.addType (t);
    for (auto& id : next.knownBlacklist)
        list.addToBlacklist (id);
    if (auto xml = list.createXml())
        if (! xml->writeTo (file (knownPluginsFile)))
            return false;

    const auto joined = [] (const juce::StringArray& lines) { return lines.joinIntoString ("\n"); };

    for (size_t i : { 0, 1, 2 })
        if (! writeWholeText (file (listFiles[i]), joined (next.lists[i])))
            return false;

    juce::StringArray stampLines;
    for (auto& [id, stamp] : next.stamps)
        stampLines.add (id + "\t" + stamp);
    if (! writeWholeText (file (stampsFile), joined (stampLines)))
        return false;

    if (! writeWholeText (file (missingFile), joined (next.lists[3])))
        return false;

    // Memory now also takes in what other processes had written. The base is set to the same
    // contents, so the next save starts with no changes of its own.
    adopt (next);
    auto now = std::make_unique<Contents> (next);
    const juce::ScopedLock sl (lock);
    baseContents = std::move (now);
    return true;
}

bool PluginScanner::reloadIfChanged()
{
    if (cacheStamp() == lastStamp.load())
        return false;
    load();
    return true;
}

juce::StringArray PluginScanner::blacklist() const
{
    const juce::ScopedLock sl (lock);
    return blacklisted;
}

bool PluginScanner::isBlacklisted (const juce::String& id) const
{
    const auto list = blacklist();
    return std::any_of (list.begin(), list.end(), [&] (const juce::String& entry) { return platform::samePath (entry, id); });
}

juce::StringArray PluginScanner::quarantine() const
{
    const juce::ScopedLock sl (lock);
    return quarantined;
}

juce::StringArray PluginScanner::timeouts() const
{
    const juce::ScopedLock sl (lock);
    return timedOut;
}

juce::StringArray PluginScanner::missing() const
{
    const juce::ScopedLock sl (lock);
    return missingIds;
}

std::map<juce::String, juce::String> PluginScanner::stamps() const
{
    const juce::ScopedLock sl (lock);
    return stampMap;
}

PluginScanner::Progress PluginScanner::progress() const noexcept
{
    // Three separate atomic reads without the lock, so the numbers can stem from slightly
    // different moments.
    return { done.load(), total.load(), scanning.load() };
}

bool PluginScanner::addToList (juce::StringArray& list, const juce::String& id)
{
    // The list passed in must be one of the members that this lock guards. The answer tells
    // whether it changed; an identifier already there is not added twice.
    const juce::ScopedLock sl (lock);
    if (list.contains (id))
        return false;
    list.add (id);
    return true;
}

bool PluginScanner::removeFromList (juce::StringArray& list, const juce::String& id)
{
    const juce::ScopedLock sl (lock);
    const auto index = list.indexOf (id);
    if (index < 0)
        return false;
    list.remove (index);
    return true;
}

//==============================================================================
PluginScanner::ScanClaim::ScanClaim (const PluginScanner& scanner) : path (scanner.cacheFolder().getFullPathName())
{
    const std::lock_guard<std::mutex> g (claimsMutex());
    // The insertion fails when the path is already in the set. The constructor does not wait, so
    // the caller must ask held() before scanning.
    isHeld = claims().insert (path).second;
}

PluginScanner::ScanClaim::~ScanClaim() { release(); }

void PluginScanner::ScanClaim::release()
{
    // An object whose claim failed must not erase the entry, which belongs to another claim on the
    // same folder.
    if (! isHeld)
        return;
    const std::lock_guard<std::mutex> g (claimsMutex());
    isHeld = false;
    claims().erase (path);
}

bool PluginScanner::scanClaimed() const
{
    const std::lock_guard<std::mutex> g (claimsMutex());
    return claims().count (folder.getFullPathName()) > 0;
}

bool PluginScanner::everScanned() const
{
    return folder.getChildFile (knownPluginsFile).existsAsFile();
}

//==============================================================================
juce::AudioPluginFormat* PluginScanner::findFormat (const juce::String& formatName) const
{
    for (auto* f : formatManager.getFormats())
        if (f != nullptr && f->getName() == formatName)
            return f;
    return nullptr;
}

juce::StringArray PluginScanner::idsForFormat (const juce::String& formatName) const
{
    auto* format = findFormat (formatName);
    if (format == nullptr)
        return {};
    // The search is recursive, and the last argument leaves out plug-ins that can only be
    // instantiated asynchronously.
    return format->searchPathsForPlugins (format->getDefaultLocationsToSearch(), true, false);
}

juce::StringArray PluginScanner::idsToProbe (const juce::String& formatName, const juce::StringArray& ids)
{
    auto* format = findFormat (formatName);
    if (format == nullptr)
        return {};

    const auto types = known.getTypes();
    juce::StringArray result;

    for (auto& id : ids)
    {
        bool isBlacklisted = false, retryAlways = false;
        std::optional<juce::String> recorded;
        {
            // The lock covers just these lookups and ends before diskStamp reads the disk.
            const juce::ScopedLock sl (lock);
            isBlacklisted = std::any_of (blacklisted.begin(), blacklisted.end(),
                                         [&] (const juce::String& entry) { return platform::samePath (entry, id); });
            retryAlways = timedOut.contains (id) || quarantined.contains (id);
            if (auto it = stampMap.find (id); it != stampMap.end())
                recorded = it->second;
        }

        if (isBlacklisted || isOwnPlugin (id))
            continue;

        // From here the cases are tried in order: always retry, compare with the recorded stamp,
        // and only without a record ask the known list.
        const auto stamp = diskStamp (formatName, id);

        // Without a stamp there is nothing to compare, so such an identifier is examined in every
        // scan.
        if (retryAlways || stamp.isEmpty())
        {
            result.add (id);
            continue;
        }

        if (recorded.has_value())
        {
            // An equal stamp skips the identifier even when the known list has no type for it:
            // unchanged files are not examined again just because they gave nothing last time.
            if (*recorded != stamp)
                result.add (id);
            continue;
        }

        bool matched = false, needsRescan = false;
        for (auto& t : types)
        {
            if (t.pluginFormatName != formatName)
                continue;
            // A type may be recorded under a file inside its bundle while the search reports the
            // bundle, so both forms are compared.
            if (t.fileOrIdentifier != id && listedId (t.fileOrIdentifier) != id)
                continue;
            matched = true;
            // One bundle can hold several types; a single outdated one is enough to examine the
            // whole bundle again.
            if (format->pluginNeedsRescanning (t))
                needsRescan = true;
        }

        if (matched && ! needsRescan)
        {
            // A cache written before stamps existed is adopted without a scan.
            const juce::ScopedLock sl (lock);
            stampMap[id] = stamp;
            continue;
        }

        result.add (id);
    }

    return result;
}

int PluginScanner::pruneTypesNotIn (const juce::String& formatName, const juce::StringArray& ids)
{
    int removed = 0;
    for (auto& t : known.getTypes())
    {
        // A type stays if it belongs to another format, if its identifier or its enclosing bundle
        // is listed, or if it is the product's own.
        if (t.pluginFormatName != formatName || ids.contains (t.fileOrIdentifier)
            || ids.contains (listedId (t.fileOrIdentifier)) || isOwnPlugin (t.fileOrIdentifier))
            continue;
        known.removeType (t);
        ++removed;
    }

    const bool audioUnits = formatName == "AudioUnit";
    const juce::ScopedLock sl (lock);
    for (auto it = stampMap.begin(); it != stampMap.end();)
    {
        // Stamps carry no format name, so the prefix decides. For "AudioUnit" only prefixed
        // entries can go; for any other name only the unprefixed ones can.
        const bool ofFormat = it->first.startsWith ("AudioUnit:") == audioUnits;
        if (ofFormat && ! ids.contains (it->first))
            it = stampMap.erase (it);
        else
            ++it;
    }
    return removed;
}

juce::String PluginScanner::diskStamp (const juce::String& formatName, const juce::String& id)
{
    if (formatName == "AudioUnit")
    {
        if (! id.startsWith ("AudioUnit:"))
            return {};

        AudioComponentStandIn::Description description;
        if (! AudioComponentStandIn::codesOfIdentifier (id, description))
            return {};

        const auto& registry = AudioComponentStandIn::current();
        // The search starts before the first component; a negative answer means that none matches
        // the codes.
        const auto component = registry.findNext (-1, description);
        if (component < 0)
            return {};

        juce::uint32 version = 0;
        if (registry.getVersion (component, version) != AudioComponentStandIn::noErr)
            return {};

        juce::String name;
        // A component without a readable name still gets a stamp from its version. Version
        // 0x00010203 with the name "Echo" gives "v10203 Echo".
        if (registry.copyName (component, name) != AudioComponentStandIn::noErr)
            name = {};

        return "v" + juce::String::toHexString (version) + " " + name;
    }

    if (! id.startsWithChar ('/'))
        return {};

    const juce::File f (id);
    if (f.isDirectory())
    {
        const auto contents = f.getChildFile ("Contents");
        // Rewriting a file deep inside a bundle does not alter the bundle folder's own time, so
        // Info.plist and the binaries are stamped too. The result looks like "1000:96 2000:512
        // Echo=3000:4096".
        auto stamp = fileStamp (f) + " " + fileStamp (contents.getChildFile ("Info.plist"));

        for (auto& sub : contents.findChildFiles (juce::File::findDirectories, false))
        {
            const auto name = sub.getFileName();
            // Only files directly in the binary folders of the three platforms count, for example
            // Contents/MacOS or Contents/x86_64-win.
            if (name != "MacOS" && ! name.endsWith ("-win") && ! name.endsWith ("-linux"))
                continue;
            for (auto& inner : sub.findChildFiles (juce::File::findFiles, false))
                stamp << " " << inner.getFileName() << "=" << fileStamp (inner);
        }
        return stamp;
    }

    if (f.existsAsFile())
        return fileStamp (f);

    return {};
}

void PluginScanner::recordStamp (const juce::String& formatName, const juce::String& id)
{
    // Worked out before locking, because it reads the disk.
    const auto stamp = diskStamp (formatName, id);
    const juce::ScopedLock sl (lock);
    // An empty stamp is stored as no entry at all, which is also how readContents treats one.
    if (stamp.isEmpty())
        stampMap.erase (id);
    else
        stampMap[id] = stamp;
}

void PluginScanner::forgetStamp (const juce::String& id)
{
    const juce::ScopedLock sl (lock);
    // Without a stamp, idsToProbe picks the identifier again unless the known list holds a type
    // for it that needs no rescanning.
    stampMap.erase (id);
}

void PluginScanner::addToBlacklist (const juce::String& id)
{
    // Both blacklists are kept in step: the scanner's own goes to the text file and is the one
    // idsToProbe consults, while the known list's goes into the XML.
    addToList (blacklisted, id);
    known.addToBlacklist (id);
}

void PluginScanner::removeTypesFor (const juce::String& id)
{
    for (auto& t : known.getTypes())
        if (t.fileOrIdentifier == id)
            known.removeType (t);
}

bool PluginScanner::isOwnPlugin (const juce::String& text)
{
    // The last test needs the whole text to match, so a plug-in called "Sonivane Echo" is not
    // taken for the product. All comparisons are case-sensitive.
    return text.contains (",Snvn,Vqtr") || text.contains (",Drvl,Vqtr") || text.contains ("Sonivane.vst3")
        || text.contains ("Sonivane.component") || text == "Sonivane";
}

//==============================================================================
void PluginScanner::appendScanLog (const juce::String& id, const juce::String& outcome, int exitCode,
                                   int milliseconds, const juce::String& detail)
{
    // Tabs separate the fields and a line break ends the entry, so neither may occur in the
    // detail. Characters are replaced one for one, hence three blanks for three characters; the
    // cut to 200 comes last.
    auto cleaned = detail.trim().replaceCharacters ("\r\n\t", "   ").substring (0, 200);

    const auto line = juce::Time (clock::epochMs()).toISO8601 (true) + "\t" + id + "\t" + outcome + "\texit="
                    + juce::String (exitCode) + "\t" + juce::String (milliseconds) + "ms\t" + cleaned + "\r\n";

    // One write to a file opened for appending, so that lines of racks in other
    // processes never overwrite each other. A line that cannot be written is lost.
    const int fd = ::open (file (scanLogFile).getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    platform::writeAll (fd, line.toRawUTF8(), line.getNumBytesAsUTF8());
    ::close (fd);
}

void PluginScanner::trimScanLog()
{
    const auto log = file (scanLogFile);
    if (! log.existsAsFile())
        return;

    juce::String text;
    if (! readOwnText (log, text))
        return;
    juce::StringArray lines;
    lines.addLines (text);
    // Empty lines at the end do not count towards the limit.
    while (! lines.isEmpty() && lines[lines.size() - 1].isEmpty())
        lines.remove (lines.size() - 1);

    if (lines.size() <= scanLogKeptLines)
        return;

    // The oldest lines are at the top: with 2005 lines and a limit of 2000, the first 5 go. A log
    // within the limit is not rewritten.
    lines.removeRange (0, lines.size() - scanLogKeptLines);
    writeWholeText (log, lines.joinIntoString ("\n") + "\n");
}

//==============================================================================
juce::File PluginScanner::findScannerExecutable()
{
    const auto configured = juce::SystemStats::getEnvironmentVariable ("DORVEL_SCANNER_PATH", {});
    if (configured.isNotEmpty())
    {
        // A configured path is returned without checking that it exists. A relative one is
        // resolved against the working directory, since juce::File expects an absolute path.
        if (configured.startsWithChar ('/'))
            return juce::File (configured);
        return juce::File (juce::File::getCurrentWorkingDirectory().getFullPathName() + "/" + configured);
    }

    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    // In a macOS bundle the executable is in Contents/MacOS, so this looks for
    // Contents/Resources/dorvel_scanner.
    const auto inResources = executable.getParentDirectory().getSiblingFile ("Resources").getChildFile ("dorvel_scanner");
    if (inResources.existsAsFile())
        return inResources;
    // The last resort is returned unchecked, so the caller can receive a file that does not exist.
    return executable.getSiblingFile ("dorvel_scanner");
}

bool PluginScanner::savedPathMissing (const juce::PluginDescription& saved)
{
    // Identifiers of other formats need not be paths, and an empty one names nothing to look for,
    // so neither is reported as missing.
    if (saved.pluginFormatName != "VST3" || saved.fileOrIdentifier.isEmpty())
        return false;
    return ! isAbsoluteExisting (saved.fileOrIdentifier);
}

std::optional<juce::PluginDescription> PluginScanner::findMovedPlugin (const juce::PluginDescription& saved,
                                                                       const juce::Array<juce::PluginDescription>& knownTypes,
                                                                       const juce::FileSearchPath& searchPath)
{
    const auto usable = [&saved] (const juce::PluginDescription& t) {
        return t.pluginFormatName == saved.pluginFormatName && isAbsoluteExisting (t.fileOrIdentifier);
    };

    // Zero means that no id is known, so two zeros do not count as a match. The installed plug-in
    // must also still exist on disk.
    for (auto& t : knownTypes)
        if (usable (t)
            && ((saved.uniqueId != 0 && saved.uniqueId == t.uniqueId)
                || (saved.deprecatedUid != 0 && saved.deprecatedUid == t.deprecatedUid)))
            return t;

    // Names are compared only if the saved plug-in has no id at all; with an id that matched
    // nothing, a namesake could be a different plug-in.
    if (saved.uniqueId == 0 && saved.deprecatedUid == 0 && saved.name.isNotEmpty() && saved.manufacturerName.isNotEmpty())
        for (auto& t : knownTypes)
            if (usable (t) && t.name.equalsIgnoreCase (saved.name)
                && t.manufacturerName.equalsIgnoreCase (saved.manufacturerName))
                return t;

    // The path may come from either platform, so both separators are cut: "C:\\VST3\\Echo.vst3"
    // gives "Echo.vst3".
    const auto fileName = saved.fileOrIdentifier.fromLastOccurrenceOf ("/", false, false)
                              .fromLastOccurrenceOf ("\\", false, false);
    if (fileName.isEmpty() || ! fileName.endsWithIgnoreCase (".vst3"))
        return std::nullopt;

    for (int i = 0; i < searchPath.getNumPaths(); ++i)
    {
        const auto entry = searchPath[i];
        if (! entry.getFullPathName().startsWithChar ('/') || ! entry.isDirectory())
            continue;

        // Each search folder is tried first, then its direct subfolders, such as one per maker.
        // Bundles are left out because they are plug-ins themselves, not folders of plug-ins.
        juce::Array<juce::File> candidates { entry };
        for (auto& sub : entry.findChildFiles (juce::File::findDirectories, false))
            if (! sub.hasFileExtension ("vst3"))
                candidates.add (sub);

        for (auto& folderToTry : candidates)
        {
            const auto found = folderToTry.getChildFile (fileName);
            if (found.exists())
            {
                // Only the file name was matched, so everything but the path is carried over from
                // the saved description.
                auto moved = saved;
                moved.fileOrIdentifier = found.getFullPathName();
                return moved;
            }
        }
    }

    return std::nullopt;
}

bool PluginScanner::isQuarantined (const juce::String& path)
{
    const auto resolved = path.startsWithChar ('/')
                              ? juce::File (path)
                              : juce::File (juce::File::getCurrentWorkingDirectory().getFullPathName() + "/" + path);
    return quarantineAttribute::isPresent (resolved);
}
}
