/*
 * Keeps a small marker file per process that lists the plug-in loads not yet proven harmless, and
 * turns markers left behind by dead processes into suspects that are held back later. A load
 * enters with noteLoading, is moved on by noteLoaded and noteSetUp, and leaves through tick or
 * clearMarker, with syncMarker rewriting the file. collectLeftovers judges the markers of ended
 * processes and updates two record files, the suspects and the crash history, under a lock file
 * shared between hosts. Pedals of one process share one marker file, so its rewrites go through a
 * process-wide mutex.
 */
#include "discovery/CrashPedal.h"

#include "discovery/MacCrashReportsStandIn.h"
#include "rack/Clock.h"
#include "rack/FileLock.h"
#include "rack/Platform.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace dorvel
{
namespace
{
    // Counted from noteSetUp, not from the start of the load; a load that is never set up does not
    // survive by waiting.
    constexpr juce::int64 survivalMs = 30000;      // a set-up load survives after this
    // The test in tick is "at most", so a load still stays at 119999 ms and leaves at 120000 ms.
    constexpr juce::int64 longestStayMs = 119999;  // a survived load leaves after this at the latest
    constexpr double renderedToLeave = 10.0;       // ... or once this much audio ran through it
    // Compared with "greater than", so the next beat is due 60000 ms after the last one. It has to
    // stay well below heartbeatFreshMs, or a living session would look dead to other hosts between
    // two beats.
    constexpr juce::int64 heartbeatEveryMs = 59999;
    constexpr juce::int64 heartbeatFreshMs = 599999;
    constexpr juce::int64 forgiveAfterMs = 29999;
    constexpr juce::int64 tooEarlyMs = 10000;      // a report may still be on its way
    // Widens the search for crash reports backwards, so that one stamped slightly before the
    // earliest load time is still found.
    constexpr juce::int64 reportSlackMs = 1000;
    constexpr double historyDays = 30.0;
    // For restore-only suspects that no session has been bound to; a bound one lasts as long as
    // its session instead.
    constexpr double unboundRestoreOnlyDays = 14.0;

    // Our records are small; anything far larger is not one of them.
    constexpr juce::int64 largestRecordBytes = 16 * 1024 * 1024;

    //==============================================================================
    // Process-wide state shared by every pedal.

    // Around every rewrite of a marker file. Always taken after a pedal's own lock.
    std::mutex& markerLock()
    {
        // A function-local static is built at first use, so the mutex exists even when a pedal is
        // used during the start-up of other static objects.
        static std::mutex m;
        return m;
    }

    // The marker files this process has taken over (guarded by markerLock). A marker
    // that carries this process's id but was not taken over yet was left by an earlier
    // process that had the same id.
    std::set<juce::String>& ownMarkers()
    {
        static std::set<juce::String> paths;
        return paths;
    }

    // Takes the marker over for this process; answers whether it was ours already.
    bool takeOverMarker (const juce::File& marker)
    {
        // insert reports true in second when the path is new, hence the negation: the first call
        // for a path answers false and each later one true. Call it with markerLock held.
        return ! ownMarkers().insert (marker.getFullPathName()).second;
    }

    // Set once holdForRestore has bound a suspect to this session, and not reset in this file; it
    // makes tick keep the session file fresh.
    std::atomic<bool> holdFlag { false };

    // The terminate twin's path for the handler, which may run on any thread at any
    // moment: it only reads a published buffer. Two buffers, so a new path is written
    // into the one the handler is not reading.
    constexpr size_t terminatedPathBytes = 2048;
    // Static storage, so the handler needs no allocation and the published pointer stays valid for
    // the life of the process.
    char terminatedPathBuffers[2][terminatedPathBytes] {};
    std::atomic<const char*> terminatedPath { nullptr };
    std::atomic<std::terminate_handler> previousTerminate { nullptr };
    std::mutex terminatePathLock;
    int terminateHandlerUsers = 0; // racks that installed it (guarded by terminatePathLock)

    // The twin is written first, since the previous handler normally does not return. When there
    // is none, or it does come back, abort keeps the promise of noreturn.
    [[noreturn]] void onTerminate() noexcept
    {
        CrashPedal::noteTerminated();
        if (auto previous = previousTerminate.load())
            previous();
        std::abort();
    }

    //==============================================================================
    // Reading and writing the records.

    // Records are read through the rack's guarded JSON reader: nesting, damaged
    // text and numbers the framework's parser cannot take are refused first.
    juce::var readJsonFile (const juce::File& file)
    {
        // Every failure, be it a file that cannot be read, one over the limit or damaged JSON,
        // gives a void value, which the callers treat like an empty record.
        juce::MemoryBlock bytes;
        if (! readAtMost (file, largestRecordBytes, bytes, Links::refuse))
            return {};
        juce::var result;
        if (SafeJson::parse (textFromUntrustedBytes (bytes.getData(), bytes.getSize()), result).failed())
            return {};
        return result;
    }

    // A file name's leading digits as a process id; 0 when there are none.
    int pidFromText (const juce::String& name)
    {
        // The limit is checked after every digit, so the 64-bit value cannot overflow however long
        // the name is: it is at most 2147483647 before the next multiplication by ten.
        // "4711.terminated" gives 4711, "x12" gives 0.
        juce::int64 pid = 0;
        for (auto p = name.getCharPointer(); ! p.isEmpty() && *p >= '0' && *p <= '9'; ++p)
        {
            pid = pid * 10 + (*p - '0');
            if (pid > std::numeric_limits<int>::max())
                return 0;
        }
        return (int) pid;
    }

    int pidFromName (const juce::File& file)
    {
        return pidFromText (file.getFileNameWithoutExtension());
    }

    // Reads a crash count from a record that may have been edited or damaged. The result lies
    // between 1 and the largest int: a missing value, 0, a negative number or NaN gives 1, "3"
    // gives 3, and 2.7 gives 2.
    int countFrom (const juce::var& value)
    {
        double count = 0;
        if (value.isInt() || value.isInt64() || value.isDouble())
            count = (double) value;
        else if (value.isString())
            count = (double) value.toString().getLargeIntValue();
        if (! std::isfinite (count) || count < 1)
            return 1;
        // Checked before the cast, because converting a double outside the range of int is
        // undefined behaviour.
        if (count >= (double) std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
        return (int) count;
    }

    // Stops at the largest int instead of overflowing into a negative count.
    int raisedCount (int count)
    {
        return count < std::numeric_limits<int>::max() ? count + 1 : count;
    }

    // Milliseconds since the epoch, or 0 for text that does not parse; callers test for 0 before
    // using the result.
    juce::int64 parseTime (const juce::String& iso8601)
    {
        return juce::Time::fromISO8601 (iso8601).toMilliseconds();
    }

    bool olderThanDays (const juce::String& iso8601, juce::int64 nowMs, double days)
    {
        const auto at = parseTime (iso8601);
        if (at == 0)
            return true; // a time that does not parse counts as expired
        // A time in the future gives a negative age, so such an entry does not count as old.
        return juce::RelativeTime::milliseconds (nowMs - at).inDays() > days;
    }

    juce::var loadToVar (const CrashPedal::Load& load)
    {
        // The var takes shared ownership of the object at once, so it is freed without an explicit
        // delete.
        auto* object = new juce::DynamicObject();
        juce::var result (object);
        object->setProperty ("plugin_id", load.pluginId);
        object->setProperty ("name", load.name);
        object->setProperty ("at", load.at);
        object->setProperty ("token", load.token);
        object->setProperty ("set_up", load.setUp);
        // Written only when true; judgeMarker reads a missing property as false.
        if (load.survived)
            object->setProperty ("survived", true);
        return result;
    }

    // "<pid>.json" claimed by the process `claimer`: "<pid>.json.<claimer>.claimed".
    juce::File claimedName (const juce::File& marker, int claimer)
    {
        return marker.getSiblingFile (marker.getFileName() + "." + juce::String (claimer) + ".claimed");
    }

    // The entry of the plug-in, however either path is spelled.
    CrashPedal::Entries::iterator findEntry (CrashPedal::Entries& entries, const juce::String& pluginId)
    {
        // The exact spelling is tried first because it needs no path resolution; only when that
        // misses is every key made canonical and compared.
        if (const auto exact = entries.find (pluginId); exact != entries.end())
            return exact;
        const auto wanted = platform::canonicalPath (pluginId);
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (platform::canonicalPath (it->first) == wanted)
                return it;
        return entries.end();
    }

    // Erases every entry of the plug-in; true when there was one.
    bool eraseEntries (CrashPedal::Entries& entries, const juce::String& pluginId)
    {
        bool erased = false;
        // Two spellings of one path can each have an entry, so the search is repeated until
        // nothing is found. It starts afresh each time because erase makes the old iterator
        // invalid.
        for (auto it = findEntry (entries, pluginId); it != entries.end(); it = findEntry (entries, pluginId))
        {
            entries.erase (it);
            erased = true;
        }
        return erased;
    }

    // Only an explicit false means that the instantiation was still under way. A load without the
    // property is treated as set up, so it does not count as pending in judgeMarker.
    bool isSetUpFalse (const juce::var& load)
    {
        const auto* object = load.getDynamicObject();
        return object != nullptr && object->hasProperty ("set_up") && ! (bool) object->getProperty ("set_up");
    }
}

//==============================================================================
CrashPedal::CrashPedal (juce::File dataFolderToUse) : folder (std::move (dataFolderToUse)) {}

CrashPedal::~CrashPedal()
{
    // An orderly end takes this pedal's loads out of the marker; what is still there after the
    // process is gone points to an end that was not orderly.
    clearMarker();
}

juce::File CrashPedal::loadingFolder() const { return folder.getChildFile ("loading"); }
juce::File CrashPedal::markerFile() const { return loadingFolder().getChildFile (juce::String (platform::processId()) + ".json"); }
juce::File CrashPedal::twinFile (int pid) const { return loadingFolder().getChildFile (juce::String (pid) + ".terminated"); }
juce::File CrashPedal::suspectFile() const { return folder.getChildFile ("suspect.json"); }
juce::File CrashPedal::historyFile() const { return folder.getChildFile ("crash_history.json"); }
juce::File CrashPedal::recordsLockFile() const { return folder.getChildFile ("crash_records.lock"); }

FileLock CrashPedal::lockRecords() const
{
    // The folder must exist before the lock file can be created in it. The caller keeps the
    // returned object in a local variable for the whole read, change and write, so that no other
    // host's update is lost in between.
    platform::createPrivateFolder (folder);
    return FileLock (recordsLockFile());
}

//==============================================================================
juce::String CrashPedal::noteLoading (const juce::PluginDescription& description)
{
    // Held across the change of loads and the rewrite of the marker, so that the file matches the
    // list in memory. syncMarker and ownsToken take no such lock themselves and rely on it.
    const juce::ScopedLock sl (lock);

    Load load;
    load.token = juce::Uuid().toString();
    // Canonical, because tick and noteSetUp compare ids with plain equality.
    load.pluginId = platform::canonicalPath (description.fileOrIdentifier);
    load.name = description.name;
    load.start = clock::epochMs();
    load.at = juce::Time (load.start).toISO8601 (true);
    loads.push_back (load);

    // The marker has to be on disk before the plug-in's code runs, since a crash leaves no time to
    // write it. An empty token tells the caller that this load is not recorded.
    if (syncMarker ({}))
        return load.token;

    // Leave no half-written entry behind; the load goes on without protection.
    loads.pop_back();
    // The token has to be named: it is no longer in loads, so syncMarker would otherwise take an
    // entry that did reach the file for another pedal's and keep it.
    syncMarker (juce::StringArray (load.token));
    return {};
}

// Only remembered in memory, not written to the marker. tick uses it to decide whether a load that
// leaves also clears the plug-in's crash history; an unknown token changes nothing.
void CrashPedal::noteLoaded (const juce::String& token)
{
    const juce::ScopedLock sl (lock);
    for (auto& load : loads)
    {
        if (load.token == token)
        {
            load.loaded = true;
            return;
        }
    }
}

// Marks the end of instantiation and starts the survival time. From here on a crash no longer
// finds the plug-in under way, which changes how judgeMarker weighs it. A second call with the
// same token has no effect.
void CrashPedal::noteSetUp (const juce::String& token)
{
    const juce::ScopedLock sl (lock);
    for (auto& load : loads)
    {
        if (load.token != token || load.setUp)
            continue;

        // The time spent instantiating does not count towards survival, so start is set anew; the
        // "at" time in the marker stays that of the load's beginning.
        const auto now = clock::epochMs();
        load.setUp = true;
        load.start = now;
        // A negative value means no baseline yet; the next tick that knows the rendered amount
        // fills it in.
        load.renderedAtSetUp = -1;
        // A pending forgiveness for the same plug-in waits its full time from the set-up too.
        for (auto& entry : forgiving)
            if (entry.pluginId == load.pluginId)
                entry.since = now;
        syncMarker ({});
        return;
    }
}

// Called repeatedly with the current time and the amount of audio rendered so far, negative or NaN
// when unknown. It lets loads that lasted long enough leave the marker, keeps the session's
// heartbeat and carries out forgiveness that has come due. It does file work while holding the
// pedal's lock.
void CrashPedal::tick (juce::int64 now, double rendered)
{
    const juce::ScopedLock sl (lock);

    const bool renderedKnown = rendered >= 0; // false for NaN too
    juce::StringArray leftTokens;
    juce::StringArray survivors;
    bool newlySurvived = false;

    for (auto it = loads.begin(); it != loads.end();)
    {
        auto& load = *it;
        // A load still being instantiated stays in the marker however long it takes.
        if (! load.setUp)
        {
            ++it;
            continue;
        }
        if (renderedKnown && load.renderedAtSetUp < 0)
            load.renderedAtSetUp = rendered;
        if (now - load.start < survivalMs)
        {
            ++it;
            continue;
        }
        if (! load.survived)
        {
            load.survived = true;
            newlySurvived = true;
        }
        // With a baseline of 5.0, a load 30000 ms old stays at 12.0 rendered (7.0 is below 10.0)
        // and leaves at 15.0. When the rendered amount is unknown it leaves at the first tick
        // after surviving, and from 120000 ms on it leaves in any case.
        const bool stays = now - load.start <= longestStayMs && renderedKnown
                           && rendered - load.renderedAtSetUp < renderedToLeave;
        if (stays)
        {
            ++it;
            continue;
        }
        // Collected before the erase, since load refers to the element that is about to go.
        leftTokens.add (load.token);
        if (load.loaded)
            survivors.addIfNotAlreadyThere (load.pluginId);
        it = loads.erase (it);
    }

    if (! leftTokens.isEmpty())
    {
        // One rewrite drops all loads that left and also records the survived flag of those that
        // stay, which is why the branch below is needed only when nothing left.
        syncMarker (leftTokens);

        // A plug-in that ran through a whole load is no longer counted against it.
        const auto records = lockRecords();
        auto past = history();
        bool removed = false;
        // The call stands before removed in the condition, so that an earlier success does not
        // short-circuit the remaining erasures.
        for (const auto& id : survivors)
            removed = eraseEntries (past, id) || removed;
        if (removed)
            writeHistory (past);
    }
    else if (newlySurvived)
    {
        // The flag must reach the file: if the host crashes with several plug-ins loaded,
        // judgeMarker leaves the survived ones out.
        syncMarker ({});
    }

    if (now - lastHeartbeat > heartbeatEveryMs)
    {
        lastHeartbeat = now;
        // The existing file is checked as well as the flag, so a session file once written is kept
        // fresh; a process with neither does not create one.
        if (holdFlag.load() || sessionFile (sessionId()).existsAsFile())
            markSessionAlive();
    }

    for (auto it = forgiving.begin(); it != forgiving.end();)
    {
        // While an instance of the plug-in is still being instantiated the waiting time keeps
        // starting over, so a slow load cannot be forgiven before it is set up.
        const bool pending = std::any_of (loads.begin(), loads.end(), [&] (const Load& l)
                                          { return l.pluginId == it->pluginId && ! l.setUp; });
        if (pending)
        {
            it->since = now;
            ++it;
        }
        else if (now - it->since > forgiveAfterMs)
        {
            // forgive takes the records' lock itself; the one taken further up was released at the
            // end of its block.
            forgive (it->pluginId);
            it = forgiving.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

void CrashPedal::clearMarker()
{
    const juce::ScopedLock sl (lock);
    if (loads.empty())
        return;

    // Gathered before loads is cleared: without its tokens syncMarker would read these entries
    // back from the file and keep them as another pedal's.
    juce::StringArray tokens;
    for (const auto& load : loads)
        tokens.add (load.token);
    loads.clear();
    syncMarker (tokens);
}

std::vector<CrashPedal::Load> CrashPedal::currentLoads() const
{
    const juce::ScopedLock sl (lock);
    return loads;
}

// Takes no lock; the caller must hold this pedal's lock.
bool CrashPedal::ownsToken (const juce::String& token) const
{
    return std::any_of (loads.begin(), loads.end(), [&] (const Load& l) { return l.token == token; });
}

// Rebuilds the shared marker from the entries of other pedals in the file plus this pedal's loads.
// tokensToDrop names entries that this pedal has just removed from loads, because they can no
// longer be told from another pedal's. Returns false when the write or the deletion fails. The
// pedal's lock must be held.
bool CrashPedal::syncMarker (const juce::StringArray& tokensToDrop) const
{
    const std::lock_guard<std::mutex> guard (markerLock());
    const auto file = markerFile();

    juce::Array<juce::var> all;

    // The first time this process writes the marker, a file already there was left by
    // an earlier process with the same id: its loads are not ours to keep (they would
    // otherwise be blamed again when this process ends).
    if (takeOverMarker (file))
    {
        for (const auto& load : loadsIn (readMarker (file)))
        {
            const auto token = load["token"].toString();
            // This pedal's own entries are skipped here and added below from memory, so each
            // appears once and with its current flags.
            if (! tokensToDrop.contains (token) && ! ownsToken (token))
                all.add (load);
        }
    }

    for (const auto& load : loads)
        all.add (loadToVar (load));

    // No marker at all means nothing was loading; a file that is already absent counts as success.
    if (all.isEmpty())
        return ! file.exists() || file.deleteFile();

    // The last load is repeated at the top level, the form that loadsIn accepts when there is no
    // "loads" list.
    const auto& last = all.getReference (all.size() - 1);
    auto* object = new juce::DynamicObject();
    juce::var marker (object);
    object->setProperty ("plugin_id", last["plugin_id"]);
    object->setProperty ("name", last["name"]);
    object->setProperty ("at", last["at"]);
    object->setProperty ("token", last["token"]);
    object->setProperty ("loads", all);

    platform::createPrivateFolder (loadingFolder());
    return writeWholeText (file, juce::JSON::toString (marker, true, 15));
}

//==============================================================================
juce::var CrashPedal::readMarker (const juce::File& file)
{
    auto value = readJsonFile (file);
    if (value.getDynamicObject() == nullptr)
        return {};
    return value;
}

// Returns the usable loads of a marker. When a "loads" array exists it alone counts, even if
// empty; otherwise the marker itself is taken as a single load. Entries without a plug-in id are
// dropped, since they could blame nothing.
juce::Array<juce::var> CrashPedal::loadsIn (const juce::var& marker)
{
    juce::Array<juce::var> result;
    if (marker.getDynamicObject() == nullptr)
        return result;

    if (const auto* list = marker["loads"].getArray())
    {
        for (const auto& load : *list)
            if (load.getDynamicObject() != nullptr && load["plugin_id"].toString().isNotEmpty())
                result.add (load);
    }
    else if (marker["plugin_id"].toString().isNotEmpty())
    {
        result.add (marker);
    }
    return result;
}

// A missing, unreadable or malformed file gives no entries, and a malformed entry is skipped
// without losing the others.
CrashPedal::Entries CrashPedal::readEntries (const juce::File& file)
{
    Entries entries;
    const auto root = readJsonFile (file);
    auto* object = root.getDynamicObject();
    if (object == nullptr)
        return entries;

    for (const auto& property : object->getProperties())
    {
        const auto id = property.name.toString();
        const auto* value = property.value.getDynamicObject();
        if (value == nullptr || id.isEmpty())
            continue;

        Suspect entry;
        entry.count = countFrom (value->getProperty ("count"));
        entry.lastAt = value->getProperty ("last_at").toString();
        entry.name = value->getProperty ("name").toString();
        // Absent means false, so an entry without the property is a full suspect, not one held for
        // restore only.
        entry.restoreOnly = value->hasProperty ("restore_only") && (bool) value->getProperty ("restore_only");
        entry.session = value->getProperty ("session").toString();
        entries[id] = entry;
    }
    return entries;
}

void CrashPedal::writeEntries (const juce::File& file, const Entries& entries, bool withHolds) const
{
    // An empty record is expressed by having no file, which readEntries gives back as no entries.
    if (entries.empty())
    {
        file.deleteFile();
        return;
    }

    auto* root = new juce::DynamicObject();
    juce::var rootValue (root);
    for (const auto& [id, entry] : entries)
    {
        if (id.isEmpty())
            continue;
        auto* object = new juce::DynamicObject();
        juce::var value (object);
        object->setProperty ("count", entry.count);
        object->setProperty ("last_at", entry.lastAt);
        object->setProperty ("name", entry.name);
        // The history passes false for withHolds and so keeps just count, time and name. A session
        // is written only together with restore_only, because it has a meaning only there.
        if (withHolds && entry.restoreOnly)
        {
            object->setProperty ("restore_only", true);
            if (entry.session.isNotEmpty())
                object->setProperty ("session", entry.session);
        }
        root->setProperty (id, value);
    }

    platform::createPrivateFolder (folder);
    writeWholeText (file, juce::JSON::toString (rootValue, false, 15));
}

void CrashPedal::writeSuspects (const Entries& entries) const { writeEntries (suspectFile(), entries, true); }
void CrashPedal::writeHistory (const Entries& entries) const { writeEntries (historyFile(), entries, false); }
CrashPedal::Entries CrashPedal::history() const { return readEntries (historyFile()); }

//==============================================================================
void CrashPedal::installTerminateHandler (const juce::File& dataFolder)
{
    {
        const std::lock_guard<std::mutex> guard (terminatePathLock);
        const auto path = dataFolder.getChildFile ("loading")
                              .getChildFile (juce::String (platform::processId()) + ".terminated")
                              .getFullPathName();
        const auto* current = terminatedPath.load();
        // The first call finds a null pointer and fills buffer 0; the next fills buffer 1, then 0
        // again. The pointer is stored only after the copy, so the handler does not see a
        // half-written path from this call.
        auto* next = current == terminatedPathBuffers[0] ? terminatedPathBuffers[1] : terminatedPathBuffers[0];

        // A path cut to fit would name some other file; one that does not fit is left out.
        const auto bytes = path.getNumBytesAsUTF8();
        // The extra byte is the terminating zero: a path of 2047 bytes fits, one of 2048 does not.
        if (bytes + 1 <= terminatedPathBytes)
            path.copyToUTF8 (next, terminatedPathBytes);
        else
            next[0] = 0;
        terminatedPath.store (next);

        // Only the first user installs the handler. A second set_terminate would return
        // onTerminate itself as the previous handler, and it would then call itself without end.
        if (terminateHandlerUsers++ == 0)
            previousTerminate.store (std::set_terminate (onTerminate));
    }
}

void CrashPedal::releaseTerminateHandler()
{
    const std::lock_guard<std::mutex> guard (terminatePathLock);
    // A release without a matching install is ignored, and the count drops only when it is above
    // zero. Every user but the last leaves the handler in place.
    if (terminateHandlerUsers == 0 || --terminateHandlerUsers > 0)
        return;

    // The host keeps running without the rack: its own handler comes back, unless
    // someone replaced ours meanwhile (theirs then stays).
    if (std::get_terminate() == onTerminate)
        std::set_terminate (previousTerminate.load());
    terminatedPath.store (nullptr);
}

// Runs while the process is being terminated, perhaps with locks held elsewhere, so it takes none
// and allocates nothing. An empty file is enough, because judgeMarker only asks whether it exists.
// If the loading folder is missing, open fails and nothing is recorded.
void CrashPedal::noteTerminated() noexcept
{
    const char* path = terminatedPath.load();
    if (path == nullptr || path[0] == 0)
        return;

    const int fd = ::open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close (fd);
}

//==============================================================================
juce::String CrashPedal::sessionId()
{
    // Made once and kept until the process ends, so all pedals of the process share one session.
    static const juce::String id = juce::Uuid().toString();
    return id;
}

bool CrashPedal::holdsSomething() noexcept { return holdFlag.load(); }

juce::File CrashPedal::sessionFile (const juce::String& session) const
{
    // The session text may come from a record on disk; characters such as slashes are removed, so
    // it names a file directly in the sessions folder.
    return folder.getChildFile ("sessions").getChildFile (juce::File::createLegalFileName (session) + ".json");
}

void CrashPedal::markSessionAlive() const
{
    const auto file = sessionFile (sessionId());
    // Usually a new modification time is enough as a heartbeat; the file is written only when it
    // is missing or its time cannot be set.
    if (file.existsAsFile() && file.setLastModificationTime (juce::Time (clock::epochMs())))
        return;

    auto* object = new juce::DynamicObject();
    juce::var value (object);
    object->setProperty ("pid", platform::processId());
    platform::createPrivateFolder (file.getParentDirectory());
    writeWholeText (file, juce::JSON::toString (value, false, 15));
}

// A session counts as alive when its file exists, was touched less than 600000 ms ago and names a
// running process. The heartbeat is needed besides the process id, since the system may give the
// id of a dead host to another program.
bool CrashPedal::sessionAlive (const juce::String& session) const
{
    if (session == sessionId())
        return true;

    const auto file = sessionFile (session);
    if (! file.existsAsFile())
        return false;

    const auto pidValue = readJsonFile (file)["pid"];
    if (! (pidValue.isInt() || pidValue.isInt64() || pidValue.isDouble()))
        return false;
    const auto pid = (double) pidValue;
    // Written as a negated range so that NaN is refused too. The range and whole-number checks
    // come before the cast to int below, so 12.5 or 0 is not taken for an id.
    if (! (pid >= 1 && pid <= std::numeric_limits<int>::max()) || pid != std::floor (pid))
        return false;

    const auto modified = file.getLastModificationTime().toMilliseconds();
    if (clock::epochMs() - modified > heartbeatFreshMs)
        return false;

    return processAlive ((int) pid);
}

bool CrashPedal::processAlive (int pid) { return platform::processExists (pid); }

//==============================================================================
std::vector<juce::File> CrashPedal::systemCrashReportDirs() { return crashreports::systemFolders(); }

void CrashPedal::setCrashReports (std::vector<juce::File> folders, std::function<juce::int64()> clockToUse)
{
    // Armed even when the list of folders is empty: then no report can be found, and a marker is
    // judged by its age alone.
    crashReportsArmed = true;
    crashReportFolders = std::move (folders);
    reportClock = std::move (clockToUse);
}

juce::int64 CrashPedal::crashReportNow() const
{
    return reportClock ? reportClock() : clock::epochMs();
}

CrashPedal::Ending CrashPedal::howEnded (int pid, const juce::File& marker, const juce::Array<juce::var>& markerLoads) const
{
    return howEndedSince (pid, marker.getLastModificationTime().toMilliseconds(), markerLoads);
}

CrashPedal::Ending CrashPedal::howEndedSince (int pid, juce::int64 markerModified,
                                              const juce::Array<juce::var>& markerLoads) const
{
    if (! crashReportFolders.empty())
    {
        // The marker is rewritten after a load begins, so its modification time can be later than
        // the crash-relevant load. With a marker changed at 50000 and a load at 42000, reports
        // from 41000 on are considered. A time that does not parse is 0 and is left out, or the
        // search would reach back to the epoch.
        auto earliest = markerModified;
        for (const auto& load : markerLoads)
        {
            const auto at = parseTime (load["at"].toString());
            if (at != 0 && at < earliest)
                earliest = at;
        }
        if (crashreports::anyReportNames (crashReportFolders, pid, earliest - reportSlackMs))
            return Ending::crashed;
    }

    // No report was found. 9999 ms after the marker's last change it is still too early to tell;
    // from 10000 ms on the process counts as ended without a report.
    return crashReportNow() - markerModified < tooEarlyMs ? Ending::tooEarlyToTell : Ending::withoutReport;
}

// What one run of collectLeftovers carries from marker to marker.
struct CrashPedal::Pass
{
    Entries suspects;
    Entries history;
    bool suspectsChanged = false;
    bool historyChanged = false;
    std::set<juce::String> collected;
    int made = 0;
};

// Weighs the loads of one ended process and changes only the entries in pass; the caller writes
// them. mayWait allows the marker to be left for a later run when it is too early to tell. An
// empty markerToDelete means the caller has already removed the file.
void CrashPedal::judgeMarker (int pid, const juce::var& marker, juce::int64 modifiedMs, bool mayWait,
                              const juce::File& markerToDelete, Pass& pass) const
{
    auto markerLoads = loadsIn (marker);
    const auto twin = twinFile (pid);
    const auto dropMarker = [&]
    {
        if (markerToDelete != juce::File())
            markerToDelete.deleteFile();
    };

    if (crashReportsArmed)
    {
        const auto ending = howEndedSince (pid, modifiedMs, markerLoads);
        if (ending == Ending::withoutReport)
        {
            // The process ended without a crash report, so nobody is blamed and the twin goes
            // along with the marker.
            twin.deleteFile();
            dropMarker();
            return;
        }
        // A marker that cannot wait for a later start (see collectLeftovers) counts
        // as a crash: a process that ends normally leaves no marker at all.
        if (ending == Ending::tooEarlyToTell && mayWait)
            return;
    }

    // An uncaught exception ended the process: only the instantiations under way count.
    if (twin.existsAsFile())
    {
        // Removed once its message is taken, or it would colour the judgement of a later process
        // with the same id.
        twin.deleteFile();
        markerLoads.removeIf ([] (const juce::var& load) { return ! isSetUpFalse (load); });
    }
    if (markerLoads.isEmpty())
    {
        dropMarker();
        return;
    }

    std::set<juce::String> ids;
    for (const auto& load : markerLoads)
        ids.insert (platform::canonicalPath (load["plugin_id"].toString()));
    // Counted by plug-in, not by load, so three instances of one plug-in are still single. It is
    // fixed before survivors are removed: with A survived and B not, B is judged as one of two
    // and, if new, is held for restore only.
    const bool single = ids.size() == 1;

    if (! single)
    {
        // With a single plug-in its survived loads stay in, since there is no other candidate.
        markerLoads.removeIf ([] (const juce::var& load) { return (bool) load["survived"]; });
        if (markerLoads.isEmpty())
        {
            dropMarker();
            return;
        }
    }

    std::set<juce::String> pending;
    for (const auto& load : markerLoads)
        if (isSetUpFalse (load))
            pending.insert (platform::canonicalPath (load["plugin_id"].toString()));

    std::set<juce::String> handled;
    for (const auto& load : markerLoads)
    {
        const auto id = platform::canonicalPath (load["plugin_id"].toString());
        // One crash raises a plug-in's count by one, however many instances were loaded; time and
        // name come from the first of them.
        if (! handled.insert (id).second)
            continue;

        const auto at = load["at"].toString();
        const auto name = load["name"].toString();
        const bool isSuspect = pass.suspects.count (id) > 0;
        const bool inHistory = pass.history.count (id) > 0;
        const bool underWay = pending.count (id) > 0;

        // Loaded alongside plug-ins that were still being instantiated: only remembered.
        if (! pending.empty() && ! underWay && ! isSuspect && ! inHistory)
        {
            // With A set up and B under way, both unknown, A gets this history entry with count 1
            // and B becomes the suspect. If A is there at a later crash, it is known before and
            // becomes a suspect itself.
            Suspect entry;
            entry.count = 1;
            entry.lastAt = at;
            entry.name = name;
            pass.history[id] = entry;
            pass.historyChanged = true;
            continue;
        }

        const bool knownBefore = isSuspect || inHistory;
        // Read before the entry is replaced below; a full suspect is not softened to restore-only
        // by a later crash.
        const bool fullBefore = isSuspect && ! pass.suspects[id].restoreOnly;

        Suspect entry;
        entry.count = 0;
        if (isSuspect)
        {
            entry = pass.suspects[id];
        }
        else if (inHistory)
        {
            // The plug-in moves from history to suspects and takes its count along: 2 in the
            // history becomes 3 here.
            entry.count = pass.history[id].count;
            pass.history.erase (id);
            pass.historyChanged = true;
        }
        entry.count = raisedCount (entry.count);
        entry.lastAt = at;
        entry.name = name;
        // A new crash undoes the binding to a session, so holdForRestore can bind the entry to the
        // session that asks next.
        entry.session = {};
        // If A and B are new and both were set up, both become restore-only. If A then crashes
        // together with a new C, A is known and becomes a full suspect while C is restore-only.
        // When something was under way, a known plug-in becomes full only if it was itself under
        // way.
        if (fullBefore || single)
            entry.restoreOnly = false;
        else if (! pending.empty() && knownBefore)
            entry.restoreOnly = ! underWay;
        else
            entry.restoreOnly = ! knownBefore;

        pass.suspects[id] = entry;
        // Keeps retireExpiredSuspects from retiring, in the same run, an entry this crash has just
        // confirmed.
        pass.collected.insert (id);
        ++pass.made;
    }

    dropMarker();
}

namespace
{
    // Hidden files are the temporary siblings of writes in progress, never records.
    constexpr int visibleFiles = juce::File::findFiles | juce::File::ignoreHiddenFiles;
}

// Judges what ended processes left behind and returns how many times a plug-in was made a suspect
// or had its count raised. The order matters: old history goes first so that it does not make a
// plug-in look known, claims go back before markers are judged, and expiry follows judgement.
int CrashPedal::collectLeftovers()
{
    // Other hosts may judge the same leftovers and change the same records right
    // now: everything below is read and written under the records' lock.
    const auto records = lockRecords();

    Pass pass;
    pass.suspects = readEntries (suspectFile());
    const auto now = clock::epochMs();
    pass.history = readEntries (historyFile());

    forgetOldHistory (pass, now);
    const auto loading = loadingFolder();
    if (loading.isDirectory())
    {
        returnAbandonedClaims (loading);
        judgeLeftoverMarkers (loading, pass);
        dropLeftoverTwins (loading);
    }
    retireExpiredSuspects (pass, now);

    if (! pass.collected.empty() || pass.suspectsChanged)
        writeSuspects (pass.suspects);
    if (pass.historyChanged)
        writeHistory (pass.history);

    // Last, because retireExpiredSuspects still needs the session files, and only the final list
    // of suspects shows which sessions are referred to.
    dropDeadSessions (pass);
    return pass.made;
}

void CrashPedal::forgetOldHistory (Pass& pass, juce::int64 now) const
{
    for (auto it = pass.history.begin(); it != pass.history.end();)
    {
        if (olderThanDays (it->second.lastAt, now, historyDays))
        {
            it = pass.history.erase (it);
            pass.historyChanged = true;
        }
        else
        {
            ++it;
        }
    }
}

void CrashPedal::returnAbandonedClaims (const juce::File& loading) const
{
    // A marker claimed by a host that died before it judged it goes back.
    const auto ownPid = platform::processId();
    for (const auto& file : loading.findChildFiles (visibleFiles, false, "*.claimed"))
    {
        // "812.json.4711.claimed" without its extension is "812.json.4711": the text after the
        // last dot is the claimer, 4711, and the text before it the original name, "812.json".
        const auto claimer = pidFromText (file.getFileNameWithoutExtension().fromLastOccurrenceOf (".", false, false));
        const auto original = file.getSiblingFile (file.getFileNameWithoutExtension().upToLastOccurrenceOf (".", false, false));
        // If a marker with the original name exists again, the claim stays where it is rather than
        // overwrite it.
        if (claimer != ownPid && ! processAlive (claimer) && ! original.exists())
            platform::replaceFile (file, original);
    }
}

void CrashPedal::judgeLeftoverMarkers (const juce::File& loading, Pass& pass) const
{
    const auto ownPid = platform::processId();
    for (const auto& file : loading.findChildFiles (visibleFiles, false, "*.json"))
    {
        const auto pid = pidFromName (file);

        if (pid == ownPid)
        {
            // Ours, unless no pedal of this process has written it yet: then an earlier
            // process with the same id left it. It is judged now, since it cannot stay
            // (this process's loads are about to go into the same file).
            juce::var marker;
            juce::int64 modified = 0;
            {
                const std::lock_guard<std::mutex> guard (markerLock());
                // The check also registers the file as ours, so from now on syncMarker keeps its
                // entries. Reading and deleting under the same lock prevents another pedal from
                // writing its loads in between and losing them.
                if (takeOverMarker (file))
                    continue;
                marker = readMarker (file);
                modified = file.getLastModificationTime().toMilliseconds();
                file.deleteFile();
            }
            // The file is already gone, so waiting is not allowed and there is nothing for
            // judgeMarker to delete.
            judgeMarker (pid, marker, modified, false, {}, pass);
            continue;
        }

        if (processAlive (pid))
            continue; // a live process's own marker

        // Claimed by renaming it first: of several hosts that find it, one judges it.
        const auto claimed = claimedName (file, ownPid);
        // A failed rename usually means that another host was quicker; the marker is then left to
        // it.
        if (! platform::replaceFile (file, claimed))
            continue;
        judgeMarker (pid, readMarker (claimed), claimed.getLastModificationTime().toMilliseconds(), true, claimed,
                     pass);
        // judgeMarker leaves the file only when it was too early to tell; under its old name the
        // next run finds it again.
        if (claimed.existsAsFile())
            platform::replaceFile (claimed, file); // waits for a later judgement
    }
}

void CrashPedal::dropLeftoverTwins (const juce::File& loading) const
{
    const auto ownPid = platform::processId();
    for (const auto& twin : loading.findChildFiles (visibleFiles, false, "*.terminated"))
    {
        const auto pid = pidFromName (twin);
        if (pid != ownPid && loading.getChildFile (juce::String (pid) + ".json").existsAsFile())
            continue; // waits with its marker for a later judgement
        // This process is still running, so a twin with its id comes from an earlier one. A twin
        // of another living process is left alone.
        if (pid == ownPid || ! processAlive (pid))
            twin.deleteFile();
    }
}

// Moves restore-only suspects whose time is over into the history. Their count is kept, so a later
// crash finds them known before. Full suspects do not expire here; they go through forgive.
void CrashPedal::retireExpiredSuspects (Pass& pass, juce::int64 now) const
{
    for (auto it = pass.suspects.begin(); it != pass.suspects.end();)
    {
        const auto& [id, entry] = *it;
        const bool expired = entry.restoreOnly && pass.collected.count (id) == 0
                             && (entry.session.isNotEmpty() ? ! sessionAlive (entry.session)
                                                            : olderThanDays (entry.lastAt, now, unboundRestoreOnlyDays));
        if (! expired)
        {
            ++it;
            continue;
        }

        // Copied before the erase, because id and entry refer into the element being removed. The
        // restore-only flag and session are left behind.
        Suspect past;
        past.count = entry.count;
        past.lastAt = entry.lastAt;
        past.name = entry.name;
        pass.history[id] = past;
        pass.historyChanged = true;
        pass.suspectsChanged = true;
        it = pass.suspects.erase (it);
    }
}

void CrashPedal::dropDeadSessions (const Pass& pass) const
{
    std::set<juce::String> heldSessions;
    for (const auto& [id, entry] : pass.suspects)
        if (entry.session.isNotEmpty())
            heldSessions.insert (entry.session);

    const auto sessions = folder.getChildFile ("sessions");
    if (! sessions.isDirectory())
        return;
    for (const auto& file : sessions.findChildFiles (visibleFiles, false, "*.json"))
    {
        const auto session = file.getFileNameWithoutExtension();
        // A session that a suspect still names keeps its file even when it is dead; the file can
        // go in a later run, once that suspect is retired or unbound.
        if (heldSessions.count (session) > 0 || session == sessionId())
            continue;
        if (! sessionAlive (session))
            file.deleteFile();
    }
}

//==============================================================================
CrashPedal::Entries CrashPedal::suspects() const { return readEntries (suspectFile()); }

std::optional<CrashPedal::Suspect> CrashPedal::suspect (const juce::String& pluginId) const
{
    auto all = suspects();
    const auto it = findEntry (all, pluginId);
    if (it == all.end())
        return std::nullopt;
    return it->second;
}

// Answers whether the plug-in is to be held back while a session is restored, which is so for any
// suspect. The first request for an unbound restore-only suspect also binds it to this session;
// one bound already, even to another session, is not bound again.
bool CrashPedal::holdForRestore (const juce::String& pluginId)
{
    const auto records = lockRecords();
    auto all = suspects();
    const auto it = findEntry (all, pluginId);
    if (it == all.end())
        return false;

    if (it->second.restoreOnly && it->second.session.isEmpty())
    {
        it->second.session = sessionId();
        holdFlag.store (true);
        // The session file lets other hosts see that the binding is alive, so they do not retire
        // the suspect while this process runs.
        markSessionAlive();
        writeSuspects (all);
    }
    return true;
}

juce::String CrashPedal::holdReason (const Suspect& suspect)
{
    if (suspect.restoreOnly)
        return "not loaded: the host crashed soon after this and other plugins were loaded; "
               "which one caused it is not known";

    return "not loaded: the host crashed while it was loading or soon after (" + juce::String (suspect.count)
           + (suspect.count == 1 ? " time)" : " times)");
}

juce::String CrashPedal::refusal (const juce::String& pluginName, const Suspect& suspect)
{
    return pluginName + " was loaded " + juce::String (suspect.count)
           + " time(s) shortly before the host crashed (last " + shortTime (suspect.lastAt)
           + "); it may be the cause. Ask the user first, then pass force: true to load it anyway.";
}

juce::String CrashPedal::shortTime (const juce::String& iso8601)
{
    const auto time = juce::Time::fromISO8601 (iso8601);
    // Text that does not parse is shown as it stands rather than as the epoch.
    if (time.toMilliseconds() == 0)
        return iso8601;
    return time.formatted ("%Y-%m-%d %H:%M");
}

// Only starts the waiting time; tick forgives the plug-in once 30000 ms have passed with no load
// of it still under way. The canonical path is needed because tick compares it with load ids by
// equality.
void CrashPedal::forgiveIfSurvives (const juce::String& pluginId)
{
    const juce::ScopedLock sl (lock);
    forgiving.push_back ({ platform::canonicalPath (pluginId), clock::epochMs() });
}

// Clears the plug-in from both records, under any spelling of its path, so its next crash is
// counted from 1 again. Each file is rewritten only when an entry was removed from it.
void CrashPedal::forgive (const juce::String& pluginId)
{
    const auto records = lockRecords();
    auto all = suspects();
    if (eraseEntries (all, pluginId))
        writeSuspects (all);

    auto past = history();
    if (eraseEntries (past, pluginId))
        writeHistory (past);
}
}
