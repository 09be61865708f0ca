// The scan_plugins tool: the installed effects with their status, and the
// background rescans that run the out-of-process scanner on "Dorvel scan".

#include "dispatch/ScanJob.h"

#include "discovery/CrashPedal.h"
#include "rack/ComponentLog.h"
#include "rack/OnMessageThread.h"

#include <set>

namespace dorvel
{
namespace
{
    constexpr ComponentLog scanLog { "ToolDispatcher" };

    // Both spellings have to equal the names the formats report themselves: they are compared with
    // the caller's "format" argument and with each description's pluginFormatName, and handed to
    // the scanner to pick a format.
    constexpr const char* auFormat = "AudioUnit";
    constexpr const char* vst3Format = "VST3";

    // Returned by startScan when the new job could not take the claim on the scanner's cache
    // folder, which is a different refusal from this rack's own scan still running.
    const juce::String anotherRackScans =
        "another Sonivane in this project is already scanning; its results appear here when it is done - call "
        "scan_plugins without arguments until scan_in_progress is false";

    // The configured scanner, else the one the scanner's own search finds.
    juce::File scannerExecutable (const RackContext& rack)
    {
        // A configured path that no longer exists falls through to the search. The search may come
        // back with nothing as well, so startScan tests the result before it builds a job.
        if (rack.scannerPath.existsAsFile())
            return rack.scannerPath;
        return PluginScanner::findScannerExecutable();
    }

    // A VST3 bundle a caller may have scanned: an existing ".vst3" folder, named by
    // its absolute path, inside one of the VST3 format's default search folders.
    bool acceptedVst3Id (const juce::String& text, juce::AudioPluginFormat* vst3)
    {
        // The cheap text tests come first, so a relative path never reaches the juce::File
        // constructor, which expects an absolute one. Without a hosted VST3 format there are no
        // search folders to compare with, and every id is refused.
        if (vst3 == nullptr || ! text.endsWith (".vst3") || ! juce::File::isAbsolutePath (text))
            return false;
        // "." and ".." would let a path that starts inside a search folder name a
        // bundle anywhere else.
        for (const auto& segment : juce::StringArray::fromTokens (text, "/", ""))
            if (segment == "." || segment == "..")
                return false;
        // A bundle is a folder on disk, so a plain file with the right ending is refused.
        const juce::File bundle (text);
        if (! bundle.isDirectory())
            return false;
        // isAChildOf looks at every level above the bundle, so one in a vendor's subfolder of a
        // search folder is accepted too.
        const auto search = vst3->getDefaultLocationsToSearch();
        for (int i = 0; i < search.getNumPaths(); ++i)
            if (bundle.isAChildOf (search[i]))
                return true;
        return false;
    }

    // Mixers, panners, generators and MIDI effects are no use on a track's chain.
    bool listedCategory (const juce::PluginDescription& d)
    {
        // Only the part before the first "|" counts: "Mixer|Fx" is left out, while "Fx|Mixer"
        // gives "Fx" and stays listed. An empty category matches none of the words and is listed.
        const auto first = d.category.upToFirstOccurrenceOf ("|", false, false).trim();
        for (auto* skipped : { "Mixer", "Panner", "Generator", "MidiEffects" })
            if (first.equalsIgnoreCase (skipped))
                return false;
        return true;
    }

    // Lets scanPlugins look up each listed plug-in's status without walking four string lists per
    // row.
    std::set<juce::String> setOf (const juce::StringArray& list) { return { list.begin(), list.end() }; }

    juce::var suspectVar (const CrashPedal::Suspect& s)
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("count", s.count);
        o->setProperty ("last_at", s.lastAt);
        // The property is present only when true, so its absence means false to whoever reads the
        // row.
        if (s.restoreOnly)
            o->setProperty ("restore_only", true);
        // The returned var takes its own reference to the object before o lets go of its one, so
        // the object outlives this function.
        return o.get();
    }

    juce::var textArray (const juce::StringArray& texts)
    {
        juce::Array<juce::var> array;
        for (const auto& t : texts)
            array.add (t);
        return array;
    }
}

