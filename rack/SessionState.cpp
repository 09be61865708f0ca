/*
 * Keeps the bytes a host stores for one rack ready to hand over, and rebuilds the rack from bytes
 * the host gives back. A refresh captures the chain, turns it into JSON text, splices in the
 * chat's conversation and swaps the result in as the published block. A host load publishes its
 * own bytes at once and raises a counter. Until the restore loop has caught up with that counter,
 * the host's bytes win and refreshes publish nothing. The published block, the waiting block and
 * the counters are shared between threads under one mutex; the rest belongs to the message thread.
 * Plug-in code can re-enter or throw, so results are built in locals and checked again before they
 * are published.
 */
#include "rack/SessionState.h"

#include "rack/Clock.h"
#include "rack/ComponentLog.h"
#include "rack/JsonWriter.h"
#include "rack/OnMessageThread.h"
#include "rack/PluginCall.h"
#include "rack/RackPreset.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

namespace dorvel
{
namespace
{
    // Lines about the host's project.
    constexpr ComponentLog log { "Sonivane" };

    // The one-line form with 15 decimal places, used both for text made from the chain and for
    // text recovered from host bytes, so rackJson keeps one form whichever way it came about.
    juce::String oneLine (const juce::var& v)
    {
        return juce::JSON::toString (v, true, 15);
    }

    // The text followed by one zero byte, as the framework's writeString puts it.
    SessionState::Block blockOf (const juce::String& text)
    {
        auto block = std::make_shared<juce::MemoryBlock>();
        {
            // The stream may grow the block beyond what is written and trims it when destroyed,
            // hence the inner scope that ends before the block is handed out.
            juce::MemoryOutputStream out (*block, false);
            out.writeString (text);
        }
        return block;
    }

    // The most the saved conversation of a project can take: the chat saves at
    // most 111,800 characters of message text, each written as at most 12 bytes
    // (a surrogate pair as two escapes), plus a few hundred thousand bytes of
    // roles, times and titles. A larger member is no conversation this rack
    // saved, and it is taken out of the host's text before anything parses it.
    constexpr size_t maxConversationBytes = 2 * 1024 * 1024;

    // The host's bytes as text, a conversation member beyond that size written as null.
    juce::String boundedHostText (const SessionState::Block& block, size_t& cut)
    {
        return SafeJson::withoutLargeMember (textFromUntrustedBytes (block->getData(), block->getSize()),
                                             "conversation", maxConversationBytes, cut);
    }

    // The framework writes an undefined value as `undefined`, which is no
    // JSON: such a value counts as none.
    juce::var definedOrVoid (const juce::var& v)
    {
        return v.isUndefined() ? juce::var() : v;
    }

