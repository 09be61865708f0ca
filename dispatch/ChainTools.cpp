// The chain_state object with its cache, and the rack-level edits of chain_edit.

#include "dispatch/ToolDispatcher.h"

#include "analysis/CaptureBuffer.h"
#include "rack/Clock.h"
#include "rack/RackChain.h"
#include "rack/SafeJson.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"

#include <cmath>

namespace dorvel
{
namespace
{
    juce::var slotVar (const SlotInfo& s)
    {
        // The Ptr owns the object while it is filled; the returned var takes its own reference
        // before the Ptr lets go.
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("slot", s.index);
        // Sent as text because the uid is an unsigned 64-bit number: var has no such type, and
        // JSON readers that use doubles are exact only up to 2^53.
        o->setProperty ("uid", juce::String (s.uid));
        o->setProperty ("plugin_id", s.description.fileOrIdentifier);
        o->setProperty ("name", s.description.name);
        o->setProperty ("manufacturer", s.description.manufacturerName);
        o->setProperty ("preset", s.presetName);
        o->setProperty ("preset_edited", s.presetEdited);
        o->setProperty ("bypassed", s.bypassed);
        // A placeholder has no channel layout to report, so it returns early, marked either "held"
        // or "missing" and with its status as the error.
        if (s.placeholder)
        {
            o->setProperty (s.crashHeld ? "held" : "missing", true);
            o->setProperty ("error", s.status);
            return o.get();
        }
        juce::DynamicObject::Ptr channels = new juce::DynamicObject();
        channels->setProperty ("main_in", s.channels.mainIn);
        channels->setProperty ("main_out", s.channels.mainOut);
        channels->setProperty ("render", s.channels.widest());
        o->setProperty ("channels", channels.get());
        // A loaded plug-in can carry a status as well; here the key appears only when there is
        // text.
        if (s.status.isNotEmpty())
            o->setProperty ("error", s.status);
        return o.get();
    }