//==============================================================================
ToolDispatcher::ScanJob::ScanJob (const RackContext& rackContext, juce::StringArray auIdsToScan,
                                  juce::StringArray vst3IdsToScan, bool pruneFormats, juce::StringArray auFound,
                                  juce::StringArray vst3Found)
    : juce::Thread ("Dorvel scan"),
      context (rackContext),
      claim (rackContext.scanner),
      auIds (std::move (auIdsToScan)),
      vst3Ids (std::move (vst3IdsToScan)),
      auListing (std::move (auFound)),
      vst3Listing (std::move (vst3Found)),
      prune (pruneFormats)
{
    // Counts everything handed in; probeOnly lowers it when a quick rescan skips plug-ins. The job
    // keeps a reference to the rack context, not a copy, so the context has to outlive the job.
    total.store (auIds.size() + vst3Ids.size());
}

ToolDispatcher::ScanJob::~ScanJob()
{
    // The owner waits for the thread; this only makes sure nothing outlives the job.
    signalThreadShouldExit();
    // The wait belongs in this destructor and not in the base class's: run uses the id lists, the
    // claim and the context reference, and the members would be gone by the time juce::Thread's
    // destructor ran.
    waitForThreadToExit (-1);
}

// Replaces only the ids to scan and keeps the full listings, because pruning has to compare the
// cache with everything installed. With 40 plug-ins listed and 3 to probe, total drops from 40 to
// 3 and the pruning still sees all 40.
void ToolDispatcher::ScanJob::probeOnly (juce::StringArray auIdsToScan, juce::StringArray vst3IdsToScan)
{
    auIds = std::move (auIdsToScan);
    vst3Ids = std::move (vst3IdsToScan);
    total.exchange (auIds.size() + vst3Ids.size());
}

void ToolDispatcher::ScanJob::run()
{
    // Declared before both try blocks, so the claim is given back only after the save has
    // finished. Released earlier, it would let another rack start on the same cache folder while
    // this job's results were still unwritten.
    struct GiveBack
    {
        PluginScanner::ScanClaim& claim;
        ~GiveBack() { claim.release(); }
    } giveBack { claim };

    auto& scanner = context.scanner;
    try
    {
        // Looked up again on this thread; startScan's earlier test only served to refuse a scan
        // that could not begin.
        const auto executable = scannerExecutable (context);
        // An empty listing never prunes: a scan of one format leaves the other's types alone.
        if (prune && ! auListing.isEmpty())
            scanner.pruneTypesNotIn (auFormat, auListing);
        if (prune && ! vst3Listing.isEmpty())
            scanner.pruneTypesNotIn (vst3Format, vst3Listing);

        // A whole-format scan leaves blacklisted plug-ins alone; ids asked for by name are tried again.
        if (! auIds.isEmpty())
        {
            // Set just before the pass starts: until then scanProgressVar reports 0 for the pass
            // instead of the count an earlier scan left in the scanner.
            counting = true;
            scanner.scanIdentifiersOutOfProcess (auFormat, auIds, executable, scanTimeoutMs, ! prune);
        }
        // The exit test keeps a stop request made during the Audio Unit pass from starting a
        // second pass.
        if (! vst3Ids.isEmpty() && ! threadShouldExit())
        {
            // Moves the finished Audio Units into the base count, since the scanner's own count
            // covers one pass only. With 10 Audio Units done and 2 VST3 plug-ins finished,
            // progress reads 10 + 2 = 12.
            doneBefore += auIds.size();
            // Needed here as well, because the first branch is skipped when there are no Audio
            // Units to scan.
            counting = true;
            scanner.scanIdentifiersOutOfProcess (vst3Format, vst3Ids, executable, scanTimeoutMs, ! prune);
        }
    }
    catch (const std::exception& e)
    {
        // Both handlers end the scan but not the function, so what was found before the exception
        // still reaches the save below. An exception that left the thread's function would end the
        // process.
        scanLog ("the scan stopped: " + juce::String::fromUTF8 (e.what()));
    }
    catch (...)
    {
        scanLog ("the scan stopped on an unknown exception");
    }

    try
    {
        // Runs after a completed, a stopped and a failed scan alike, in its own try block so that
        // a failing save is logged and the claim is still given back.
        scanner.save();
    }
    catch (...)
    {
        scanLog ("the scan's results could not be saved");
    }
}

