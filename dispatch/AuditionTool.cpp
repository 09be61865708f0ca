// audition_presets: hears up to four presets of one slot's plug-in on the captured
// input without touching the rack. The renderer's private copy renders the clip
// once as the chain is (the baseline) and once per preset with only that slot's
// preset loaded in the copy; each preset render is compared with the baseline.

#include "dispatch/ToolDispatcher.h"

#include "analysis/Rounding.h"
#include "rack/RackChain.h"
#include "rack/SafeJson.h"

#include <cmath>

namespace dorvel
{
namespace
{
    using analysis::roundToDecimals;

    // Runs parallel to regionEdges: name r labels the span from edge r up to edge r + 1, so a
    // change to one array needs the same change in the other.
    constexpr const char* regionNames[] { "sub", "low", "low_mid", "mid", "presence", "brilliance", "air" };
    // Eight edges bound seven regions, lower edge included and upper excluded: a centre of 250 Hz
    // counts as low_mid, not low. The huge last edge leaves "air" open upwards.
    constexpr double regionEdges[] { 0.0, 80.0, 250.0, 800.0, 2500.0, 6000.0, 12000.0, 1.0e9 };

    // Adding zero turns a rounded -0.0 into 0.0, which JSON would show with its sign.
    double tenth (double v) { return roundToDecimals (v, 1) + 0.0; }

    // Text and booleans do not count as numbers, so "-14" in quotes is treated like a missing
    // value.
    bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }

    // A number of a side object; missing or null reads as 0.
    double numberOf (const juce::var& side, const char* key)
    {
        const auto& v = side[key];
        return isNumber (v) ? (double) v : 0.0;
    }

    // A missing value, a number or the text "true" all read as false; a real boolean is required.
    bool isTrue (const juce::var& v) { return v.isBool() && (bool) v; }
}

//==============================================================================
CaptureRenderer::Edit ToolDispatcher::Audition::nextPreset (juce::var& entry) const
{
    // Fills `entry` with the preset's name and returns the edit that loads it. `next` stays where
    // it is: heard() advances it, or the caller does when no edit comes back.
    const auto name = next < names.size() ? names[next] : juce::var();
    auto* object = new juce::DynamicObject();
    object->setProperty ("preset", name);
    entry = juce::var (object);

    // Matches without regard to case, by plain name or as "category/name". The first match in the
    // list decides, so the longer form is the way to reach one of two presets that share a name.
    const auto wanted = name.toString();
    for (const auto& preset : presetList)
    {
        if (! preset.name.equalsIgnoreCase (wanted)
            && ! (preset.category.isNotEmpty() && (preset.category + "/" + preset.name).equalsIgnoreCase (wanted)))
            continue;
        // The search ends here even if a later preset has the same name.
        if (! preset.loadable)
        {
            object->setProperty ("error", "not loadable");
            return {};
        }
        // Slot and preset are captured by value, because the edit runs later, on the renderer's
        // copy of the chain, and must not depend on this Audition.
        return [index = slot, preset] (RackChain& copy) -> juce::String {
            auto* instance = copy.instanceAt (index);
            if (instance == nullptr)
                return "the copy has no plugin in slot " + juce::String (index);
            return PresetLibrary::load (*instance, preset);
        };
    }
    // The empty Edit means there is nothing to render; the error is already in the entry, so the
    // caller just records it and goes on.
    object->setProperty ("error", "no such preset");
    return {};
}

// Closes one preset: writes the comparison or the error into its entry, stores the entry and moves
// on. It needs the baseline to be there already.
void ToolDispatcher::Audition::heard (juce::var& entry, const juce::var& result, const juce::String& error)
{
    // The var refers to a shared object, so properties set here show in the entry that is stored
    // below.
    if (auto* object = entry.getDynamicObject())
    {
        if (SafeJson::isObject (result))
            object->setProperty ("against_now", differenceOf (result, baseline));
        else
            object->setProperty ("error", error);
    }
    entries.add (entry);
    // Advances after a failed render too; otherwise the loops over the names would try the same
    // preset forever.
    ++next;
}

// Tells whether a render still belongs to the rack the baseline was made from. A stale render is
// refused outright; without a baseline there is nothing to compare, and the render passes.
bool ToolDispatcher::Audition::sameRack (const juce::var& result) const
{
    if (isTrue (result["stale"]))
        return false;
    return ! SafeJson::isObject (baseline) || result["param_fingerprint"].toString() == baseline["param_fingerprint"].toString();
}