    // A whole number of at least 1 under `key`, as "join_step" takes it.
    bool positiveWhole (const juce::var& arguments, const char* key, double& out)
    {
        // Compares with floor, so 3 and 3.0 pass while 2.5, 0 and -1 are refused.
        return ToolDispatcher::doubleArg (arguments, key, out) && out >= 1.0 && out == std::floor (out);
    }
}

//==============================================================================
bool ToolDispatcher::ChainStateKey::operator== (const ChainStateKey& o) const
{
    // Has to cover every field of the key: one left out could change without the cached object
    // being rebuilt.
    return fingerprint == o.fingerprint && revision == o.revision && canUndo == o.canUndo && canRedo == o.canRedo
           && undoLabel == o.undoLabel && redoLabel == o.redoLabel && undoStep == o.undoStep && redoStep == o.redoStep
           && restore == o.restore && guardActive == o.guardActive && guardReleasing == o.guardReleasing
           && guardTrimDb == o.guardTrimDb && guardTriggered == o.guardTriggered && guardNonFinite == o.guardNonFinite
           && captureSeconds == o.captureSeconds;
}

// Collects the values that decide whether the cached chain_state still holds. Anything new that
// buildChainState reports must move one of these fields, or callers get the old value.
ToolDispatcher::ChainStateKey ToolDispatcher::chainStateKeyNow() const
{
    ChainStateKey k;
    k.fingerprint = rack.chain.stateFingerprint();
    k.revision = rackRevision;
    k.canUndo = rack.undo.canUndo();
    k.canRedo = rack.undo.canRedo();
    k.undoLabel = rack.undo.undoLabel();
    k.redoLabel = rack.undo.redoLabel();
    k.undoStep = rack.undo.undoStep();
    k.redoStep = rack.undo.redoStep();
    if (rack.session != nullptr)
    {
        const auto restore = rack.session->restoreVar();
        // Kept as text so that it is compared by content; two vars holding objects are equal only
        // if they refer to the same object.
        if (! restore.isVoid())
            k.restore = juce::JSON::toString (restore, true);
    }
    // One reading supplies all five guard fields, so they belong to the same moment.
    const auto guard = rack.chain.levelGuard().state (clock::epochMs());
    k.guardActive = guard.active;
    k.guardReleasing = guard.releasing;
    k.guardTrimDb = guard.trimDb;
    k.guardTriggered = guard.triggeredCount;
    k.guardNonFinite = guard.nonFiniteBlocks;
    const auto seconds = rack.capture != nullptr ? rack.capture->storedSeconds() : 0.0;
    // Rounded to tenths so that a growing capture does not spoil the cache at each reading: 12.34
    // s gives 123.4, then 123, then 12.3. The half in 12.25 s goes up, also to 12.3.
    k.captureSeconds = std::round (seconds * 10.0) / 10.0; // halves away from zero
    return k;
}

// Relies on chainStateCacheKey having been refreshed just before, as chainStateVar does; called on
// its own it would mix an old key with the present slots.
juce::var ToolDispatcher::buildChainState() const
{
    juce::Array<juce::var> slots;
    for (const auto& s : rack.chain.slots())
        slots.add (slotVar (s));

    // Undo state, capture length and revision come from the key instead of being read again, so
    // the object agrees with the key it is cached under.
    const auto& key = chainStateCacheKey;
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("slots", slots);
    o->setProperty ("max_slots", RackChain::maxSlots);
    // Placeholders are entries in this list too, so they count towards the limit.
    o->setProperty ("full", slots.size() >= RackChain::maxSlots);
    o->setProperty ("output_gain_db", (double) rack.chain.outputGainDb());
    o->setProperty ("pan", (double) rack.chain.pan());
    o->setProperty ("can_undo", key.canUndo);
    o->setProperty ("can_redo", key.canRedo);
    // Empty labels are left out, so a reader must expect undo_label and redo_label to be absent.
    if (key.undoLabel.isNotEmpty())
        o->setProperty ("undo_label", key.undoLabel);
    if (key.redoLabel.isNotEmpty())
        o->setProperty ("redo_label", key.redoLabel);
    // var stores signed 64-bit integers, hence the casts here and for the revision.
    o->setProperty ("undo_step", (juce::int64) key.undoStep);
    o->setProperty ("redo_step", (juce::int64) key.redoStep);
    o->setProperty ("rack_bypassed", rack.chain.isRackBypassed());
    o->setProperty ("guard", rack.chain.levelGuard().toVar());
    o->setProperty ("capture_s", key.captureSeconds);
    o->setProperty ("revision", (juce::int64) key.revision);
    // Read again because the key holds only the text form, while the answer needs the object
    // itself.
    if (rack.session != nullptr)
        if (const auto restore = rack.session->restoreVar(); ! restore.isVoid())
            o->setProperty ("restore", restore);
    return o.get();
}

// Returns the cached object while the key is unchanged. The var shares that object with the cache,
// so a caller that set a property on it would change later answers too.
juce::var ToolDispatcher::chainStateVar()
{
    auto key = chainStateKeyNow();
    // The object test comes first: before the first build the cache is empty and a matching key
    // would mean nothing.
    if (SafeJson::isObject (chainStateCache) && key == chainStateCacheKey)
        return chainStateCache;
    chainStateCacheKey = std::move (key);
    // The key is stored on the line before because buildChainState reads it from the member.
    chainStateCache = buildChainState();
    return chainStateCache;
}

//==============================================================================
juce::var ToolDispatcher::chainState (const juce::var& arguments)
{
    // An absent or empty arguments object is accepted; a single property of any name is refused,
    // so that an intended edit does not pass for a successful read.
    if (auto* object = arguments.getDynamicObject(); object != nullptr && ! object->getProperties().isEmpty())
        return fail ("chain_state is read-only; use chain_edit");
    return ok (chainStateVar());
}

// What one chain_edit call asks for, read and checked before anything changes.
struct ToolDispatcher::ChainEditRequest
{
    juce::StringArray parts; // what the undo step's label names, in order
    // The flags tell "not asked" from a value that equals the default: a pan of 0 is a real
    // request to centre.
    bool hasGain = false;
    double gainDb = 0.0;
    bool hasPan = false;
    float pan = 0.0f;
    bool hasBypass = false;
    int bypassSlot = -1;
    bool bypassed = false;
    bool hasUnload = false;
    int unloadSlot = -1;
    bool hasMove = false;
    int from = -1, to = -1;
    // Has no entry in `parts`, so switching the rack bypass makes no undo step.
    bool hasRackBypass = false;
    bool joins = false; // the output gain change joins the newest undo step
};

namespace
{
    // Looks for the presence of a key, not its value. join_step is not in the list, so on its own
    // it does not count as an edit.
    bool asksForAnEdit (const juce::var& arguments)
    {
        static const char* const editKeys[] { "output_gain_db", "pan", "bypass", "unload_slot", "move", "rack_bypass" };
        for (auto* k : editKeys)
            if (arguments.hasProperty (k))
                return true;
        return false;
    }