//==============================================================================
bool ToolDispatcher::scanRunning() const
{
    // A finished job stays in scanJob, so the pointer alone does not tell whether a scan is
    // running.
    return scanJob != nullptr && scanJob->isThreadRunning();
}

juce::var ToolDispatcher::scanProgressVar() const
{
    // Without a job both numbers stay 0. A finished job is kept until the next scan or stopScan,
    // so its last numbers remain readable.
    int done = 0, total = 0;
    if (scanJob != nullptr)
    {
        total = scanJob->total.load();
        const auto inPass = scanJob->counting.load() ? rack.scanner.progress().done : 0;
        // Between two passes the scanner still shows the finished pass's count for a moment.
        done = juce::jmin (total, scanJob->doneBefore.load() + inPass);
    }
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("done", done);
    o->setProperty ("total", total);
    return o.get();
}

juce::var ToolDispatcher::scanStatus() const
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ToolDispatcher::scanStatus");
    auto status = scanProgressVar();
    // The claim test also catches a scan held by another rack of this process. Done and total
    // still describe this rack's job only, so running can be true beside 0 of 0.
    status.getDynamicObject()->setProperty ("running", scanRunning() || rack.scanner.scanClaimed());
    return status;
}

juce::StringArray ToolDispatcher::hostedFormats() const
{
    juce::StringArray names;
    for (auto* format : rack.formatManager.getFormats())
        if (format != nullptr)
            names.addIfNotAlreadyThere (format->getName());
    return names;
}

bool ToolDispatcher::pluginsScanned() const
{
    return rack.scanner.everScanned();
}

void ToolDispatcher::refreshPluginList()
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ToolDispatcher::refreshPluginList");
    // A running scan saves when it is done; reloading meanwhile would only read its half-written state back.
    if (scanRunning())
        return;
    rack.scanner.reloadIfChanged();
}

void ToolDispatcher::stopScan()
{
    // Calling this with no job, or twice in a row, does nothing.
    if (scanJob == nullptr)
        return;
    // The scanner kills its running child as soon as it sees the request. The
    // thread is never killed: it may hold the scanner's lock or a child.
    scanJob->signalThreadShouldExit();
    if (! scanJob->waitForThreadToExit (scanStopWaitMs))
    {
        scanLog ("the scan thread did not stop within " + juce::String (scanStopWaitMs) + " ms; waiting for it");
        // Waits without limit, so a scan that is slow to stop blocks the caller here; the timed
        // wait above only decides whether that gets logged.
        scanJob->waitForThreadToExit (-1);
    }
    // Only now is it certain that the thread has left run. From here scanProgressVar reports 0 of
    // 0 again.
    scanJob.reset();
}

// Returns a void var when the thread has started and a failure answer otherwise. The caller must
// have ruled out a running job of this rack, since the old one is replaced here.
juce::var ToolDispatcher::startScan (const juce::StringArray& auIds, const juce::StringArray& vst3Ids, bool withIds,
                                     const juce::String& format, bool full)
{
    if (! scannerExecutable (rack).existsAsFile())
        return fail ("scanner executable not found");

    // Ids are scanned whatever "format" says; without ids every plug-in of the
    // formats asked for is listed on disk (a format not asked for stays unlisted).
    juce::StringArray auListing, vst3Listing;
    // An empty format asks for both. A format that was not asked for keeps an empty listing, and
    // run never prunes from an empty listing.
    if (! withIds && (format.isEmpty() || format == auFormat))
        auListing = rack.scanner.idsForFormat (auFormat);
    if (! withIds && (format.isEmpty() || format == vst3Format))
        vst3Listing = rack.scanner.idsForFormat (vst3Format);
    // With ids the job must not prune: a handful of names says nothing about what else is
    // installed. The same flag, inverted in run, makes the scanner retry blacklisted plug-ins when
    // they were named.
    auto job = withIds ? std::make_unique<ScanJob> (rack, auIds, vst3Ids, false, auListing, vst3Listing)
                       : std::make_unique<ScanJob> (rack, auListing, vst3Listing, true, auListing, vst3Listing);
    // The claim was tried in the job's constructor; returning here destroys the job before its
    // thread ever started.
    if (! job->claimed())
        return fail (anotherRackScans);

    // Done once the claim is held, so that idsToProbe compares the listings with the cache as last
    // saved.
    rack.scanner.reloadIfChanged();
    // A full rescan keeps the whole listings as its work; otherwise only the ids the scanner picks
    // are scanned. It has to happen before startThread, because probeOnly changes lists that run
    // reads without a lock.
    if (! withIds && ! full)
        job->probeOnly (rack.scanner.idsToProbe (auFormat, auListing), rack.scanner.idsToProbe (vst3Format, vst3Listing));

    scanJob = std::move (job); // the previous job has ended: it goes now
    if (! scanJob->startThread())
    {
        // The thread never ran, so it is the claim's own destructor that frees the cache folder
        // for other racks.
        scanJob.reset();
        return fail ("the scan thread could not be started");
    }
    return {};
}

