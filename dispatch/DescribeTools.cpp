// describe_plugin: the card of any installed plug-in (parameters with their texts
// and roles, presets, latency, buses), optionally with what its parameters do,
// measured by a probe run or read from the probe cache.

#include "dispatch/ProbeRun.h"

#include "analysis/Rounding.h"
#include "discovery/PresetLibrary.h"
#include "dispatch/ParamRoles.h"
#include "rack/ComponentLog.h"
#include "rack/DataDirectory.h"
#include "rack/ParamAccess.h"
#include "rack/ParamFlags.h"
#include "rack/Platform.h"
#include "rack/RackChain.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"

namespace dorvel
{
namespace
{
    // The probe method's version: another digit leaves every earlier cache file unread.
    constexpr const char* probeMethod = "probe6";
    constexpr ComponentLog cacheLog { "ToolDispatcher" };

    // Builds the card row of one parameter. The index is the parameter's place in the plug-in's
    // full list, not in the card: when describePlugin leaves out parameter 1, the rows carry 0 and
    // 2, so an index read from the card still addresses the right parameter.
    juce::var cardRow (juce::AudioProcessorParameter& p, int index, const AuValueStrings::Table& table)
    {
        const auto* names = AuValueStrings::namesFor (&table, index);
        const auto name = p.getName (128);
        const auto label = p.getLabel();
        // 0 and 1 are the ends of the normalized range a JUCE parameter uses, so these are the
        // texts shown at the lowest and highest setting, whatever unit the plug-in displays.
        const auto minText = ParamAccess::textAt (p, 0.0f, names);
        const auto maxText = ParamAccess::textAt (p, 1.0f, names);

        juce::DynamicObject::Ptr row = new juce::DynamicObject();
        row->setProperty ("index", index);
        row->setProperty ("name", name);
        row->setProperty ("label", label);
        row->setProperty ("min_text", minText);
        row->setProperty ("max_text", maxText);
        row->setProperty ("default_text", ParamAccess::textAt (p, p.getDefaultValue(), names));
        row->setProperty ("discrete", p.isDiscrete());
        if (p.isDiscrete())
        {
            const auto positions = ParamAccess::positionsOf (p, names);
            // A list of one position or none gives nothing to choose from, so the row then says
            // only that the parameter is discrete.
            if (positions.size() > 1)
            {
                juce::Array<juce::var> values;
                for (const auto& position : positions)
                    values.add (position);
                row->setProperty ("values", values);
            }
        }
        // A meter is read, never set: it plays no role however it is named.
        const auto role = ParamAccess::isMeter (p, &table, index)
                              ? juce::String()
                              : ParamRoles::roleOf (name, label + " " + minText + " " + maxText);
        // The role is empty for a meter and where roleOf finds none; the property is then left out
        // instead of being sent as an empty text. For the lookup, a label "Hz" with end texts "20"
        // and "20000" is passed as "Hz 20 20000".
        if (role.isNotEmpty())
            row->setProperty ("role", role);
        // The var takes its own reference to the object, so the row outlives the local pointer.
        return row.get();
    }

}

// Puts a measurement, or the text saying why there is none, into a finished card. An answer
// without an object under "result" comes back as it was.
juce::var probeRun::withMeasured (const juce::var& answer, const juce::var& measured)
{
    auto* card = answer["result"].getDynamicObject();
    if (card == nullptr)
        return answer;
    // The card is copied first, because objects in a var are shared by reference: setting the
    // property on the original would also change the answer the caller still holds.
    juce::DynamicObject::Ptr copy = new juce::DynamicObject (*card);
    copy->setProperty ("measured", measured);
    return ToolDispatcher::ok (copy.get());
}

//==============================================================================
void ToolDispatcher::installDescribeTool()
{
    // The null probe pointer makes describePlugin run a wanted probe to its end within the call.
    // serveProbe passes a pointer instead and lets the probe go on separately.
    handlers["describe_plugin"] = [] (ToolDispatcher& d, const juce::var& arguments) {
        return d.describePlugin (arguments, nullptr);
    };
}

juce::File ToolDispatcher::probeCacheFile (const juce::PluginDescription& d)
{
    // The file name depends on identifier, version and method together, so an updated plug-in gets
    // another name and is measured anew rather than described by its predecessor's numbers.
    const auto key = d.createIdentifierString() + "|" + d.version + "|" + probeMethod;
    // The hash's bit pattern as unsigned hexadecimal, without leading zeros.
    return sonivaneDataDirectory().getChildFile ("Measured").getChildFile (juce::String::toHexString (key.hashCode64())
                                                                           + ".json");
}

// Returns void for every kind of miss: no file, a refused read, text that does not parse, or JSON
// that is not an object. describePlugin takes void as the sign to measure.
juce::var ToolDispatcher::cachedProbe (const juce::PluginDescription& d)
{
    const auto file = probeCacheFile (d);
    // A link whose target is gone does not count as existing, so it is asked for separately; it
    // then reaches the read below, where it is refused and logged instead of passing as an absent
    // file.
    if (! file.exists() && ! file.isSymbolicLink())
        return {};
    // A cache file that is not one the rack wrote (a link, a FIFO, too large) is
    // passed over: the plug-in is measured again and its result replaces it.
    juce::MemoryBlock bytes;
    if (const auto refusal = readWholeFile (file, probeRun::maxCacheBytes, bytes, Links::refuse); refusal.isNotEmpty())
    {
        cacheLog ("probe cache not read: " + refusal);
        return {};
    }
    juce::var parsed;
    if (SafeJson::parse (textFromUntrustedBytes (bytes.getData(), bytes.getSize()), parsed).failed()
        || ! SafeJson::isObject (parsed))
        return {};
    return parsed;
}

// Chooses the answer for a probe that failed after the card was made. A good card is kept and
// carries the error as its "measured" text; a cancelled call, or an answer that holds no good
// card, becomes a plain failure.
juce::var ToolDispatcher::unmeasured (const juce::var& answer, const juce::String& error)
{
    // Cancellation is recognised by comparing texts, so whoever ends a probe has to hand on these
    // two constants unchanged.
    const bool cancelled = error == notWantedText || error == closingText;
    // The type is tested before the cast because a var would also convert a number or a text to
    // bool.
    if (cancelled || ! answer["ok"].isBool() || ! (bool) answer["ok"] || ! SafeJson::isObject (answer["result"]))
        return fail (error);
    return probeRun::withMeasured (answer, "could not measure: " + error);
}

//==============================================================================
juce::var ToolDispatcher::describePlugin (const juce::var& arguments, std::shared_ptr<Probe>* probeOut)
{
    // Cleared first, so that every early return leaves it null, which serveProbe reads as "nothing
    // left to run".
    if (probeOut != nullptr)
        probeOut->reset();
    juce::PluginDescription description;
    ReadingInstance reading;
    // A value that is not void is the finished refusal; only after a void one may reading.instance
    // be used.
    if (auto refusal = readingInstance (arguments, description, reading); ! refusal.isVoid())
        return refusal;
    auto& instance = *reading.instance;

    const auto table = AuValueStrings::forInstance (instance);
    juce::Array<juce::var> rows;
    const auto& parameters = instance.getParameters();
    for (int i = 0; i < parameters.size(); ++i)
        if (auto* p = parameters[i]; p != nullptr && ! ParamAccess::isMidiCcMapping (p->getName (128))
                                     && ! ParamFlags::of (*p).hidden)
            rows.add (cardRow (*p, i, table));

    juce::Array<juce::var> presets;
    for (const auto& preset : PresetLibrary::list (instance, description))
        presets.add (preset.name);

    juce::DynamicObject::Ptr buses = new juce::DynamicObject();
    // getBusCount (true) counts input buses and getBusCount (false) output buses. A plug-in
    // without an input bus reports main_in 0, and a second input bus is what the card calls a
    // sidechain.
    buses->setProperty ("main_in", instance.getBusCount (true) > 0 ? instance.getMainBusNumInputChannels() : 0);
    buses->setProperty ("main_out", instance.getBusCount (false) > 0 ? instance.getMainBusNumOutputChannels() : 0);
    buses->setProperty ("sidechain", instance.getBusCount (true) > 1);

    juce::DynamicObject::Ptr card = new juce::DynamicObject();
    card->setProperty ("plugin_id", arguments["plugin_id"]);
    card->setProperty ("name", description.name);
    card->setProperty ("manufacturer", description.manufacturerName);
    card->setProperty ("format", description.pluginFormatName);
    card->setProperty ("version", description.version);
    // Counts the rows in the card, not the plug-in's parameters: hidden ones and MIDI controller
    // mappings are left out, so an index in a row can be larger than this number.
    card->setProperty ("param_count", rows.size());
    card->setProperty ("params", rows);
    card->setProperty ("presets", presets);
    card->setProperty ("latency_samples", instance.getLatencySamples());
    card->setProperty ("buses", buses.get());

    // The probe never uses the card's instance: it makes its own.
    reading.release();

    // The reading was released above, so from here on only the card and the description may be
    // used, not `instance`.
    if (! flagArg (arguments, "probe"))
        return ok (card.get());

    // A cache hit serves both kinds of caller and leaves probeOut null, so serveProbe replies at
    // once.
    if (auto cached = cachedProbe (description); ! cached.isVoid())
    {
        card->setProperty ("measured", cached);
        return ok (card.get());
    }

    juce::String error;
    if (probeOut != nullptr)
    {
        *probeOut = startProbe (description, error);
        // A probe that cannot start does not fail the call: the card is still good and says why it
        // has no measurement. When the probe did start, "measured" is absent here and is left to
        // whoever finishes the probe.
        if (*probeOut == nullptr)
            card->setProperty ("measured", "could not measure: " + error);
        return ok (card.get());
    }
    // Without probeOut the call waits here for the probe; a void result means failure, with the
    // reason in error.
    const auto measured = probeOf (description, error);
    card->setProperty ("measured", measured.isVoid() ? juce::var ("could not measure: " + error) : measured);
    return ok (card.get());
}

//==============================================================================
bool ToolDispatcher::serveProbe (PendingCapture& call)
{
    // Copied before the long call and looked at after it: when the flag has gone false meanwhile,
    // the call is answered as closed and renderBusy is left alone.
    const auto token = alive;
    std::shared_ptr<Probe> probe;
    juce::var answer;
    {
        // Held for describePlugin only; it ends with this block, before any reply is sent.
        const RackChain::SlotUse use (rack.chain);
        try
        {
            answer = describePlugin (call.arguments, &probe);
        }
        catch (const std::exception& e)
        {
            // Exceptions are turned into a failed answer here, so that the waiting call still gets
            // its reply.
            answer = fail ("tool describe_plugin threw: " + juce::String::fromUTF8 (e.what()));
        }
        catch (...)
        {
            answer = fail ("tool describe_plugin threw an unknown exception");
        }
    }
    if (! *token)
    {
        call.reply (closedAnswer ({}));
        return true;
    }

    if (probe != nullptr)
    {
        // Raised before the probe continues. When continueProbe takes the call over, this function
        // returns without lowering it.
        renderBusy = true;
        juce::String error;
        // True means the probe now owes the reply. False leaves that to the lines below, so the
        // reply is sent from one place.
        if (continueProbe (std::move (probe), answer, call.reply, call.stillWanted, error))
            return true;
        answer = unmeasured (answer, error);
    }
    renderBusy = false;
    call.reply (answered (answer));
    return false;
}

//==============================================================================
juce::var probeRun::roundedForCache (const juce::var& value)
{
    // Doubles keep two decimals, at any depth of arrays and objects: 3.14159 becomes 3.14 and
    // 0.004 becomes 0. Whole numbers, booleans and texts pass unchanged, and containers are
    // rebuilt so that the caller's value stays as it was.
    if (value.isDouble())
        return analysis::roundToDecimals ((double) value, 2);
    if (const auto* array = value.getArray())
    {
        juce::Array<juce::var> copy;
        for (const auto& item : *array)
            copy.add (roundedForCache (item));
        return copy;
    }
    if (auto* object = value.getDynamicObject())
    {
        juce::DynamicObject::Ptr copy = new juce::DynamicObject();
        for (const auto& member : object->getProperties())
            copy->setProperty (member.name, roundedForCache (member.value));
        return copy.get();
    }
    return value;
}

bool probeRun::writeWhole (const juce::File& file, const juce::String& text)
{
    // The directory has to exist first, since the temporary file is made beside the target.
    if (! file.getParentDirectory().createDirectory())
        return false;
    // Every byte is written and flushed to the temporary sibling before it is
    // renamed over the cache: a full disk leaves the old file (or none), never a
    // short one.
    return platform::writePrivateFile (file, text);
}
}