juce::var ToolDispatcher::Audition::answer() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("slot", slot);
    object->setProperty ("plugin", plugin);
    // Taken from the baseline, so this must run after the baseline render has succeeded.
    object->setProperty ("rendered_s", baseline["rendered_s"]);
    object->setProperty ("presets", entries);
    object->setProperty ("note",
                         "Heard on the capture through the whole chain with only this slot's preset changed; the rack "
                         "itself is unchanged.");
    return juce::var (object);
}

//==============================================================================
std::array<double, 7> ToolDispatcher::regionsOf (const juce::var& side, const juce::var& centres)
{
    // Levels in dB cannot be added directly, so the bands of a region are summed as power and
    // turned back into dB at the end.
    std::array<double, 7> power {};
    const auto* bands = side["bands_db"].getArray();
    const auto* freqs = centres.getArray();
    if (bands != nullptr && freqs != nullptr)
    {
        // Bands and centres are paired by index; if the lists differ in length, the surplus of the
        // longer one is ignored.
        const auto count = juce::jmin (bands->size(), freqs->size());
        for (int i = 0; i < count; ++i)
        {
            const auto& level = bands->getReference (i);
            const auto& centre = freqs->getReference (i);
            // An unreadable centre becomes -1, which lies below the first edge, so its band lands
            // in no region.
            const auto f = isNumber (centre) ? (double) centre : -1.0;
            for (size_t r = 0; r < power.size(); ++r)
                if (f >= regionEdges[r] && f < regionEdges[r + 1])
                {
                    // Two bands of -20 dB add 0.01 each; the sum of 0.02 comes out as about -17
                    // dB, 3 dB above either band.
                    power[r] += std::pow (10.0, (isNumber (level) ? (double) level : 0.0) / 10.0);
                    break;
                }
        }
    }
    std::array<double, 7> levels {};
    // A region without power gets a floor of -120 dB, since log10 of 0 would give minus infinity.
    for (size_t r = 0; r < power.size(); ++r)
        levels[r] = power[r] > 0.0 ? 10.0 * std::log10 (power[r]) : -120.0;
    return levels;
}

// Gives preset minus baseline, measured at the output, for loudness, tone, crest and width; the
// true peak is the exception.
juce::var ToolDispatcher::differenceOf (const juce::var& preset, const juce::var& baseline)
{
    const auto& p = preset["output"];
    const auto& b = baseline["output"];
    const auto level = numberOf (p, "lufs_i") - numberOf (b, "lufs_i");
    // Both sides are sorted with the same centres, so that a band falls into the same region in
    // both and the regions can be subtracted.
    const auto& centres = preset["band_centers_hz"].isArray() ? preset["band_centers_hz"] : baseline["band_centers_hz"];
    const auto heard = regionsOf (p, centres);
    const auto before = regionsOf (b, centres);

    auto* tone = new juce::DynamicObject();
    // The overall loudness change is taken out, which leaves the change in balance: a region that
    // rises 5 dB while the loudness rises 3 dB shows as 2.
    for (size_t r = 0; r < heard.size(); ++r)
        tone->setProperty (regionNames[r], tenth (heard[r] - before[r] - level));

    // A width change of a signal with no real side content is noise.
    const auto widthOf = [] (const juce::var& side) {
        // A missing width reads as -120 and so fails the -40 dB test below, where numberOf would
        // give 0 and pass it.
        const auto& v = side["width_db"];
        return isNumber (v) ? (double) v : -120.0;
    };
    auto* object = new juce::DynamicObject();
    object->setProperty ("level_db", tenth (level));
    object->setProperty ("tone_db", juce::var (tone));
    object->setProperty ("crest_db", tenth (numberOf (p, "crest_db") - numberOf (b, "crest_db")));
    // Input, preset output and baseline output must all be above -40 dB; otherwise width_db is
    // left out of the answer rather than set to 0.
    if (widthOf (preset["input"]) > -40.0 && widthOf (p) > -40.0 && widthOf (b) > -40.0)
        object->setProperty ("width_db", tenth (numberOf (p, "width_db") - numberOf (b, "width_db")));
    // The preset render's own peak, not a difference, so it can be held against a ceiling
    // directly.
    object->setProperty ("true_peak_dbtp", tenth (numberOf (p, "true_peak_dbtp")));
    return juce::var (object);
}