//==============================================================================
juce::var ToolDispatcher::scanPlugins (const juce::var& arguments)
{
    juce::String format;
    stringArg (arguments, "format", format);
    // Anything but the two exact names is refused, so a misspelt format gives an error and not an
    // empty list.
    if (format.isNotEmpty() && format != auFormat && format != vst3Format)
        return fail ("format must be AudioUnit or VST3");

    // The mere presence of "ids" counts: an empty array is refused further down and does not fall
    // back to "rescan".
    const bool withIds = arguments.hasProperty ("ids");
    juce::StringArray auIds, vst3Ids, rejected;
    if (withIds)
    {
        const auto* ids = arguments["ids"].getArray();
        if (ids == nullptr)
            return fail ("ids must be an array of plugin ids");
        auto* vst3 = rack.scanner.findFormat (vst3Format);
        for (const auto& element : *ids)
        {
            const auto text = element.toString();
            if (text.startsWith ("AudioUnit:"))
                auIds.add (text);
            else if (acceptedVst3Id (text, vst3))
                vst3Ids.add (text);
            else
                rejected.add (text);
        }
        // Rejected ids count as content here, so an array of nothing but unusable ids still gets
        // the listing, with those ids under rejected_ids.
        if (auIds.isEmpty() && vst3Ids.isEmpty() && rejected.isEmpty())
            return fail ("ids must be a non-empty array of plugin ids");
    }

    // Ids take precedence over "rescan"; with every id rejected the call only lists.
    const bool wanted = withIds ? ! (auIds.isEmpty() && vst3Ids.isEmpty()) : flagArg (arguments, "rescan");
    bool started = false;
    if (wanted)
    {
        // Tested before startScan, so that this rack's own scan is answered with its progress; a
        // scan by another rack is refused there through the claim.
        if (scanRunning())
        {
            const auto progress = scanProgressVar();
            return fail ("scan already running (" + progress["done"].toString() + "/" + progress["total"].toString()
                         + " done); call scan_plugins without arguments to see progress");
        }
        const auto refusal = startScan (auIds, vst3Ids, withIds, format, ! withIds && flagArg (arguments, "full"));
        if (! refusal.isVoid())
            return refusal;
        // After a start the listing below is still built at once. It shows what is known at this
        // moment, not the outcome of the new scan.
        started = true;
    }
    else if (! scanRunning())
    {
        // Only without a running scan; the branch that starts one has already reloaded inside
        // startScan.
        rack.scanner.reloadIfChanged();
    }

    const auto blacklisted = rack.scanner.blacklist();
    const auto quarantined = rack.scanner.quarantine();
    const auto timedOut = rack.scanner.timeouts();
    const auto missing = rack.scanner.missing();
    const auto suspects = rack.crashPedal != nullptr ? rack.crashPedal->suspects() : CrashPedal::Entries();
    const auto onBlacklist = setOf (blacklisted), onQuarantine = setOf (quarantined), onTimedOut = setOf (timedOut),
               onMissing = setOf (missing);

    juce::Array<juce::var> rows;
    for (const auto& d : rack.scanner.knownList().getTypes())
    {
        if (d.isInstrument || ! listedCategory (d) || (format.isNotEmpty() && d.pluginFormatName != format))
            continue;
        const auto& id = d.fileOrIdentifier;
        const auto suspect = suspects.find (id);
        // The first match decides, from the gravest state down: a plug-in that is both quarantined
        // and suspect reads "quarantined". Its suspect details are still added to the row below,
        // whatever the status says.
        const auto status = onQuarantine.count (id) > 0 ? "quarantined"
                            : onBlacklist.count (id) > 0 ? "blacklisted"
                            : onTimedOut.count (id) > 0  ? "timeout"
                            : onMissing.count (id) > 0   ? "missing"
                            : suspect != suspects.end()  ? "suspect"
                                                         : "ok";
        juce::DynamicObject::Ptr row = new juce::DynamicObject();
        row->setProperty ("id", id);
        row->setProperty ("name", d.name);
        row->setProperty ("manufacturer", d.manufacturerName);
        row->setProperty ("format", d.pluginFormatName);
        row->setProperty ("category_guess", categoryGuess (d));
        row->setProperty ("status", status);
        if (suspect != suspects.end())
            row->setProperty ("suspect", suspectVar (suspect->second));
        rows.add (row.get());
    }

    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("plugins", rows);
    // These four counts cover the scanner's whole lists, untouched by the format and category
    // filters above, so they need not agree with the statuses in the rows.
    result->setProperty ("blacklisted", blacklisted.size());
    result->setProperty ("quarantined", quarantined.size());
    result->setProperty ("timed_out", timedOut.size());
    result->setProperty ("missing", missing.size());
    if (withIds)
        result->setProperty ("rejected_ids", textArray (rejected));
    result->setProperty ("scan_in_progress", scanRunning() || rack.scanner.scanClaimed());
    result->setProperty ("progress", scanProgressVar());
    if (started)
        result->setProperty ("scan_started", true);
    return ok (result.get());
}