    // The words bring their own leading space: 1 with " slot" and " slots" gives "1 slot", while 0
    // and 2 take the second form.
    juce::String plural (int count, const char* one, const char* many)
    {
        return juce::String (count) + (count == 1 ? one : many);
    }
}

//==============================================================================
SessionState::SessionState (RackChain& c, UndoStack& u, Hooks h)
    : chain (c), undo (u), hooks (std::move (h)), storedConversationJson (JsonWriter::toLine ({})),
      alive (std::make_shared<std::atomic<bool>> (true))
{
    // The first refresh runs inside the constructor, so the instance name and track hooks must
    // already be callable when the object is made.
    if (onMessageThread())
    {
        refresh();
        return;
    }

    // Off the message thread nothing of the rack may be read: a fixed empty
    // rack stands in until the first save on the message thread.
    auto rack = RackPreset::rackVar ("session", 0.0, 0.0, {});
    rack.getDynamicObject()->setProperty ("instance_name", "Rack");
    auto block = blockOf (juce::JSON::toString (rack, false, 15));

    const std::lock_guard<std::mutex> lock (publishLock);
    publishedBlock = std::move (block);
}

SessionState::~SessionState()
{
    // A restore posted by setState may still be queued; it holds its own reference to this flag
    // and reads it before touching the object. Destruction belongs on the message thread, so it
    // cannot fall between that check and the restore.
    alive->store (false);
}

//==============================================================================
const ChainSnapshot* SessionState::refresh (const ChainSnapshot* given)
{
    if (isPending())
        return nullptr;

    // Capturing calls into plug-ins, which can lead back here. A nested refresh or restore raises
    // the counter too, and the comparison after the capture then tells this run that its result is
    // outdated.
    const auto generation = ++refreshGeneration;
    lastRefreshMs = clock::millisecondCounter();
    // Read before the capture: a parameter that moves while the plug-ins are being saved leaves
    // the published fingerprint behind the live one, so a later poll or save refreshes again.
    const auto fingerprint = chain.paramFingerprint();
    const auto started = juce::Time::getMillisecondCounterHiRes();

    ChainSnapshot snapshot;
    juce::String text;
    Block block;
    // Only locals are written inside the guarded call, so a throw halfway leaves the published
    // block, the snapshot and rackJson as they were.
    if (const auto thrown = pluginCall::thrownBy ([&]
        {
            snapshot = given != nullptr ? *given
                                        : ChainSnapshot::capture (chain, snapshotValid ? &publishedSnapshot : nullptr);
            text = serializeRack (snapshot);
            block = withConversation (text);
        }))
    {
        log ("saving the project state: a plugin threw" + (thrown->isEmpty() ? juce::String() : " (" + *thrown + ")")
             + "; the host keeps the state saved before");
        return nullptr;
    }

    noteSaveTime (juce::Time::getMillisecondCounterHiRes() - started);

    if (refreshGeneration != generation)
        return nullptr;
    {
        // The host may have loaded a state from another thread since the check at the top. Testing
        // again under the lock that setState takes keeps this block from overwriting the host's
        // newer bytes.
        const std::lock_guard<std::mutex> lock (publishLock);
        if (pendingLocked())
            return nullptr;
        publishedBlock = block;
    }
    rackJson = text;
    // Remembering the pointer marks the published bytes as the rack's own, which lets
    // setConversation reuse rackJson without parsing anything.
    ownBlock = block;
    publishedFingerprint = fingerprint;
    fingerprintValid = true;
    publishedSnapshot = std::move (snapshot);
    snapshotValid = true;
    // A successful refresh gives up the bytes kept after a failed restore. Automatic callers
    // therefore have to test keepSaved before they call; refresh itself does not.
    keepSaved = false;
    return &publishedSnapshot;
}

// Runs the owner's hooks and must stay on the message thread; the second counter records calls
// that break this rule. The conversation is left out so that it can change without capturing the
// chain again.
juce::String SessionState::serializeRack (const ChainSnapshot& snapshot) const
{
    ++serialiseCount;
    if (! onMessageThread())
        ++offThreadSerialiseCount;

    auto rack = snapshot.toSessionVar ("session");
    auto* o = rack.getDynamicObject();
    o->setProperty ("instance_name", hooks.instanceName ? hooks.instanceName() : juce::String ("Rack"));
    if (hooks.trackInfo)
        if (auto track = definedOrVoid (hooks.trackInfo()); ! track.isVoid())
            o->setProperty ("track", track);
    return oneLine (rack);
}

SessionState::Block SessionState::withConversation (const juce::String& rackText) const
{
    if (storedConversation.isVoid())
        return blockOf (rackText);

    // Splicing text avoids serialising the rack again when only the chat changed. With
    // {"slots":[]} the last brace is at index 11, so the result is
    // {"slots":[],"conversation":...}. The comma relies on a property standing before it, which
    // serializeRack provides with instance_name.
    const auto brace = rackText.lastIndexOfChar ('}');
    if (brace <= 0)
        return blockOf (rackText);
    return blockOf (rackText.substring (0, brace) + ",\"conversation\":" + storedConversationJson
                    + rackText.substring (brace));
}

// Swaps the conversation in the published block without asking any plug-in for its state. It takes
// the current block, builds a new one outside the lock, and publishes it only if the block it
// started from is still the published one.
bool SessionState::setConversation (const juce::var& value)
{
    const auto conversation = definedOrVoid (value);
    const auto json = JsonWriter::toLine (conversation);
    // Being void is compared besides the text because withConversation decides by it whether the
    // member is written at all.
    if (json == storedConversationJson && conversation.isVoid() == storedConversation.isVoid())
        return false;

    // A deep copy, so later changes to the caller's object cannot make the stored value differ
    // from its stored text.
    storedConversation = conversation.clone();
    storedConversationJson = json;
    if (applying || keepSaved)
        return false; // the next publication carries it

    Block taken;
    {
        const std::lock_guard<std::mutex> lock (publishLock);
        if (pendingLocked())
            return false;
        taken = publishedBlock;
    }
    if (taken == nullptr)
        return false;

    // After a restore that kept the host's bytes ownBlock is null, so the first chat change comes
    // through here. It derives rackJson from those bytes, and later changes take the short way.
    if (taken != ownBlock)
    {
        // The host's bytes: their rack part, without the conversation they hold.
        juce::var parsed;
        size_t cut = 0;
        if (SafeJson::parse (boundedHostText (taken, cut), parsed).failed()
            || ! SafeJson::isObject (parsed))
            return false;
        // Otherwise the splice below would write a second conversation member into the same
        // object.
        parsed.getDynamicObject()->removeProperty ("conversation");
        rackJson = oneLine (parsed);
    }

    auto block = withConversation (rackJson);
    {
        const std::lock_guard<std::mutex> lock (publishLock);
        // A host load during the parse or the splice replaces the block; its bytes must survive,
        // so this result is dropped. The stored conversation stays set.
        if (pendingLocked() || publishedBlock != taken)
            return false;
        publishedBlock = block;
    }
    ownBlock = block;
    return true;
}

void SessionState::refreshUnlessKept()
{
    if (! keepSaved && ! isPending())
        refresh();
}

//==============================================================================
void SessionState::getState (juce::MemoryBlock& destination)
{
    if (onMessageThread())
    {
        applyPending();
        if (savedMayBeStale (clock::millisecondCounter()) && ! keepSaved && ! isPending())
            refresh();
    }

    // Holding the shared pointer keeps the block alive while it is copied outside the lock.
    // Published blocks are replaced, not modified, so a refresh meanwhile cannot change these
    // bytes.
    const auto block = published();
    if (block == nullptr || block->isEmpty())
        destination.reset();
    else
        destination.replaceAll (block->getData(), block->getSize());
}

void SessionState::setState (const void* data, int size, bool safeMode)
{
    if (data == nullptr || size < 1)
        return;

    // The bytes are copied before the call returns, because the restore may run later, when the
    // host's buffer need no longer exist.
    Block block = std::make_shared<juce::MemoryBlock> (data, (size_t) size);
    {
        const std::lock_guard<std::mutex> lock (publishLock);
        publishedBlock = block; // from now on a save returns exactly the host's bytes
        pendingBlock = block;
        // Loads that get superseded still count for safe mode: a safe one followed by a normal one
        // restores the newer bytes in safe mode.
        pendingSafeMode = pendingSafeMode || safeMode;
        ++hostStatesReceived;
    }

    if (onMessageThread())
    {
        applyPending();
        return;
    }

    // Each load posts its own call. The first one to run restores the newest state, and the rest
    // find nothing waiting.
    juce::MessageManager::callAsync ([this, stillAlive = alive]
    {
        if (stillAlive->load())
            applyPending();
    });
}

void SessionState::applyPending()
{
    if (applying)
        return; // the running loop picks up what arrived meanwhile

    // Cleared on every way out: a flag left set would ignore every later host
    // load and leave every host save with stale bytes.
    struct Applying
    {
        bool& flag;
        explicit Applying (bool& f) : flag (f) { flag = true; }
        ~Applying() { flag = false; }
    } scope (applying);

    // Each pass takes the newest block under the lock and restores it outside. Three loads before
    // the first pass leave received at 3 and applied at 0; one pass restores the third and sets
    // applied to 3, which ends the loop. A load arriving during a pass causes another.
    for (;;)
    {
        Block block;
        juce::uint64 sequence = 0;
        bool safe = false;
        {
            const std::lock_guard<std::mutex> lock (publishLock);
            if (pendingBlock == nullptr || ! pendingLocked())
                break;
            block = pendingBlock;
            sequence = hostStatesReceived;
            safe = pendingSafeMode;
            pendingSafeMode = false;
        }
        // An exception must not leave the state counted as waiting, or the loop would try the same
        // bytes forever; applyThrew counts it as applied.
        if (const auto thrown = pluginCall::thrownBy ([&] { apply (block, sequence, safe); }))
            applyThrew (sequence, pluginCall::withDetail ("the project restore threw", *thrown));
    }
}

void SessionState::applyThrew (juce::uint64 sequence, const juce::String& problem)
{
    // That host state counts as applied and failed: its bytes stay published and
    // go back unchanged at the next save.
    {
        const std::lock_guard<std::mutex> lock (publishLock);
        hostStatesApplied = std::max (hostStatesApplied, sequence);
        // If a newer load has arrived, its block has to stay for the next pass: with sequence 2
        // and received 3 the block is kept.
        if (hostStatesReceived == sequence)
            pendingBlock = nullptr;
    }
    status = restoreFailed;
    errors = { problem };
    restoredSlots = 0;
    missingNames.clear();
    heldNames.clear();
    keepSaved = true;
    snapshotValid = false;
    log ("project restore: " + problem + " (saved state kept)");
}

bool SessionState::isPending() const
{
    const std::lock_guard<std::mutex> lock (publishLock);
    return pendingLocked();
}

SessionState::Block SessionState::published() const
{
    const std::lock_guard<std::mutex> lock (publishLock);
    return publishedBlock;
}

//==============================================================================
void SessionState::apply (const Block& block, juce::uint64 sequence, bool safeMode)
{
    ++refreshGeneration; // a refresh that started earlier no longer publishes

    // The restore's own parameter changes are no hand edits.
    auto& edits = chain.manualEdits();
    edits.suppress();
    edits.touched.store (false);
    edits.lastUid.store (0);

    juce::var parsed;
    juce::StringArray problems;
    bool failed = false;
    size_t conversationCut = 0;
    if (const auto problem = readHostState (block, parsed, conversationCut); problem.isNotEmpty())
    {
        problems.add (problem);
        failed = true;
    }
    else
    {
        failed = restoreChain (parsed, safeMode, problems);
    }
    if (! failed)
        applyRackDetails (parsed);

    // Has to come before publishRestored: while the state still counts as waiting, refresh
    // publishes nothing and the host's bytes could not be adopted as the current snapshot.
    markApplied (sequence);
    recordRestore (failed, problems);
    if (failed)
    {
        // The host's bytes stay published and go back unchanged at the next save.
        keepSaved = true;
        snapshotValid = false;
    }
    else
    {
        if (conversationCut > 0)
            log ("project restore: the saved conversation (" + juce::String ((juce::int64) conversationCut)
                 + " bytes) is larger than the rack ever saves and was not restored; it is left out of later saves");
        publishRestored (parsed, conversationCut == 0);
    }

    edits.suppress();
}

juce::String SessionState::readHostState (const Block& block, juce::var& parsed, size_t& conversationCut)
{
    const auto readOk = SafeJson::parse (boundedHostText (block, conversationCut), parsed);
    const auto version = RackPreset::versionOf (parsed);
    // Versions 1 and 2 pass both checks. 0 or a missing version is refused here, and 3 or higher
    // gets its own message below.
    if (readOk.failed() || ! SafeJson::isObject (parsed) || ! version || *version < 1)
        return "state is not Sonivane JSON";
    if (*version >= 3)
        return "state was saved by a newer Sonivane (version " + juce::String (*version) + ")";
    if (! parsed.getProperty ("slots", {}).isArray())
        return "state has no slot list";
    return {};
}

bool SessionState::restoreChain (const juce::var& parsed, bool safeMode, juce::StringArray& problems)
{
    if (safeMode && hooks.setSafeMode)
        hooks.setSafeMode (true);
    // The guard around the rebuild also ensures that safe mode is switched off again below when a
    // plug-in throws.
    const auto thrown = pluginCall::thrownBy ([&]
    {
        const RackChain::SlotUse use (chain);
        problems = RackPreset::applyFromVar (chain, parsed, {});
    });
    if (thrown)
        problems = { pluginCall::withDetail ("a plugin threw while the project was restored", *thrown) };
    if (safeMode && hooks.setSafeMode)
        hooks.setSafeMode (false);
    // Only a throw fails the restore. Problems that applyFromVar reports, with the chain rebuilt,
    // are listed as errors of a restore that counts as done.
    return thrown.has_value();
}

void SessionState::applyRackDetails (const juce::var& parsed)
{
    if (hooks.applyInstanceName)
    {
        const auto name = parsed.getProperty ("instance_name", {});
        hooks.applyInstanceName (name.isString() ? name.toString() : juce::String ("Rack"));
    }
    // Called even when the saved state has no track; the hook then receives a void value.
    if (hooks.restoreTrackInfo)
        hooks.restoreTrackInfo (parsed.getProperty ("track", {}));
    undo.clear();
}

void SessionState::markApplied (juce::uint64 sequence)
{
    const std::lock_guard<std::mutex> lock (publishLock);
    hostStatesApplied = sequence;
    if (hostStatesReceived == sequence)
        pendingBlock = nullptr;
}

void SessionState::recordRestore (bool failed, const juce::StringArray& problems)
{
    status = failed ? restoreFailed : restoreDone;
    errors = problems;
    // After a failure the chain may be partly rebuilt, so its slots are not counted as restored.
    restoredSlots = failed ? 0 : chain.numSlots();
    missingNames.clear();
    heldNames.clear();
    if (! failed)
        for (auto& info : chain.slots())
            if (info.placeholder)
                (info.crashHeld ? heldNames : missingNames).add (info.description.name);

    for (auto& problem : problems)
        log ("project restore: " + problem);
}

// Makes the restored rack the published state. The host's exact bytes stay when a snapshot can be
// built from them; otherwise a refresh writes the rack's own text, as it must when an oversized
// conversation was cut.
void SessionState::publishRestored (const juce::var& parsed, bool keepHostBytes)
{
    keepSaved = false;
    storedConversation = definedOrVoid (parsed.getProperty ("conversation", {})).clone();
    storedConversationJson = JsonWriter::toLine (storedConversation);
    if (hooks.restoreConversation)
        hooks.restoreConversation (storedConversation);

    ChainSnapshot restored;
    // The conversation hook above runs the owner's code, and another thread may load a state at
    // any time, so waiting states are checked once more.
    if (keepHostBytes && ! isPending() && ChainSnapshot::fromSaved (chain, parsed, restored))
    {
        // The host's exact bytes stay published: they describe the chain.
        publishedSnapshot = std::move (restored);
        snapshotValid = true;
        publishedFingerprint = publishedSnapshot.paramFingerprint;
        fingerprintValid = true;
        lastRefreshMs = clock::millisecondCounter();
        ownBlock = nullptr;
    }
    else
    {
        refresh();
    }
    // Comes after publication, so the owner can already read the new snapshot and published bytes
    // from this callback.
    if (hooks.chainRestored)
        hooks.chainRestored();
}

//==============================================================================
bool SessionState::editorCountersMatch() const noexcept
{
    // A negative counter matches nothing; it is ruled out first because the cast would turn it
    // into a huge unsigned number.
    return snapshotValid && publishedSnapshot.editorCounter >= 0
           && (juce::uint64) publishedSnapshot.editorCounter == chain.editorCount();
}

bool SessionState::savedMayBeStale (juce::uint32 nowMs) const
{
    if (! fingerprintValid || chain.paramFingerprint() != publishedFingerprint)
        return true;
    // While an editor is open the age decides: a publication 1500 ms old is still good, one of
    // 2000 ms is stale. Once the editor is closed, the counters show whether one was seen since
    // the publication.
    if (chain.anyEditorOpen())
        return clock::elapsed (nowMs, lastRefreshMs) >= 2000;
    return ! editorCountersMatch();
}

bool SessionState::windowClosedSinceSave() const
{
    return ! editorCountersMatch();
}

const ChainSnapshot* SessionState::publishedChain() const
{
    if (! snapshotValid || isPending())
        return nullptr;
    // Points at the member itself, so the next successful refresh or restore changes what the
    // caller sees; it should not be held across either.
    return &publishedSnapshot;
}

//==============================================================================
void SessionState::noteSaveTime (double milliseconds)
{
    // A fast save clears the remembered list. Saves of 80, 90, 20 and 80 ms with the same plug-ins
    // therefore log the first and the last.
    if (milliseconds <= 50.0)
    {
        lastSlowSaveSlots.clear();
        return;
    }

    juce::StringArray names;
    for (auto& info : chain.slots())
        names.add (info.description.name);
    const auto list = names.isEmpty() ? juce::String ("no plugins") : names.joinIntoString (", ");
    if (list == lastSlowSaveSlots)
        return;

    lastSlowSaveSlots = list;
    log ("saving the project state took " + juce::String (juce::roundToInt (milliseconds)) + " ms on the message thread ("
         + list + ")");
}

bool SessionState::refreshForManualEdit()
{
    if (isPending() || keepSaved)
        return false;
    refresh();
    chain.manualEdits().suppress();
    return true;
}

void SessionState::poll (juce::uint32 nowMs)
{
    if (keepSaved || isPending())
        return;

    const auto fingerprint = chain.paramFingerprint();
    // The parameters match the publication, so only editors can call for a refresh: every 30 s
    // while one is open, and once after it closes if the counters differ.
    if (fingerprintValid && fingerprint == publishedFingerprint)
    {
        pollPending = false;
        if (chain.anyEditorOpen())
        {
            if (clock::elapsed (nowMs, lastRefreshMs) < 30000)
                return;
        }
        else if (editorCountersMatch())
        {
            return;
        }
        refresh();
        return;
    }

    // The parameters moved since the publication: publish at once, then at
    // most every 30 s while they keep moving, and as soon as they settle.
    if (pollPending)
    {
        // With a poll every 5 s and a knob moving from 0 s on, the first poll publishes. Polls at
        // 5 to 25 s see a new value each time and wait, and the one at 30 s publishes. If the knob
        // stops, the first poll that sees the same value twice publishes at once.
        const auto previous = pollFingerprint;
        pollFingerprint = fingerprint;
        if (fingerprint != previous && clock::elapsed (nowMs, pollSinceMs) < 30000)
            return;
    }
    else
    {
        pollPending = true;
        pollFingerprint = fingerprint;
    }
    pollSinceMs = nowMs;
    refresh();
}

void SessionState::refreshForHostChange()
{
    if (keepSaved || isPending())
        return;

    chain.manualEdits().stampWindow();
    refresh();
    chain.manualEdits().stampWindow();
}

//==============================================================================
int SessionState::restoreStatus() const
{
    // A waiting host state hides the record of the restore before it.
    return isPending() ? (int) restorePending : status;
}

juce::StringArray SessionState::restoreErrors() const
{
    return errors;
}

juce::var SessionState::restoreVar() const
{
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    if (isPending())
    {
        o->setProperty ("status", "pending");
        o->setProperty ("errors", juce::Array<juce::var>());
        return o.get();
    }
    // A restore without errors answers void, so "done" appears only together with problems such as
    // missing plug-ins.
    if (errors.isEmpty())
        return {};

    o->setProperty ("status", status == restoreDone ? "done" : status == restoreFailed ? "failed" : "none");
    juce::Array<juce::var> list;
    for (auto& e : errors)
        list.add (e);
    o->setProperty ("errors", std::move (list));
    return o.get();
}

juce::String SessionState::restoreSummary() const
{
    if (isPending())
        return "restoring the project...";
    if (status == restoreFailed)
        return "restore failed: " + errors.joinIntoString ("; ") + " (saved state kept)";
    if (status != restoreDone)
        return {};

    auto text = "restored " + plural (restoredSlots, " slot", " slots");
    if (! missingNames.isEmpty())
        text << "; " << plural (missingNames.size(), " plugin missing: ", " plugins missing: ")
             << missingNames.joinIntoString (", ") << " (kept)";
    if (! heldNames.isEmpty())
        text << "; " << plural (heldNames.size(), " plugin held: ", " plugins held: ") << heldNames.joinIntoString (", ");
    // Counts one error for each missing or held plug-in, as those are already named: 3 errors with
    // 1 missing and 1 held leave "1 other error". A result of zero or less adds nothing.
    const auto others = errors.size() - missingNames.size() - heldNames.size();
    if (others > 0)
        text << "; " << plural (others, " other error", " other errors");
    return text;
}
}