//==============================================================================
juce::var ToolDispatcher::prepareAudition (const juce::var& arguments, Audition& audition)
{
    // Checks the call and fills the audition without rendering. A void return means success;
    // anything else is the finished failure answer.
    int slot = -1;
    if (! intArg (arguments, "slot", slot) || slot < 0)
        return fail ("slot is required and must be 0 or greater");
    if (auto refusal = missingPluginError (slot); refusal.isNotEmpty())
        return fail (refusal);
    auto* instance = rack.chain.instanceAt (slot);
    if (instance == nullptr)
        return fail ("no plugin in slot " + juce::String (slot));
    if (rack.shadow == nullptr)
        return fail ("this rack cannot render its capture");
    // A single name given as plain text is not an array and is refused like an empty list.
    const auto* names = arguments["presets"].getArray();
    if (names == nullptr || names->isEmpty() || names->size() > 4)
        return fail ("presets takes 1 to 4 preset names");

    const auto slots = rack.chain.slots();
    if (! juce::isPositiveAndBelow (slot, (int) slots.size()))
        return fail ("no plugin in slot " + juce::String (slot));
    const auto& info = slots[(size_t) slot];
    audition.slot = slot;
    // The index alone cannot show that another plug-in has taken the slot since; continueAudition
    // compares this uid before it goes on.
    audition.uid = info.uid;
    audition.plugin = info.description.name;
    // Listed once from the live instance; nextPreset looks up all the names in this copy.
    audition.presetList = PresetLibrary::list (*instance, info.description);
    audition.names = *names;

    // The capture request is built afresh, so that just the two keys below pass through from the
    // caller. Classification is off because the comparison does not use a source guess.
    auto* capture = new juce::DynamicObject();
    capture->setProperty ("of", "capture");
    capture->setProperty ("classify", false);
    for (auto* key : { "seconds", "capture_id" })
        if (arguments.hasProperty (key))
            capture->setProperty (key, arguments[key]);
    return prepareCapture (juce::var (capture), audition.request);
}

// The blocking form: all renders run inside this call, one after another. continueAudition and
// auditionRendered do the same work in steps for queued calls.
juce::var ToolDispatcher::auditionPresets (const juce::var& arguments)
{
    Audition audition;
    if (auto failure = prepareAudition (arguments, audition); ! failure.isVoid())
        return failure;

    // The destructor repeats stampHandEdits on each way out, early returns and exceptions
    // included.
    struct Stamp
    {
        ToolDispatcher& d;
        ~Stamp() { d.stampHandEdits(); }
    } stamp { *this };
    stampHandEdits();

    juce::String error;
    // Rendered first and without an edit, because heard() and sameRack() measure the presets
    // against it.
    audition.baseline = rack.shadow->measure (rack.chain, audition.request.clip, error);
    if (! SafeJson::isObject (audition.baseline))
        return fail ("could not render the capture: " + error);
    if (isTrue (audition.baseline["stale"]))
        return fail (rackChangedText);

    // Each pass that does not return moves `next` on by one, through heard() or in the else
    // branch, so the loop ends after at most four presets.
    while (audition.next < audition.names.size())
    {
        juce::var entry;
        if (const auto edit = audition.nextPreset (entry))
        {
            juce::String renderError;
            const auto result = rack.shadow->measureWith (rack.chain, audition.request.clip, edit, renderError);
            // A result that is no object is a failed render, not a changed rack: it goes to
            // heard() as this preset's error and the remaining presets are still tried.
            if (SafeJson::isObject (result) && ! audition.sameRack (result))
                return fail (rackChangedText);
            audition.heard (entry, result, renderError);
        }
        else
        {
            audition.entries.add (entry);
            ++audition.next;
        }
    }
    return ok (audition.answer());
}

