// undo and redo over the chain's history, and the rack preset tools.

#include "dispatch/ToolDispatcher.h"

#include "rack/ChainSnapshot.h"
#include "rack/RackChain.h"
#include "rack/RackPreset.h"
#include "rack/UndoStack.h"

#include <algorithm>

namespace dorvel
{
namespace
{
    juce::Array<juce::var> textArray (const juce::StringArray& texts)
    {
        // An empty list gives an empty array, not void, so "restore_errors" is present in the
        // answers even when there is nothing to report.
        juce::Array<juce::var> array;
        for (const auto& t : texts)
            array.add (t);
        return array;
    }

    // A "name" argument, trimmed; empty when absent or blank.
    juce::String presetNameOf (const juce::var& arguments)
    {
        juce::String name;
        ToolDispatcher::stringArg (arguments, "name", name);
        return name.trim();
    }

    // Whether a capture made against `before` shows the same chain: blocks the
    // capture shares with `before` are the same objects when nothing changed.
    bool sameChain (const ChainSnapshot& now, const ChainSnapshot& before)
    {
        // The sizes have to match before the loop below may use one index for both lists. The
        // gains and pans are compared exactly, as no rounding is wanted between two captures of an
        // untouched chain.
        if (now.outputGainDb != before.outputGainDb || now.pan != before.pan || now.slots.size() != before.slots.size())
            return false;
        for (size_t i = 0; i < now.slots.size(); ++i)
        {
            const auto& a = now.slots[i];
            const auto& b = before.slots[i];
            // Slots are compared place by place, so the same slots in another order count as a
            // changed chain.
            if (a.uid != b.uid || a.presetName != b.presetName || a.presetEdited != b.presetEdited || a.bypassed != b.bypassed
                || a.state != b.state || a.exact != b.exact || a.crashHeld != b.crashHeld
                || a.description.fileOrIdentifier != b.description.fileOrIdentifier)
                return false;
        }
        return true;
    }
}

//==============================================================================
juce::var ToolDispatcher::historyAnswer (bool isUndo, const juce::var& arguments)
{
    const auto kind = isUndo ? "undo" : "redo";
    const auto next = isUndo ? rack.undo.undoStep() : rack.undo.redoStep();
    // Asked before canUndo and canRedo, so a caller that names an outdated step is told so, rather
    // than that there is nothing to undo.
    if (auto stale = staleStep (arguments, next, kind); stale.isNotEmpty())
        return fail (stale);
    if (isUndo ? ! rack.undo.canUndo() : ! rack.undo.canRedo())
        return fail (juce::String ("nothing to ") + kind);

    const auto label = isUndo ? rack.undo.undo() : rack.undo.redo();
    // An empty label is how the history reports that the step was not carried out, so no "undone"
    // or "redone" is claimed.
    if (label.isEmpty())
        return fail (chainChangedText);

    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty (isUndo ? "undone" : "redone", label);
    result->setProperty ("chain", chainStateVar());
    // Read after the step has run. The answer is still ok when there are warnings: the step took
    // place, and the list tells what did not come back as it was.
    result->setProperty ("restore_errors", textArray (rack.undo.restoreWarnings()));
    return ok (result.get());
}

juce::var ToolDispatcher::undoTool (const juce::var& arguments) { return historyAnswer (true, arguments); }
juce::var ToolDispatcher::redoTool (const juce::var& arguments) { return historyAnswer (false, arguments); }

//==============================================================================
juce::var ToolDispatcher::saveRackPreset (const juce::var& arguments)
{
    const auto given = presetNameOf (arguments);
    if (given.isEmpty())
        return fail ("name required");
    if (auto problem = RackPreset::presetDirProblem(); problem.isNotEmpty())
        return fail (problem);
    // Saved, listed and answered under the name its file can hold, so that
    // loading by the answered name finds it.
    const auto name = RackPreset::storedNameOf (given);
    // A name that is not blank can still lose every character on its way to a file name, so the
    // stored form needs its own test.
    if (name.isEmpty())
        return fail ("rack preset name \"" + given + "\" has no character a file name can hold; choose another name");

    const bool overwrite = flagArg (arguments, "overwrite");
    const auto existsText = "rack preset \"" + name + "\" already exists; pass overwrite: true to replace it or choose another name";
    // This early look spares the save in the usual case; it does not decide the matter, as the
    // save below checks again.
    if (RackPreset::fileFor (name).existsAsFile() && ! overwrite)
        return fail (existsText);

    // Another process may save the same name meanwhile: whether it existed is
    // what the save itself found when it put the file in place.
    juce::String error;
    bool existed = false;
    const auto file = RackPreset::save (rack.chain, name, overwrite, existed, error);
    // Tested before the error, so that losing the race to another process gives the same advice as
    // the early check instead of the save's own message.
    if (existed && ! overwrite)
        return fail (existsText);
    if (error.isNotEmpty())
        return fail (error);

    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("name", name);
    result->setProperty ("file", file.getFullPathName());
    // Reports what the save found, not what was asked: with overwrite given and no earlier file,
    // this is false.
    result->setProperty ("overwritten", existed);
    return ok (result.get());
}

// Takes no arguments into account. An empty list is a good answer; only a problem with the preset
// directory makes it fail.
juce::var ToolDispatcher::listRackPresets (const juce::var&)
{
    if (auto problem = RackPreset::presetDirProblem(); problem.isNotEmpty())
        return fail (problem);
    juce::Array<juce::var> presets;
    for (const auto& name : RackPreset::userPresetNames())
    {
        juce::DynamicObject::Ptr entry = new juce::DynamicObject();
        entry->setProperty ("name", name);
        presets.add (entry.get());
    }
    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("presets", presets);
    return ok (result.get());
}

juce::var ToolDispatcher::loadRackPreset (const juce::var& arguments)
{
    const auto name = presetNameOf (arguments);
    if (name.isEmpty())
        return fail ("name is required (list_rack_presets names the saved rack presets)");
    if (auto problem = RackPreset::presetDirProblem(); problem.isNotEmpty())
        return fail (problem);

    juce::String error;
    const auto preset = RackPreset::load (name, error);
    // Void means the preset could not be loaded. Nothing in the chain or its history has been
    // touched yet, so these returns need no clean-up.
    if (preset.isVoid())
    {
        // The file is there but could not be used, so the load's own error is the useful answer
        // and a list of other names would only distract.
        if (RackPreset::fileFor (name).existsAsFile())
            return fail (error);
        const auto saved = RackPreset::userPresetNames();
        if (saved.isEmpty())
            return fail (error + " (no rack presets are saved yet)");
        juce::StringArray shown (saved);
        // removeRange stops at the end of the list, so a short list stays whole. With two names
        // more than the limit, the last two are cut and ", ..." is added to show it.
        shown.removeRange (presetNamesListed, shown.size());
        return fail (error + " (available: " + shown.joinIntoString (", ")
                     + (saved.size() > presetNamesListed ? ", ..." : "") + ")");
    }

    // Opened only after the preset was read, so a bad name leaves no step behind, and before the
    // chain is changed, because the step holds the state that undoFailedRebuild goes back to.
    if (! beginStep ("load_rack_preset", {}))
        return fail (chainChangedText);
    const auto step = callStep();

    juce::StringArray problems;
    try
    {
        // The callback tells the rebuild whether its undo step is still in the history, which it
        // can ask while it is under way.
        problems = RackPreset::applyFromVar (rack.chain, preset, [this, step] { return rack.undo.contains (step); });
    }
    catch (...)
    {
        // The chain is put back before the exception goes on to the caller, who still sees the
        // original one.
        undoFailedRebuild (step);
        throw;
    }

    // This text as the sole problem means the rebuild gave up because the chain had changed. The
    // step is dropped so that undo does not offer a load that did not happen; other problems are
    // reported in an ok answer.
    if (problems.size() == 1 && problems[0] == chainChangedText)
    {
        rack.undo.discard (step);
        return fail (chainChangedText);
    }

    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("name", RackPreset::storedNameOf (name));
    result->setProperty ("chain", chainStateVar());
    result->setProperty ("restore_errors", textArray (problems));
    return ok (result.get());
}

// Cleans up after a rebuild that threw: it compares the chain with the step's "before" state,
// restores that state where they differ, and removes the step only once the chain is back.
void ToolDispatcher::undoFailedRebuild (juce::uint64 step)
{
    const auto& entries = rack.undo.undoList();
    const auto entry = std::find_if (entries.begin(), entries.end(), [step] (const auto& e) { return e.id == step; });
    // A step that is no longer in the history has no state to go back to and nothing to discard.
    if (entry == entries.end())
        return;
    // Copied, because the iterator would not survive a change of the history while the chain is
    // captured and restored.
    const auto before = entry->before;
    try
    {
        const auto now = ChainSnapshot::capture (rack.chain, &before);
        if (! sameChain (now, before))
        {
            // The rebuild got part of the way: the chain goes back to how the step found it.
            bool failed = false;
            const auto problems = ChainSnapshot::restore (rack.chain, before, now, &failed);
            if (failed || ! problems.isEmpty())
                return; // the step stays, so that the user can undo what is left
        }
    }
    catch (...)
    {
        // Swallowed so that loadRackPreset can rethrow the exception that started this. The step
        // stays in the history, as after an incomplete restore.
        return;
    }
    // Reached when the chain never differed or was restored without problems, so the step no
    // longer stands for any change.
    rack.undo.discard (step);
}
}