    juce::String outOfRange (const char* what, int slot)
    {
        return juce::String (what) + " out of range (no plugin in slot " + juce::String (slot) + ")";
    }
}

juce::var ToolDispatcher::chainEdit (const juce::var& arguments)
{
    // Runs in three stages: read and check the whole request, apply the parts that belong to an
    // undo step, then switch the rack bypass.
    if (! asksForAnEdit (arguments))
        return fail ("chain_edit needs one of output_gain_db, pan, bypass, unload_slot, move or rack_bypass");

    ChainEditRequest edit;
    // A refusal of any one part leaves the rack as it was, even if the parts before it were valid.
    if (const auto refusal = readChainEdit (arguments, edit); refusal.isNotEmpty())
        return fail (refusal);
    // With rack_bypass alone `parts` is empty, and no undo step is begun. If the step cannot be
    // made, the rack bypass is not switched either.
    if (! edit.parts.isEmpty() && ! applyChainEdit (edit))
        return fail (chainChangedText);
    if (edit.hasRackBypass)
        rack.chain.setRackBypassed ((bool) arguments["rack_bypass"]);

    // Read after the edits, so the caller gets the new state without a second call.
    return ok (chainStateVar());
}

// Returns an empty text when the request is sound, otherwise the reason for refusing it. Nothing
// in the rack changes here.
juce::String ToolDispatcher::readChainEdit (const juce::var& arguments, ChainEditRequest& edit) const
{
    // All slot numbers in the call are checked against this one count, so they refer to the chain
    // as it stands before any of the edits.
    const auto n = rack.chain.numSlots();

    edit.hasGain = arguments.hasProperty ("output_gain_db");
    if (edit.hasGain)
    {
        // Only the type is checked here; a gain beyond the limits is not refused but clamped in
        // applyChainEdit.
        if (! doubleArg (arguments, "output_gain_db", edit.gainDb))
            return "output_gain_db must be a number";
        edit.parts.add ("output_gain");
    }

    edit.hasPan = arguments.hasProperty ("pan");
    if (edit.hasPan)
    {
        double value = 0.0;
        if (! doubleArg (arguments, "pan", value))
            return "pan must be a number between -1 and 1";
        // Unlike the gain, a pan out of range is refused: 1.5 gives an error, not a hard right.
        if (std::abs (value) > 1.0)
            return "pan must be between -1 and 1";
        edit.pan = (float) value;
        edit.parts.add ("pan");
    }

    edit.hasBypass = arguments.hasProperty ("bypass");
    if (edit.hasBypass)
    {
        if (const auto refusal = readBypassEdit (arguments["bypass"], n, edit); refusal.isNotEmpty())
            return refusal;
        edit.parts.add ("bypass");
    }

    edit.hasUnload = arguments.hasProperty ("unload_slot");
    if (edit.hasUnload)
    {
        if (! intArg (arguments, "unload_slot", edit.unloadSlot))
            return "unload_slot must be an integer";
        if (edit.unloadSlot < 0 || edit.unloadSlot >= n)
            return outOfRange ("unload_slot", edit.unloadSlot);
        edit.parts.add ("unload");
    }

    edit.hasMove = arguments.hasProperty ("move");
    if (edit.hasMove)
    {
        const auto& move = arguments["move"];
        if (! SafeJson::isObject (move))
            return "move must be an object {from, to}";
        if (! intArg (move, "from", edit.from) || ! intArg (move, "to", edit.to))
            return "move.from and move.to must be integers";
        if (edit.from < 0 || edit.from >= n || edit.to < 0 || edit.to >= n)
            return "move out of range";
        edit.parts.add ("move");
    }

    edit.hasRackBypass = arguments.hasProperty ("rack_bypass");
    // Checked by type for the same reason as bypass.bypassed: a text or a number must not pass for
    // a switch position.
    if (edit.hasRackBypass && ! arguments["rack_bypass"].isBool())
        return "rack_bypass must be true or false";

    // With three slots, unloading 0 turns slot 2 into slot 1, so a move "from 2" in the same call
    // could mean two things.
    if (edit.hasUnload && edit.hasMove)
        return "unload_slot and move renumber the chain; ask for them in separate calls";

    // Comes last because it looks at the complete list of parts.
    return readJoinStep (arguments, edit);
}

juce::String ToolDispatcher::readBypassEdit (const juce::var& bypass, int numSlots, ChainEditRequest& edit) const
{
    if (! SafeJson::isObject (bypass))
        return "bypass must be an object {slot, bypassed}";
    if (! intArg (bypass, "slot", edit.bypassSlot))
        return "bypass.slot must be an integer";
    if (edit.bypassSlot < 0 || edit.bypassSlot >= numSlots)
        return outOfRange ("bypass.slot", edit.bypassSlot);
    // A slot whose plug-in is missing is refused with that reason, although its index is in range.
    if (auto missing = missingPluginError (edit.bypassSlot); missing.isNotEmpty())
        return missing;
    if (! bypass.hasProperty ("bypassed"))
        return "bypass.bypassed is required";
    // Only JSON true or false: read leniently, the text "true" counted as false
    // and turned the slot on while the answer said ok.
    if (! bypass["bypassed"].isBool())
        return "bypass.bypassed must be true or false";
    edit.bypassed = (bool) bypass["bypassed"];
    return {};
}

// Decides whether the gain change is added to an existing undo step, so that a run of small gain
// changes can be undone as one.
juce::String ToolDispatcher::readJoinStep (const juce::var& arguments, ChainEditRequest& edit) const
{
    if (! arguments.hasProperty ("join_step"))
        return {};
    double step = 0.0;
    if (! positiveWhole (arguments, "join_step", step))
        return "join_step must be a positive integer";
    // output_gain must be the sole part: together with pan, for example, the call is refused
    // instead of joining half of it.
    if (edit.parts.size() != 1 || edit.parts[0] != "output_gain")
        return "join_step joins an output_gain_db change only";
    // Joins only the newest step and only with nothing to redo. Otherwise this is no error: with
    // join_step 5 and newest step 6, the change gets a step of its own.
    edit.joins = step == (double) rack.undo.undoStep() && ! rack.undo.canRedo();
    return {};
}

// Makes or joins the undo step first and edits afterwards. False means that the step was refused
// and no edit was made.
bool ToolDispatcher::applyChainEdit (const ChainEditRequest& edit)
{
    // Slot numbers become uids before the step is begun, because the numbering may differ
    // afterwards. 0 stands for a slot that was not asked for.
    const auto bypassUid = edit.hasBypass ? rack.chain.uidAt (edit.bypassSlot) : 0;
    const auto unloadUid = edit.hasUnload ? rack.chain.uidAt (edit.unloadSlot) : 0;
    const auto fromUid = edit.hasMove ? rack.chain.uidAt (edit.from) : 0;
    const auto toUid = edit.hasMove ? rack.chain.uidAt (edit.to) : 0;
    const std::vector<juce::uint64> uids { bypassUid, unloadUid, fromUid, toUid };

    if (edit.joins)
    {
        // Joining begins no new step: the call takes over the newest one, and the check below must
        // pass before the gain is touched.
        setCallStep (rack.undo.undoStep());
        if (! unchangedSince (callStep(), uids))
            return false;
    }
    else if (! beginStep (edit.parts.joinIntoString (", "), uids))
    {
        return false;
    }

    // The edits hit the slots the caller named, wherever they are now.
    if (edit.hasGain)
        rack.chain.setOutputGainDb (juce::jlimit (RackChain::minOutputGainDb, RackChain::maxOutputGainDb, (float) edit.gainDb));
    if (edit.hasPan)
        rack.chain.setPan (juce::jlimit (-1.0f, 1.0f, edit.pan));
    // Goes before the unload, so that the slot still exists when both name the same one.
    if (edit.hasBypass)
        rack.chain.setBypassed (rack.chain.indexOf (bypassUid), edit.bypassed);
    if (edit.hasUnload)
        rack.chain.unloadPlugin (rack.chain.indexOf (unloadUid));
    // Both ends are looked up again by uid, so the move goes to where the plug-in named by `to` is
    // now.
    if (edit.hasMove)
        rack.chain.moveSlot (rack.chain.indexOf (fromUid), rack.chain.indexOf (toUid));
    return true;
}

//==============================================================================
void ToolDispatcher::installChainTools()
{
    using Member = juce::var (ToolDispatcher::*) (const juce::var&);
    // Ties each tool name to its member function; a new tool with this signature needs just one
    // more row.
    const std::pair<const char*, Member> tools[] {
        { "chain_state", &ToolDispatcher::chainState },
        { "chain_edit", &ToolDispatcher::chainEdit },
        { "get_params", &ToolDispatcher::getParams },
        { "set_params", &ToolDispatcher::setParams },
        { "load_plugin", &ToolDispatcher::loadPlugin },
        { "load_held_slot", &ToolDispatcher::loadHeldSlot },
        { "undo", &ToolDispatcher::undoTool },
        { "redo", &ToolDispatcher::redoTool },
        { "save_rack_preset", &ToolDispatcher::saveRackPreset },
        { "list_rack_presets", &ToolDispatcher::listRackPresets },
        { "load_rack_preset", &ToolDispatcher::loadRackPreset },
        { "scan_plugins", &ToolDispatcher::scanPlugins },
        { "list_presets", &ToolDispatcher::listPresets },
        { "load_preset", &ToolDispatcher::loadPreset },
    };
    // `member = member` makes a plain copy, since C++17 does not let a lambda capture a structured
    // binding by name. The dispatcher comes in as an argument, so the handler holds no pointer to
    // it.
    for (const auto& [name, member] : tools)
        handlers[name] = [member = member] (ToolDispatcher& d, const juce::var& arguments) { return (d.*member) (arguments); };
}
}