//==============================================================================
juce::String ToolDispatcher::categoryGuess (const juce::PluginDescription& d)
{
    // The order of each table is part of the result, since the first word found anywhere in the
    // name wins. "Tape Delay" meets "delay" before "tape" and becomes a delay.
    struct Keyword
    {
        const char* word;
        const char* category;
    };
    // Product names first, then the words a name of each kind tends to hold; the first hit decides.
    static const Keyword known[] {
        { "pro-q", "eq" },           { "volcano", "eq" },          { "simplon", "eq" },         { "equalizer", "eq" },
        { "pro-c", "dynamics" },     { "pro-mb", "dynamics" },     { "pro-g", "dynamics" },     { "compressor", "dynamics" },
        { "dynamics", "dynamics" },  { "mjuc", "dynamics" },       { "pro-l", "limiter" },      { "limiter", "limiter" },
        { "maximizer", "limiter" },  { "pro-ds", "de-esser" },     { "de-ess", "de-esser" },    { "timeless", "delay" },
        { "delay", "delay" },        { "echo", "delay" },          { "pro-r", "reverb" },       { "valhalla", "reverb" },
        { "reverb", "reverb" },      { "saturn", "saturation" },   { "saturat", "saturation" }, { "tape", "saturation" },
        { "drive", "saturation" },   { "dist", "saturation" },     { "twin", "other" },         { "imager", "other" },
    };
    static const Keyword generic[] {
        { "eq", "eq" },           { "filter", "eq" },         { "comp", "dynamics" },     { "dynamic", "dynamics" },
        { "limit", "dynamics" },  { "de-ess", "de-esser" },   { "deess", "de-esser" },    { "pro-ds", "de-esser" },
        { "reverb", "reverb" },   { "verb", "reverb" },       { "room", "reverb" },       { "hall", "reverb" },
        { "delay", "delay" },     { "echo", "delay" },        { "sat", "saturation" },    { "tape", "saturation" },
        { "dist", "saturation" }, { "drive", "saturation" },
    };

    // The words in both tables are lower case and the search is case-sensitive, so the name has to
    // be lowered first.
    const auto name = d.name.toLowerCase();
    for (const auto& k : known)
        if (name.contains (k.word))
            return k.category;
    // Reached only when nothing in the first table matched. "Dynamic EQ" passes that table, as
    // "dynamics" needs the final s, and then hits "eq" before "dynamic", so it counts as an eq.
    for (const auto& k : generic)
        if (name.contains (k.word))
            return k.category;
    return d.isInstrument ? "instrument" : "other";
}
}
