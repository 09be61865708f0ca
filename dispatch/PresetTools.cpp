// The presets of hosted plug-ins: list_presets for any installed plug-in and
// load_preset into a slot's plug-in as one undoable step.

#include "dispatch/ToolDispatcher.h"

#include "discovery/PresetLibrary.h"
#include "rack/ParamAccess.h"
#include "rack/PluginCall.h"
#include "rack/RackChain.h"
#include "rack/UndoStack.h"

#include <cmath>
#include <map>

namespace dorvel
{
namespace
{
    // A plain name picks the first preset of that name; "Category/Name" picks among
    // presets of the same name. Case is ignored.
    const PresetRef* findPreset (const std::vector<PresetRef>& presets, const juce::String& wanted)
    {
        for (const auto& p : presets)
            if (p.name.equalsIgnoreCase (wanted)
                || (p.category.isNotEmpty() && (p.category + "/" + p.name).equalsIgnoreCase (wanted)))
                return &p;
        return nullptr;
    }

    juce::String notFoundText (const std::vector<PresetRef>& presets, const juce::String& wanted)
    {
        auto text = "preset not found: " + wanted;
        if (presets.empty())
            return text;
        juce::StringArray names;
        for (const auto& p : presets)
        {
            if (names.size() == ToolDispatcher::presetNamesListed)
            {
                names.add ("...");
                break;
            }
            names.add (p.name);
        }
        return text + " (available: " + names.joinIntoString (", ") + ")";
    }

    // The rows after the load that differ from the row of the same parameter index before it.
    std::vector<ParamInfo> changedRows (const std::vector<ParamInfo>& before, const std::vector<ParamInfo>& after)
    {
        std::map<int, const ParamInfo*> byIndex;
        for (const auto& row : before)
            byIndex[row.index] = &row;
        std::vector<ParamInfo> changed;
        for (const auto& row : after)
        {
            // A meter moves with the audio, not with the preset.
            if (row.meter)
                continue;
            const auto it = byIndex.find (row.index);
            if (it == byIndex.end() || it->second->text != row.text
                || std::abs (it->second->normalized - row.normalized) >= 1e-6f)
                changed.push_back (row);
        }
        return changed;
    }
}

//==============================================================================
juce::var ToolDispatcher::listPresets (const juce::var& arguments)
{
    juce::PluginDescription description;
    ReadingInstance reading;
    if (auto refusal = readingInstance (arguments, description, reading); ! refusal.isVoid())
        return refusal;

    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("plugin_id", arguments["plugin_id"]);
    result->setProperty ("presets", PresetLibrary::toVar (PresetLibrary::list (*reading.instance, description)));
    return ok (result.get());
}

juce::var ToolDispatcher::loadPreset (const juce::var& arguments)
{
    int index = 0;
    if (! intArg (arguments, "slot", index))
        return fail ("slot is required and must be an integer");
    if (index < 0)
        return fail ("slot must be 0 or greater");
    if (auto missing = missingPluginError (index); missing.isNotEmpty())
        return fail (missing);
    const auto noPlugin = "no plugin in slot " + juce::String (index);
    auto* instance = rack.chain.instanceAt (index);
    if (instance == nullptr)
        return fail (noPlugin);
    // From here on the slot is followed by uid.
    const auto uid = rack.chain.uidAt (index);
    const auto* valueStrings = rack.chain.valueStringsAt (index);

    juce::String wanted;
    if (! stringArg (arguments, "preset", wanted))
        return fail ("preset is required");
    const auto slots = rack.chain.slots();
    if (index >= (int) slots.size())
        return fail (noPlugin);
    const auto presets = PresetLibrary::list (*instance, slots[(size_t) index].description);
    const auto* preset = findPreset (presets, wanted);
    if (preset == nullptr)
        return fail (notFoundText (presets, wanted));

    const auto before = ParamAccess::snapshot (*instance, valueStrings);
    const auto fingerprintBefore = rack.chain.paramFingerprint();
    if (! beginStep ("load_preset", { uid }))
        return fail (chainChangedText);

    // A layout problem the plug-in shows after the load does not fail the call:
    // the slot passes dry and chain_state says why.
    juce::String error;
    try
    {
        rack.chain.changeLiveInstance (uid, [&] { error = PresetLibrary::load (*instance, *preset); });
    }
    catch (...)
    {
        // Whatever the plug-in took of the preset before it threw goes back with the step.
        undoFailedRebuild (callStep());
        throw;
    }
    if (error.isNotEmpty())
    {
        if (rack.chain.paramFingerprint() != fingerprintBefore)
            undoFailedRebuild (callStep());
        else
            rack.undo.discard (callStep());
        return fail (error);
    }
    if (! stepHolds ({ uid }))
        return fail (chainChangedText);

    const auto at = rack.chain.indexOf (uid);
    rack.chain.setPresetName (at, preset->name);
    const auto after = ParamAccess::snapshot (*rack.chain.instanceAt (at), rack.chain.valueStringsAt (at));
    const auto changed = changedRows (before, after);

    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("slot", at);
    result->setProperty ("preset", preset->name);
    result->setProperty ("param_count", (int) after.size());
    result->setProperty ("changed_count", (int) changed.size());
    result->setProperty ("params", ParamAccess::snapshotToVar (flagArg (arguments, "full") ? after : changed));
    result->setProperty ("chain", chainStateVar());
    return ok (result.get());
}
}
