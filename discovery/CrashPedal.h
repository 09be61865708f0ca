#pragma once

#include "rack/FileLock.h"
#include "rack/LoadRecorder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace dorvel
{
// Keeps a plug-in that crashed the host from crashing it again at the next restore.
//
// Before a plug-in is instantiated its load is written into this process's marker
// ("loading/<pid>.json" in the data folder); once it has been set up and has run for a
// while it leaves the marker again. A marker that outlives its process names the
// plug-ins that were being loaded, or had only just started, when the process ended. At
// the next start the rack judges such leftovers (with the system's crash reports when
// it has them) and turns the plug-ins into suspects ("suspect.json") or history entries
// ("crash_history.json"). Suspects are held at restores and refused by the tools until
// the user loads them anyway and they survive, which forgives them.
//
// One pedal per rack; every rack of a process shares the one marker file. Times are
// milliseconds since 1970 and come from dorvel::clock unless given.
class CrashPedal : public LoadRecorder
{
public:
    // One instantiation of this rack that is still in the marker.
    struct Load
    {
        juce::String token;          // a new UUID (32 hex digits) naming the load
        juce::String pluginId;       // the description's fileOrIdentifier
        juce::String name;
        juce::String at;             // local ISO 8601 time of noteLoading
        juce::int64 start = 0;       // time of noteLoading, later of noteSetUp
        bool loaded = false;         // the instance was created
        bool setUp = false;          // the attempt is over
        bool survived = false;       // 30 s have passed since the set-up
        double renderedAtSetUp = -1; // the chain's rendered seconds at the first tick after the set-up
    };

    // A suspect in "suspect.json", or an entry of "crash_history.json" (which uses only
    // count, last at and name).
    struct Suspect
    {
        int count = 1;
        juce::String lastAt;
        juce::String name;
        bool restoreOnly = false; // held at restores of one session only, never refused
        juce::String session;     // the session holding a restore-only suspect; empty when none

        bool operator== (const Suspect& o) const
        {
            return count == o.count && lastAt == o.lastAt && name == o.name && restoreOnly == o.restoreOnly
                   && session == o.session;
        }
    };

    // A suspect loaded on the user's word, forgiven once it has run 30 s after `since`
    // without a load of it pending.
    struct Forgiving
    {
        juce::String pluginId;
        juce::int64 since = 0;
    };

    // Plug-in id to entry, in ascending order of plug-in id.
    using Entries = std::map<juce::String, Suspect>;

    // How the process behind a leftover marker ended.
    enum class Ending
    {
        crashed = 0,            // a crash report names the process
        withoutReport = 1,      // no report, and the marker is old enough for one to have appeared
        tooEarlyToTell = 2      // no report yet, but the marker is younger than 10 s
    };

    // Reads and writes nothing; the records live under `dataFolder`.
    explicit CrashPedal (juce::File dataFolder);

    // Drops this rack's loads from the marker.
    ~CrashPedal() override;

    const juce::File& dataFolder() const noexcept { return folder; }

    //==============================================================================
    // Load tracking. Callers keep this order for every instantiation: noteLoading before
    // the instance is created, noteLoaded(token) right after it exists, noteSetUp(token)
    // once the whole attempt is over (on every path, and only for a non-empty token).

    // Notes a load and rewrites the marker. Answers the load's token, or an empty text
    // when the marker could not be written (the load then goes on unprotected).
    juce::String noteLoading (const juce::PluginDescription& description) override;

    // The instance of the load named by `token` exists.
    void noteLoaded (const juce::String& token) override;

    // The attempt named by `token` is over; an unknown or already set-up token changes nothing.
    void noteSetUp (const juce::String& token) override;

    // Every 250 ms from the processor's timer: lets loads survive and leave the marker,
    // keeps the session heartbeat fresh and forgives suspects that ran long enough.
    // `renderedSeconds` is the live chain's rendered audio, negative when unknown.
    void tick (juce::int64 nowMs, double renderedSeconds);

    // Drops every load of this rack from the marker; the other racks' loads stay.
    void clearMarker();

    // This rack's loads still in the marker, in noting order.
    std::vector<Load> currentLoads() const;

    //==============================================================================
    // The terminate twin: an uncaught exception anywhere in the process leaves the empty
    // file "loading/<pid>.terminated" behind, which narrows the blame at the next start to
    // the loads that were still being instantiated.

    // Prepares the twin's path under `dataFolder` and, unless a rack of this process
    // has it installed already, installs the terminate handler (which creates the
    // twin, then runs the handler it replaced). A path too long for the handler's
    // fixed buffer leaves the twin unwritten.
    static void installTerminateHandler (const juce::File& dataFolder);

    // Each rack that installed the handler calls this when it goes; after the last
    // one the handler that was there before is put back.
    static void releaseTerminateHandler();

    // Creates the terminate twin; takes no lock and allocates nothing.
    static void noteTerminated() noexcept;

    //==============================================================================
    // Records.

    // Rewrites this process's marker from its present loads of other racks, minus
    // `tokensToDrop`, plus this rack's loads; deletes it when nothing is left. False
    // when the write or the deletion failed. Call with the pedal's lock held.
    bool syncMarker (const juce::StringArray& tokensToDrop) const;

    juce::File markerFile() const;
    juce::File suspectFile() const;
    juce::File historyFile() const;

    // The marker object in the file, or void.
    static juce::var readMarker (const juce::File& file);

    // The marker's loads: the objects of "loads" that have a "plugin_id", or the marker
    // itself when it is of the older one-load form.
    static juce::Array<juce::var> loadsIn (const juce::var& marker);

    // "suspect.json" or "crash_history.json"; anything unreadable reads as empty.
    static Entries readEntries (const juce::File& file);

    // Write the file, or delete it when there are no entries.
    void writeSuspects (const Entries& entries) const;
    void writeHistory (const Entries& entries) const;

    Entries history() const;

    //==============================================================================
    // Sessions: one per host process. A restore-only suspect is held by the session that
    // first restored it, for as long as that session's heartbeat stays fresh.

    static juce::String sessionId();

    // Set once a restore-only suspect has been bound to this process's session.
    static bool holdsSomething() noexcept;

    juce::File sessionFile (const juce::String& session) const;

    // Touches this process's heartbeat, writing it when missing.
    void markSessionAlive() const;

    // This process's own session, or one whose heartbeat is at most 600 s old and whose
    // process still exists.
    bool sessionAlive (const juce::String& session) const;

    static bool processAlive (int pid);

    //==============================================================================
    // Crash attribution at start-up.

    // The system's crash-report folders that exist here (none on systems without them).
    static std::vector<juce::File> systemCrashReportDirs();

    // Lets the crash reports in `folders` decide whether a dead process crashed. `clock`
    // (may be empty: the current time) tells the time for the "too early" test. Without
    // this every leftover marker of a dead process counts as a crash.
    void setCrashReports (std::vector<juce::File> folders, std::function<juce::int64()> clock);

    // Judges the markers that dead processes left behind, expires old records and
    // removes stale twins and heartbeats. Answers the number of suspects made or
    // strengthened. Runs once at construction, before the rack notes any load.
    int collectLeftovers();

    // The crash-report test for the process that left `marker` with these loads.
    Ending howEnded (int pid, const juce::File& marker, const juce::Array<juce::var>& loads) const;

    //==============================================================================
    // Holds, refusals and forgiveness. These read "suspect.json" on every question, so
    // every rack of every process sees the same answer.

    Entries suspects() const;
    std::optional<Suspect> suspect (const juce::String& pluginId) const;

    // Whether a restore must keep the plug-in unloaded; binds an unbound restore-only
    // suspect to this process's session.
    bool holdForRestore (const juce::String& pluginId);

    // The placeholder's reason for a held plug-in.
    static juce::String holdReason (const Suspect& suspect);

    // The tools' refusal to load a full suspect.
    static juce::String refusal (const juce::String& pluginName, const Suspect& suspect);

    // An ISO 8601 time as local "YYYY-MM-DD HH:MM"; any other text unchanged.
    static juce::String shortTime (const juce::String& iso8601);

    // The user loads a suspect anyway: forgive it once it has run 30 s after its set-up.
    void forgiveIfSurvives (const juce::String& pluginId);

    // Removes the plug-in from the suspects and the history at once.
    void forgive (const juce::String& pluginId);

private:
    struct Pass;

    juce::File loadingFolder() const;
    juce::File recordsLockFile() const;
    FileLock lockRecords() const; // around every read-modify-write of the records
    juce::File twinFile (int pid) const;
    bool ownsToken (const juce::String& token) const;
    juce::int64 crashReportNow() const;
    Ending howEndedSince (int pid, juce::int64 markerModifiedMs, const juce::Array<juce::var>& loads) const;
    void judgeMarker (int pid, const juce::var& marker, juce::int64 modifiedMs, bool mayWait,
                      const juce::File& markerToDelete, Pass& pass) const;
    // The steps of `collectLeftovers`, in order: history past its age goes;
    // markers claimed by hosts that died go back; the markers of dead
    // processes are judged; orphaned twins go; restore-only suspects whose
    // session ended (or that aged out) move to the history; the heartbeat
    // files of dead sessions go.
    void forgetOldHistory (Pass&, juce::int64 nowMs) const;
    void returnAbandonedClaims (const juce::File& loading) const;
    void judgeLeftoverMarkers (const juce::File& loading, Pass&) const;
    void dropLeftoverTwins (const juce::File& loading) const;
    void retireExpiredSuspects (Pass&, juce::int64 nowMs) const;
    void dropDeadSessions (const Pass&) const;
    void writeEntries (const juce::File& file, const Entries& entries, bool withHolds) const;

    const juce::File folder;
    bool crashReportsArmed = false;
    std::vector<juce::File> crashReportFolders;
    std::function<juce::int64()> reportClock;
    juce::CriticalSection lock;
    std::vector<Forgiving> forgiving;
    std::vector<Load> loads;
    juce::int64 lastHeartbeat = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CrashPedal)
};
}
