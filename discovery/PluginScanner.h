#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace dorvel
{
class ChildProcessRunner;

// The rack's knowledge of the installed plug-ins: the known plug-in types, the
// identifiers that scanning could not turn into types (blacklisted, quarantined, timed
// out, missing) and, per identifier, a disk stamp of the plug-in's files as they were
// when it was last examined. All of it lives in cache files in one folder (the data
// directory), shared by every rack of every host process, and is reloaded when
// another writer changes it.
//
// Plug-ins are never examined in this process: scanIdentifiersOutOfProcess starts the
// scanner executable once per identifier and reads what it wrote.
//
// A plug-in identifier is a description's fileOrIdentifier, compared exactly.
//
// Threads: load and reloadIfChanged on the message thread; scans and save on the scan
// thread; list copies, progress and claims from any thread. The lock guards only the
// four lists and the stamps and is never held around file input or output, the known
// list or a child process.
class PluginScanner
{
public:
    struct Progress
    {
        int done = 0;
        int total = 0;
        bool scanning = false;
    };

    // The claim of one cache folder for a scan within this host process: two racks of
    // one process never scan the same cache folder at once.
    class ScanClaim
    {
    public:
        explicit ScanClaim (const PluginScanner& scanner);
        ~ScanClaim();

        // Gives the claim back when this object holds it; repeated calls do nothing.
        void release();
        bool held() const noexcept { return isHeld; }

        ScanClaim (const ScanClaim&) = delete;
        ScanClaim& operator= (const ScanClaim&) = delete;

    private:
        juce::String path;
        bool isHeld = false;
    };

    // Cache file names.
    static constexpr const char* knownPluginsFile = "known_plugins.xml";
    static constexpr const char* blacklistFile = "blacklist.txt";
    static constexpr const char* quarantinedFile = "quarantined.txt";
    static constexpr const char* timedOutFile = "timed_out.txt";
    static constexpr const char* missingFile = "missing.txt";
    static constexpr const char* stampsFile = "scan_stamps.txt";
    static constexpr const char* scanLogFile = "scan_log.txt";
    static constexpr const char* cacheLockFile = "scan_cache.lock"; // around every load and save

    static constexpr int scanLogKeptLines = 2000;
    static constexpr int outputReadLimit = 16 * 1024 * 1024;
    static constexpr int waitSliceMs = 200;

    // Creates the cache folder when missing; reads nothing yet (see load).
    PluginScanner (juce::AudioPluginFormatManager& formats, juce::File cacheFolder);
    ~PluginScanner();

    // The data directory.
    static juce::File defaultCacheDir();

    const juce::File& cacheFolder() const noexcept { return folder; }

    // The known plug-in types. Changed under its own lock, never under the scanner's.
    juce::KnownPluginList& knownList() noexcept { return known; }
    const juce::KnownPluginList& knownList() const noexcept { return known; }

    //==============================================================================
    // The cache files

    // Reads the cache files; a missing file leaves its part as it is (a missing stamps
    // file empties the stamps). Always true.
    bool load();

    // Writes the cache files whole (CR LF line ends); stops at the first failed write
    // and answers false. Under the cache lock the files are read again first: what this
    // scanner changed since its last load or save goes on top of what other processes
    // wrote meanwhile, and the result is what this scanner then holds. Afterwards the
    // cache counts as seen, so the rack's own save is not taken for another writer's
    // change.
    bool save();

    // load() when the cache files changed since the last load or save; true when it did.
    bool reloadIfChanged();

    // The modification times and sizes of the six cache files folded into one number.
    juce::int64 cacheStamp() const;

    juce::StringArray blacklist() const;
    // Whether the plug-in is on the blacklist, however either path is spelled.
    bool isBlacklisted (const juce::String& id) const;
    juce::StringArray quarantine() const;
    juce::StringArray timeouts() const;
    juce::StringArray missing() const;
    std::map<juce::String, juce::String> stamps() const;

    Progress progress() const noexcept;

    // Whether a claim of this process holds this scanner's cache folder.
    bool scanClaimed() const;

    // Whether a scan has ever finished on this computer: the known-plug-in file,
    // which only the save at a scan's end writes, exists.
    bool everScanned() const;

    //==============================================================================
    // Choosing what to examine

    // The first format of the manager with exactly this name, or null.
    juce::AudioPluginFormat* findFormat (const juce::String& formatName) const;

    // Every identifier the format finds in its default search locations.
    juce::StringArray idsForFormat (const juce::String& formatName) const;

    // The identifiers that need the scanner: new or changed ones, and every timed-out
    // or quarantined one; never a blacklisted one or the product itself. An identifier
    // the known list already holds without a recorded stamp adopts its disk stamp.
    juce::StringArray idsToProbe (const juce::String& formatName, const juce::StringArray& ids);

    // Removes the known types of this format that are not among the identifiers (the
    // product's own excepted) and the stamps of this format's vanished identifiers.
    // Answers the number of types removed.
    int pruneTypesNotIn (const juce::String& formatName, const juce::StringArray& ids);

    // A text that changes whenever the plug-in's files change; empty when it cannot be
    // stamped.
    static juce::String diskStamp (const juce::String& formatName, const juce::String& id);

    void recordStamp (const juce::String& formatName, const juce::String& id);
    void forgetStamp (const juce::String& id);
    void addToBlacklist (const juce::String& id);
    void removeTypesFor (const juce::String& id);

    // Whether the text names the product's own plug-in, which is never scanned or pruned.
    static bool isOwnPlugin (const juce::String& text);

    //==============================================================================
    // The scan log

    void appendScanLog (const juce::String& id, const juce::String& outcome, int exitCode, int milliseconds,
                        const juce::String& detail);

    // Keeps the last 2000 lines of the scan log.
    void trimScanLog();

    //==============================================================================
    // Out-of-process scanning

    // DORVEL_SCANNER_PATH, else the scanner in the bundle's resources, else beside the
    // plug-in's own executable.
    static juce::File findScannerExecutable();

    // Runs the scanner once per identifier (one child at a time, at most timeoutMs
    // each) and records every outcome in the cache and the scan log. Blocks until all
    // are done or the calling thread is asked to stop (a running child is then killed).
    // Answers the number of known types after the scan minus the number before it. A
    // missing or non-executable scanner, or an unknown format, answers 0 at once.
    int scanIdentifiersOutOfProcess (const juce::String& formatName, const juce::StringArray& ids,
                                     const juce::File& scannerExecutable, int timeoutMs, bool retryBlacklisted);

    // Whether the file or bundle at the path carries the system's quarantine attribute.
    static bool isQuarantined (const juce::String& path);

    // Called on the scan thread with the process id of each child once it runs (tests
    // and diagnostics). Set before a scan starts.
    std::function<void (int pid, const juce::String& id)> onChildStarted;

    //==============================================================================
    // Saved plug-ins that moved

    // A saved VST3 description whose path is not absolute or names nothing.
    static bool savedPathMissing (const juce::PluginDescription& saved);

    // The installed plug-in that a saved one has become: by unique id, then by name
    // and maker, then by the bundle's file name in the search path.
    static std::optional<juce::PluginDescription> findMovedPlugin (const juce::PluginDescription& saved,
                                                                   const juce::Array<juce::PluginDescription>& knownTypes,
                                                                   const juce::FileSearchPath& searchPath);

    PluginScanner (const PluginScanner&) = delete;
    PluginScanner& operator= (const PluginScanner&) = delete;

private:
    struct IdentifierScan;

    // The steps of scanIdentifiersOutOfProcess for one identifier. scanIdentifier
    // answers true when the thread was asked to stop while the child ran.
    enum class ChildEnd { ended, timedOut, stopped };
    bool scanIdentifier (IdentifierScan&, const juce::String& formatName, const juce::File& scannerExecutable,
                         int timeoutMs, bool retryBlacklisted);
    bool takeOffLists (IdentifierScan&, bool retryBlacklisted);
    static ChildEnd awaitChild (ChildProcessRunner&, juce::uint32 deadline);
    void settleTimedOut (ChildProcessRunner&, const juce::String& id, juce::uint32 start);
    void settleEnded (IdentifierScan&, const juce::String& formatName, ChildProcessRunner&, juce::String text,
                      juce::uint32 start);
    int addDescriptions (const juce::String& text);
    struct Contents;

    Contents readContents() const;
    Contents memoryContents() const;
    void adopt (const Contents&);
    static Contents merged (const Contents& base, const Contents& mine, const Contents& theirs);

    juce::File file (const char* name) const { return folder.getChildFile (name); }
    bool addToList (juce::StringArray& list, const juce::String& id);
    bool removeFromList (juce::StringArray& list, const juce::String& id);

    juce::AudioPluginFormatManager& formatManager;
    juce::File folder;
    juce::KnownPluginList known;

    mutable juce::CriticalSection lock;
    juce::StringArray blacklisted, quarantined, timedOut, missingIds;
    std::map<juce::String, juce::String> stampMap;
    std::unique_ptr<Contents> baseContents; // as of the last load or save, under the lock

    std::atomic<juce::int64> lastStamp { 0 };
    std::atomic<int> done { 0 };
    std::atomic<int> total { 0 };
    std::atomic<bool> scanning { false };
};
}