// Starts the next render, or finishes. True means the reply is taken care of and the caller must
// touch nothing more; false means `answer` is final and the caller has to send it. Control comes
// back here from auditionRendered until the names run out.
bool ToolDispatcher::continueAudition (const std::shared_ptr<Audition>& audition, const ToolReply& reply,
                                       const StillWanted& stillWanted, juce::var& answer)
{
    for (;;)
    {
        // The rack can change between two renders, so slot and uid are checked before each one: if
        // slot 1 held uid 7 and now holds uid 9, the audition ends.
        const auto slots = rack.chain.slots();
        if (! juce::isPositiveAndBelow (audition->slot, (int) slots.size())
            || slots[(size_t) audition->slot].uid != audition->uid)
        {
            answer = fail (rackChangedText);
            return false;
        }

        // No baseline yet means this is the first render; the edit then stays empty and the chain
        // is rendered as it is.
        const bool isBaseline = ! SafeJson::isObject (audition->baseline);
        juce::var entry;
        CaptureRenderer::Edit edit;
        if (! isBaseline)
        {
            if (audition->next >= audition->names.size())
            {
                answer = ok (audition->answer());
                return false;
            }
            edit = audition->nextPreset (entry);
            if (! edit)
            {
                // Needs no render, so the loop goes straight to the next name instead of waiting
                // for a completion.
                audition->entries.add (entry);
                ++audition->next;
                continue;
            }
        }

        // A copy of the flag outlives the dispatcher. The completion and the code after start()
        // must look at it before they use any member.
        const auto token = alive;
        stampHandEdits();
        juce::String error;
        const bool started = rack.shadow->start (
            rack.chain, audition->request.clip,
            [this, token, audition, reply, stillWanted, entry, isBaseline] (const juce::var& result, const juce::String& e) {
                if (! *token)
                {
                    reply (closedAnswer (e));
                    return;
                }
                auditionRendered (audition, reply, stillWanted, entry, isBaseline, result, e);
            },
            error, stillWanted, {}, edit);
        // The dispatcher went away during start(). A started render still answers through its
        // completion, so replying here as well would answer twice; only a refused one is answered
        // here.
        if (! *token)
        {
            if (! started)
                reply (closedAnswer (error));
            return true;
        }
        stampHandEdits();
        if (started)
            return true;

        // Without a baseline no preset can be compared, so the whole audition fails.
        if (isBaseline)
        {
            answer = fail ("could not render the capture: " + error);
            return false;
        }
        // Closing ends the audition at once instead of being noted as the error of one preset.
        if (error == closingText)
        {
            answer = fail (error);
            return false;
        }
        // A refused start costs this preset alone; heard() stores the error and advances, and the
        // loop tries the next.
        audition->heard (entry, {}, error);
    }
}

// Completion of one render: keeps the baseline or records the preset, then lets continueAudition
// start the next. An `answer` that is still void means the audition goes on.
void ToolDispatcher::auditionRendered (const std::shared_ptr<Audition>& audition, const ToolReply& reply,
                                       const StillWanted& stillWanted, juce::var entry, bool isBaseline,
                                       const juce::var& result, const juce::String& error)
{
    const auto token = alive;
    juce::var answer;
    try
    {
        // These two texts end the audition whichever render they come from; any other error of a
        // preset render stays in that preset's entry.
        if (error == notWantedText || error == closingText)
            answer = fail (error);
        else if (! isBaseline)
        {
            if (SafeJson::isObject (result) && ! audition->sameRack (result))
                answer = fail (rackChangedText);
            else
                audition->heard (entry, result, error);
        }
        else if (! SafeJson::isObject (result))
            answer = fail ("could not render the capture: " + error);
        else if (isTrue (result["stale"]))
            answer = fail (rackChangedText);
        else
            audition->baseline = result;

        // On true, renderBusy stays set, which keeps other queued calls waiting between the
        // renders of this audition.
        if (answer.isVoid() && continueAudition (audition, reply, stillWanted, answer))
            return;
    }
    catch (const std::exception& e)
    {
        // With the dispatcher gone, the reply goes out directly, past the cleanup below that uses
        // its members.
        if (! *token)
            return reply (closedAnswer ({}));
        answer = fail ("tool audition_presets threw: " + juce::String::fromUTF8 (e.what()));
    }
    catch (...)
    {
        if (! *token)
            return reply (closedAnswer ({}));
        answer = fail ("tool audition_presets threw an unknown exception");
    }
    stampHandEdits();
    // Cleared before delivery, because deliverFromCompletion runs the queue, and runCaptures
    // returns at once while this is set.
    renderBusy = false;
    deliverFromCompletion (reply, answered (answer));
}
}
