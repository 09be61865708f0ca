// Plug-in lookup, the guards before a load, instances outside the chain, and
// the two tools that put a plug-in into a slot: load_plugin and load_held_slot.

#include "dispatch/ToolDispatcher.h"

#include "analysis/AnalysisEngine.h"
#include "discovery/CrashPedal.h"
#include "discovery/PluginScanner.h"
#include "rack/ParamAccess.h"
#include "rack/PluginCall.h"
#include "rack/RackChain.h"
#include "rack/RackPreset.h"
#include "rack/UndoStack.h"

namespace dorvel
{
namespace
{
    constexpr int temporaryBlockSize = 512;
    constexpr ComponentLog lookupLog { "ToolDispatcher" };

    juce::String lastSlotText() { return juce::String (RackChain::maxSlots - 1); }
}

//==============================================================================
std::optional<juce::PluginDescription> ToolDispatcher::findDescription (const juce::String& pluginId) const
{
    if (pluginId.isEmpty())
        return std::nullopt;
    // Either form of identifier will do, and the first match in list order wins. One file can hold
    // several plug-ins that share fileOrIdentifier; the identifier string tells them apart.
    for (const auto& d : rack.scanner.knownList().getTypes())
        if (d.fileOrIdentifier == pluginId || d.createIdentifierString() == pluginId)
            return d;
    return std::nullopt;
}

// Returns void when the plug-in may be hosted. The description is written only after every check
// has passed, so a refusal leaves the caller's copy as it was.
juce::var ToolDispatcher::hostablePlugin (const juce::var& arguments, juce::PluginDescription& description) const
{
    juce::String pluginId;
    if (! stringArg (arguments, "plugin_id", pluginId))
        return fail ("plugin_id is required");
    const auto found = findDescription (pluginId);
    if (! found)
        return fail ("unknown plugin_id: " + pluginId);
    if (auto refusal = cannotHost (*found); refusal.isNotEmpty())
        return fail (refusal);
    description = *found;
    return {};
}

// An empty text means that nothing speaks against hosting. The blacklist and the quarantine are
// looked up by file, so an entry there covers every plug-in in that file.
juce::String ToolDispatcher::cannotHost (const juce::PluginDescription& d) const
{
    if (rack.scanner.blacklist().contains (d.fileOrIdentifier))
        return "plugin is blacklisted (crashed during scan)";
    if (rack.scanner.quarantine().contains (d.fileOrIdentifier))
        return "plugin is quarantined by macOS Gatekeeper; remove the com.apple.quarantine attribute from its bundle";
    // Only the format that owns the description is asked. Creation that needs an unblocked message
    // thread is what marks the Audio Units refused here.
    for (auto* format : rack.formatManager.getFormats())
        if (format->getName() == d.pluginFormatName && format->requiresUnblockedMessageThreadDuringCreation (d))
            return d.name + " is an AUv3 Audio Unit, which Sonivane cannot host; load its VST3 or Audio Unit v2 version if it has one";
    return {};
}

// An empty text lets the load go on. That is the case without a crash record, for a plug-in that
// is no suspect, for a suspect marked restoreOnly, and for any other suspect when force is true.
juce::String ToolDispatcher::refuseSuspect (const juce::PluginDescription& d, const juce::var& arguments) const
{
    if (rack.crashPedal == nullptr)
        return {};
    const auto suspect = rack.crashPedal->suspect (d.fileOrIdentifier);
    if (! suspect)
        return {};
    // Only a JSON true is the user's consent: the assistant asked and was told yes.
    if (! suspect->restoreOnly && ! trueArg (arguments, "force"))
        return CrashPedal::refusal (d.name, *suspect);
    // Both kinds of admitted suspect come through here, before the caller has created anything.
    rack.crashPedal->forgiveIfSurvives (d.fileOrIdentifier);
    return {};
}

// Gives a text only for a placeholder. An index out of range also returns empty, so an empty
// result does not prove that the slot holds an instance; callers must still test the pointer.
juce::String ToolDispatcher::missingPluginError (int index) const
{
    const auto slots = rack.chain.slots();
    if (! juce::isPositiveAndBelow (index, (int) slots.size()) || ! slots[(size_t) index].placeholder)
        return {};
    const auto& s = slots[(size_t) index];
    const auto start = "slot " + juce::String (index) + " holds " + s.description.name;
    // The two cases need different advice: a plug-in held back after a crash waits for the user's
    // decision, while one that failed to load may need to be reinstalled or authorized.
    if (s.crashHeld)
        return start + ", which was not loaded (" + s.status
               + "); its settings are kept. Only the user can load it, with Load anyway in the slot's menu.";
    const auto maker = s.description.manufacturerName;
    return start + (maker.isNotEmpty() ? " by " + maker : juce::String()) + ", which could not be loaded (" + s.status
           + "); its settings are kept for the project. Reinstall or authorize the plugin and reopen the project, "
             "or remove the slot with chain_edit unload_slot.";
}

// Returns the first loaded instance of the plug-in. A placeholder does not end the search, but the
// first one is remembered for the error text. With a placeholder in slot 1 and a loaded copy in
// slot 3, the instance of slot 3 is returned and placeholderIndex is 1.
juce::AudioPluginInstance* ToolDispatcher::chainInstanceOf (const juce::PluginDescription& d, int& placeholderIndex) const
{
    placeholderIndex = -1;
    for (const auto& s : rack.chain.slots())
    {
        if (s.description.fileOrIdentifier != d.fileOrIdentifier)
            continue;
        if (! s.placeholder)
            return rack.chain.instanceAt (s.index);
        if (placeholderIndex < 0)
            placeholderIndex = s.index;
    }
    return nullptr;
}

juce::String ToolDispatcher::cannotInstantiate (int placeholderIndex, const juce::String& error) const
{
    // The placeholder's text is preferred, as it names the slot, its status and the way out, where
    // the error covers only this attempt.
    if (placeholderIndex >= 0)
        return missingPluginError (placeholderIndex);
    return "cannot instantiate plugin: " + error;
}

std::unique_ptr<juce::AudioPluginInstance> ToolDispatcher::temporaryInstance (const juce::PluginDescription& d,
                                                                             juce::String& error)
{
    // The analysis rate is used once there is one; zero or less falls back to the default, so the
    // plug-in is not prepared with an unusable rate.
    const auto analysed = rack.analysis.sampleRate();
    const auto rate = analysed > 0.0 ? analysed : AnalysisEngine::defaultSampleRate;

    // The crash record hears that the attempt is over on every way out.
    struct Watch
    {
        CrashPedal* pedal;
        juce::String token;
        ~Watch()
        {
            // The watch is declared outside the try block, so this runs after prepareToPlay on
            // success and after the catch blocks on failure. Without a crash record there is
            // neither pedal nor token.
            if (pedal != nullptr && token.isNotEmpty())
                pedal->noteSetUp (token);
        }
    } watch { rack.crashPedal, rack.crashPedal != nullptr ? rack.crashPedal->noteLoading (d) : juce::String() };

    try
    {
        auto instance = rack.formatManager.createPluginInstance (d, rate, temporaryBlockSize, error);
        // Noted even if no instance came back, since the creating call has returned. Preparing the
        // plug-in comes afterwards and is covered by the destructor's note.
        if (watch.pedal != nullptr && watch.token.isNotEmpty())
            watch.pedal->noteLoaded (watch.token);
        if (instance != nullptr)
            instance->prepareToPlay (rate, temporaryBlockSize);
        return instance;
    }
    catch (const std::exception& e)
    {
        error = "plugin threw while it was loaded: " + juce::String::fromUTF8 (e.what());
    }
    catch (...)
    {
        error = "plugin threw while it was loaded";
    }
    // Reached only from the catch blocks. If prepareToPlay threw, unwinding has already destroyed
    // the instance, so nothing half prepared gets out.
    return nullptr;
}

void ToolDispatcher::ReadingInstance::release()
{
    // Cleared first, because it may point into the temporary that is destroyed below. An instance
    // that belongs to the chain is merely forgotten: its resources are not released here. A second
    // call finds no temporary and does nothing.
    instance = nullptr;
    if (temporary == nullptr)
        return;
    pluginCall::logged (lookupLog, "a plugin threw while it was released", [this] { temporary->releaseResources(); });
    temporary.reset();
}

juce::var ToolDispatcher::readingInstance (const juce::var& arguments, juce::PluginDescription& description,
                                           ReadingInstance& reading)
{
    // Lets a caller use the same object for one plug-in after another, without leaving the
    // previous temporary alive during the new load.
    reading.release();
    if (auto refusal = hostablePlugin (arguments, description); ! refusal.isVoid())
        return refusal;
    // The chain's own instance is only read; otherwise one lives for this reader alone.
    int placeholder = -1;
    // A copy already running in the chain skips both the suspect check and the creation, as
    // nothing new has to be loaded.
    reading.instance = chainInstanceOf (description, placeholder);
    if (reading.instance != nullptr)
        return {};
    if (auto refusal = refuseSuspect (description, arguments); refusal.isNotEmpty())
        return fail (refusal);
    juce::String error;
    reading.temporary = temporaryInstance (description, error);
    if (reading.temporary == nullptr)
        return fail (cannotInstantiate (placeholder, error));
    // The temporary member is the owner and this pointer only borrows, so it is valid until
    // release() runs.
    reading.instance = reading.temporary.get();
    return {};
}

//==============================================================================
juce::var ToolDispatcher::loadPlugin (const juce::var& arguments)
{
    int index = 0;
    if (! intArg (arguments, "slot", index))
        return fail ("slot is required and must be an integer 0-" + lastSlotText());
    // Tested before the range, so that an index past the last slot of a full rack gets the advice
    // to replace or unload a plug-in and not just the range.
    if (index >= RackChain::maxSlots && rack.chain.numSlots() >= RackChain::maxSlots)
        return fail ("the rack is full (" + juce::String (RackChain::maxSlots) + " plugins): replace one (slot 0-"
                     + lastSlotText() + ") or unload one first");
    if (index < 0 || index >= RackChain::maxSlots)
        return fail ("slot out of range (0-" + lastSlotText() + ")");

    juce::PluginDescription description;
    if (auto refusal = hostablePlugin (arguments, description); ! refusal.isVoid())
        return refusal;
    if (auto refusal = refuseSuspect (description, arguments); refusal.isNotEmpty())
        return fail (refusal);

    // Past the end the plug-in is appended, whatever index was given.
    const auto replaced = rack.chain.uidAt (index);
    // The step is taken while the chain is still untouched. When creation or insertion fails
    // afterwards, nothing was changed and the step is discarded.
    if (! beginStep ("load_plugin", { replaced }))
        return fail (chainChangedText);

    juce::String error;
    auto slot = rack.chain.createSlot (description, error);
    if (slot == nullptr)
    {
        rack.undo.discard (callStep());
        return fail (error);
    }
    // Creating the plug-in lies between taking the step and inserting the slot, so the chain is
    // checked once more before it is altered.
    if (! stepHolds ({ replaced }))
        return fail (chainChangedText);
    // Must be read before the slot is moved into the chain; after that the pointer is empty.
    const auto uid = slot->uid;
    if (! rack.chain.insertSlot (std::move (slot), replaced))
    {
        rack.undo.discard (callStep());
        return fail (chainChangedText);
    }
    // If the step has gone by now, nothing could undo this load, so the plug-in is taken out
    // again.
    if (! rack.undo.contains (callStep()))
    {
        rack.chain.unloadPlugin (rack.chain.indexOf (uid));
        return fail (chainChangedText);
    }

    // The given index may have been past the end, so the reply uses the place where the slot
    // really landed.
    const auto at = rack.chain.indexOf (uid);
    auto* instance = rack.chain.instanceAt (at);
    if (instance == nullptr)
        return fail ("plugin loaded but no instance in slot " + juce::String (at));

    const auto rows = ParamAccess::snapshot (*instance, rack.chain.valueStringsAt (at));
    const bool full = flagArg (arguments, "full");
    // A list of exactly namesListed names is still complete; only a longer one is cut and marked
    // as truncated. With full set, all names are listed and the values are added.
    const bool cut = ! full && (int) rows.size() > namesListed;
    juce::Array<juce::var> names;
    for (const auto& row : rows)
    {
        if (cut && names.size() == namesListed)
            break;
        names.add (row.name);
    }

    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("slot", at);
    result->setProperty ("param_count", (int) rows.size());
    result->setProperty ("param_names", names);
    if (cut)
        result->setProperty ("names_truncated", true);
    if (full)
        result->setProperty ("params", ParamAccess::snapshotToVar (rows));
    result->setProperty ("chain", chainStateVar());
    return ok (result.get());
}

// Loads a plug-in that was held back after a crash into the slot that kept its place. The order is
// that of loadPlugin: step, creation, check, insertion, check. It does not go through
// refuseSuspect, and the crash record is asked to forgive only after the insertion has held.
juce::var ToolDispatcher::loadHeldSlot (const juce::var& arguments)
{
    int index = 0;
    if (! intArg (arguments, "slot", index))
        return fail ("slot is required and must be an integer");
    const auto slots = rack.chain.slots();
    // The range test has to come first, as the two others index into the list. A placeholder that
    // is not held for a crash is refused too.
    if (! juce::isPositiveAndBelow (index, (int) slots.size()) || ! slots[(size_t) index].placeholder
        || ! slots[(size_t) index].crashHeld)
        return fail ("slot " + juce::String (index) + " holds no plugin waiting to be loaded");

    const auto held = slots[(size_t) index];
    if (! beginStep ("load_held_slot", { held.uid }))
        return fail (chainChangedText);

    juce::String error;
    // Built from the description and the saved state kept in the slot, where loadPlugin starts
    // from a description alone.
    auto slot = RackPreset::slotFromSaved (rack.chain, held.description, held.saved, error);
    if (slot == nullptr)
    {
        rack.undo.discard (callStep());
        return fail ("could not load " + held.description.name + ": " + error);
    }
    if (! stepHolds ({ held.uid }))
        return fail (chainChangedText);
    const auto uid = slot->uid;
    if (! rack.chain.insertSlot (std::move (slot), held.uid))
    {
        rack.undo.discard (callStep());
        return fail (chainChangedText);
    }
    // As in loadPlugin, a load that has lost its undo step is removed again.
    if (! rack.undo.contains (callStep()))
    {
        rack.chain.unloadPlugin (rack.chain.indexOf (uid));
        return fail (chainChangedText);
    }

    // The user chose to load it: it is forgiven once it survives.
    if (rack.crashPedal != nullptr && rack.crashPedal->suspect (held.description.fileOrIdentifier))
        rack.crashPedal->forgiveIfSurvives (held.description.fileOrIdentifier);

    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("slot", rack.chain.indexOf (uid));
    result->setProperty ("chain", chainStateVar());
    return ok (result.get());
}
}
