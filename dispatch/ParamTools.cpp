// get_params and set_params: reading a slot's parameters, filtered, and
// setting several of them in one undo step.

#include "dispatch/ToolDispatcher.h"

#include "rack/ParamAccess.h"
#include "rack/RackChain.h"
#include "rack/SafeJson.h"
#include "rack/UndoStack.h"

#include <algorithm>

#include <cmath>

namespace dorvel
{
namespace
{
    // VST3 plug-ins hear parameter changes only while audio runs; this long
    // without audio counts as a stopped host.
    constexpr juce::uint32 deliveryQuietMs = 250;
    // How much of a parameter's name is read for its numbers.
    constexpr int nameLength = 256;

    // The result follows the order of the rows, not that of the indices. A repeated index picks
    // its row once, and an index without a row adds nothing.
    std::vector<ParamInfo> atIndices (const std::vector<ParamInfo>& rows, const std::vector<int>& indices)
    {
        const std::set<int> wanted (indices.begin(), indices.end());
        std::vector<ParamInfo> picked;
        for (const auto& row : rows)
            if (wanted.count (row.index) != 0)
                picked.push_back (row);
        return picked;
    }
}

//==============================================================================
std::set<juce::String> ToolDispatcher::nameNumbers (const juce::String& name)
{
    // Each unbroken run of digits counts as one number, so "Band 2 Q 10" gives "2" and "10". They
    // are kept as text, so a long run of digits cannot overflow.
    std::set<juce::String> numbers;
    auto p = name.getCharPointer();
    while (! p.isEmpty())
    {
        if (! juce::CharacterFunctions::isDigit (*p))
        {
            ++p;
            continue;
        }
        juce::String digits;
        while (! p.isEmpty() && juce::CharacterFunctions::isDigit (*p))
            digits += *p++;
        // Leading zeros go, so that "Band 01" and "Band 1" share a number. A run of zeros would be
        // trimmed to nothing and is put back as "0".
        const auto canonical = digits.trimCharactersAtStart ("0");
        numbers.insert (canonical.isNotEmpty() ? canonical : juce::String ("0"));
    }
    return numbers;
}

// Sends the current value of on/off parameters again when another parameter of the same band was
// set. Two parameters belong together when their names hold exactly the same set of numbers:
// setting "Band 2 Gain" re-sends a two-step "Band 2 Enabled", but not "Band 3 Enabled". Returns
// the indices that were sent again.
std::vector<int> ToolDispatcher::reassertBandSwitches (juce::AudioPluginInstance& instance, const std::vector<int>& indicesSet)
{
    const auto& params = instance.getParameters();
    const std::set<int> wasSet (indicesSet.begin(), indicesSet.end());
    std::set<int> done;
    std::vector<int> reasserted;
    for (const auto index : indicesSet)
    {
        if (! juce::isPositiveAndBelow (index, params.size()))
            continue;
        const auto numbers = nameNumbers (params[index]->getName (nameLength));
        // Without this, a name with no number would match every switch that has none either, and
        // setting "Mix" would re-send "Bypass".
        if (numbers.empty())
            continue;
        for (int other = 0; other < params.size(); ++other)
        {
            auto* p = params[other];
            // A switch the caller has just set is left alone. The done set keeps a switch from
            // being sent twice when, say, both the gain and the frequency of its band were set.
            if (wasSet.count (other) != 0 || done.count (other) != 0 || ! p->isDiscrete() || p->getNumSteps() != 2
                || nameNumbers (p->getName (nameLength)) != numbers)
                continue;
            // The value stays the same; what counts is that the plug-in and the listeners are told
            // of it once more.
            p->setValueNotifyingHost (p->getValue());
            done.insert (other);
            reasserted.push_back (other);
        }
    }
    return reasserted;
}

//==============================================================================
juce::var ToolDispatcher::checkParamSlot (const juce::var& arguments, int& slot, juce::AudioPluginInstance*& instance) const
{
    // A void result means that slot and instance are both filled in; anything else is the finished
    // error reply, which callers pass on as it is.
    if (! intArg (arguments, "slot", slot))
        return fail ("slot is required and must be an integer");
    if (slot < 0)
        return fail ("slot must be 0 or greater");
    // Asked before the instance is looked up, so that a slot whose plug-in failed to load is
    // explained by name and not reported as merely empty.
    if (auto missing = missingPluginError (slot); missing.isNotEmpty())
        return fail (missing);
    instance = rack.chain.instanceAt (slot);
    if (instance == nullptr)
        return fail ("no plugin in slot " + juce::String (slot));
    return {};
}

juce::var ToolDispatcher::getParams (const juce::var& arguments)
{
    int slot = 0;
    juce::AudioPluginInstance* instance = nullptr;
    if (auto refused = checkParamSlot (arguments, slot, instance); ! refused.isVoid())
        return refused;

    // One snapshot serves the whole call: the filters below only pick from these rows, so their
    // order is kept and the plug-in is not read again.
    const auto rows = ParamAccess::snapshot (*instance, rack.chain.valueStringsAt (slot));
    auto selection = rows;
    bool filtered = false;

    bool namesGaveSome = false;
    if (arguments.hasProperty ("names"))
    {
        const auto* names = arguments["names"].getArray();
        if (names == nullptr)
            return fail ("names must be an array of parameter names");
        filtered = true;
        namesGaveSome = ! names->isEmpty();

        std::set<int> indices;
        juce::StringArray wanted; // still open
        for (const auto& element : *names)
        {
            const auto text = element.toString();
            const auto index = ParamAccess::parameterIndexKey (text);
            // A key counts as an index only if some row has that index. Otherwise the text stays
            // open and is tried as a name.
            const bool known = index >= 0
                               && std::any_of (rows.begin(), rows.end(), [index] (const ParamInfo& r) { return r.index == index; });
            if (known)
                indices.insert (index);
            else
                wanted.add (text);
        }
        selection.clear();
        for (const auto& row : rows)
        {
            // An open name is used up by the first row that bears it, ignoring case. With two
            // parameters called "Gain", asking for "Gain" once gives the first, and asking twice
            // gives both.
            const auto open = wanted.indexOf (row.name, true);
            if (indices.count (row.index) == 0 && open < 0)
                continue;
            selection.push_back (row);
            if (open >= 0)
                wanted.remove (open);
        }
    }

    if (! namesGaveSome && arguments.hasProperty ("prefix"))
    {
        juce::String prefix;
        if (! stringArg (arguments, "prefix", prefix))
            return fail ("prefix must be a non-empty string");
        filtered = true;
        std::vector<ParamInfo> kept;
        for (const auto& row : selection)
            if (row.name.startsWithIgnoreCase (prefix))
                kept.push_back (row);
        selection = std::move (kept);
    }

    if (arguments.hasProperty ("meters"))
    {
        if (! arguments["meters"].isBool())
            return fail ("meters must be a boolean");
        // False is the same as leaving the argument out: nothing is narrowed and the reply is not
        // marked as filtered.
        if ((bool) arguments["meters"])
        {
            filtered = true;
            std::vector<ParamInfo> kept;
            for (const auto& row : selection)
                if (row.meter)
                    kept.push_back (row);
            selection = std::move (kept);
        }
    }

    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("slot", slot);
    // Counts all the parameters of the plug-in, also when a filter shortens the list under
    // "params".
    result->setProperty ("param_count", (int) rows.size());
    result->setProperty ("filtered", filtered);
    result->setProperty ("params", ParamAccess::snapshotToVar (selection));
    return ok (result.get());
}

juce::var ToolDispatcher::setParams (const juce::var& arguments)
{
    int slot = 0;
    juce::AudioPluginInstance* instance = nullptr;
    if (auto refused = checkParamSlot (arguments, slot, instance); ! refused.isVoid())
        return refused;

    const auto& params = arguments["params"];
    if (! SafeJson::isObject (params))
        return fail ("params is required and must be an object of {name: value}");

    bool joins = false;
    if (arguments.hasProperty ("join_step"))
    {
        double step = 0.0;
        if (! doubleArg (arguments, "join_step", step) || step < 1.0 || step != std::floor (step))
            return fail ("join_step must be a positive integer");
        // Joining works only while the given step is the current one and nothing waits to be
        // redone. If the caller passes 7 and the current step is 8, the call is not refused but
        // gets a step of its own.
        joins = step == (double) rack.undo.undoStep() && ! rack.undo.canRedo();
    }

    // From here on the slot is found again by its uid, since its index may differ by the time the
    // reply is built.
    const auto uid = rack.chain.uidAt (slot);
    const auto* table = rack.chain.valueStringsAt (slot);

    // A joined step belongs to an earlier call: it is never taken back here.
    const auto giveUp = [this, joins] {
        if (! joins)
            rack.undo.discard (callStep());
        return fail (chainChangedText);
    };
    if (joins)
        setCallStep (rack.undo.undoStep());
    else
    {
        pushStep ("set_params");
        setCallStep (rack.undo.lastPushId());
    }
    // The instance was looked up before the step was taken, so the chain is checked before the
    // pointer is used, and again once the values have been set.
    if (! unchangedSince (callStep(), { uid }))
        return giveUp();

    const auto set = ParamAccess::setByName (*instance, params, table);
    if (! unchangedSince (callStep(), { uid }))
        return giveUp();

    reassertBandSwitches (*instance, set.indices);

    if (! set.applied.isEmpty())
    {
        rack.chain.deliverParameterChanges (uid, deliveryQuietMs);
        rack.chain.setPresetEdited (rack.chain.indexOf (uid), true);
    }
    else if (! joins)
    {
        // A call that changed nothing leaves no step.
        rack.undo.discard (callStep());
    }

    juce::Array<juce::var> applied, rejected;
    juce::DynamicObject::Ptr resolved = new juce::DynamicObject();
    for (int i = 0; i < set.applied.size(); ++i)
    {
        applied.add (set.applied[i]);
        // Rejected for an empty key, because a property name must not be empty. The two arrays run
        // in parallel: names[i] is the parameter that the key applied[i] led to.
        if (set.applied[i].isNotEmpty())
            resolved->setProperty (set.applied[i], set.names[i]);
    }
    for (const auto& error : set.errors)
        rejected.add (error);

    // Read anew after the changes, so the reply shows the values as they now stand. It lists the
    // parameters that were set, but not the switches that were only sent again.
    const auto rows = ParamAccess::snapshot (*instance, table);
    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("slot", rack.chain.indexOf (uid));
    result->setProperty ("applied", applied);
    result->setProperty ("resolved", resolved.get());
    result->setProperty ("rejected", rejected);
    result->setProperty ("param_count", (int) rows.size());
    result->setProperty ("params", ParamAccess::snapshotToVar (atIndices (rows, set.indices)));
    // Read last, after a step without effect has been discarded. A later call can pass this number
    // as join_step.
    result->setProperty ("undo_step", (juce::int64) rack.undo.undoStep());
    return ok (result.get());
}
}
