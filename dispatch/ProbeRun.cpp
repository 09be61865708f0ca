// Parameter probe runs: which parameters of a plug-in are measured and in which
// order, each step of a run, the inline run and the run on the renderer.

#include "dispatch/ProbeRun.h"

#include "analysis/AnalysisEngine.h"
#include "analysis/Rounding.h"
#include "analysis/ShadowRender.h"
#include "dispatch/ParamRoles.h"
#include "rack/Clock.h"
#include "rack/JsonWriter.h"
#include "rack/ParamAccess.h"
#include "rack/PluginCall.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace dorvel
{
namespace
{
    constexpr ComponentLog probeLog { "ToolDispatcher" };
    constexpr float passesDb = -60.0f; // a reading below this lets next to nothing through
    constexpr int probeBlockSize = 512;
    constexpr double probeTailSeconds = 4.0;

    juce::String digitsOf (const juce::String& name)
    {
        // Digits are joined in order and all else is dropped, so "Band 3 Freq" and "Band 3 Gain"
        // both give "3". bandSwitchOf and bandGainOf pair the parameters of one band by this
        // string; a name without digits gives an empty one, which they treat as no band.
        return name.retainCharacters ("0123456789");
    }

    void releaseQuietly (juce::AudioPluginInstance& instance)
    {
        // Also reached from ~Probe, where an exception that got out would end the process, so what
        // a plug-in throws here goes to the log instead.
        pluginCall::logged (probeLog, "a plugin threw while it was released", [&] { instance.releaseResources(); });
    }

    juce::String threwText (const juce::String& detail)
    {
        return detail.isEmpty() ? juce::String ("tool describe_plugin threw an unknown exception")
                                : "tool describe_plugin threw: " + detail;
    }

    bool showsSomething (const juce::var& effect)
    {
        auto* object = effect.getDynamicObject();
        // One property alone does not count as an effect: finishCandidate strips "at", which says
        // nothing about the sound, before it reports the rest. A var that holds no object counts
        // as no effect too.
        return object != nullptr && object->getProperties().size() > 1;
    }

    // A position fell silent and sounded again when it was read once more: the
    // plug-in drops out by itself (a demo does). Silence that stays at a setting is
    // what that setting does (a gate shut by its threshold), a reading like any other.
    bool droppedOut (const std::vector<ParamProbe::Reading>& readings)
    {
        return std::any_of (readings.begin(), readings.end(), [] (const ParamProbe::Reading& r) { return r.droppedOut; });
    }

    // Whether a reading lets the pink noise through: not far below the loudest of
    // its pass, and not lost below the measuring floor.
    bool letsThrough (const ParamProbe::Reading& r, float loudest)
    {
        // The bar follows the pass but never sinks under the floor: with a loudest reading of -20
        // dB it is -30 dB, with one of -55 dB it stays at -60 dB instead of -65 dB.
        return r.level >= std::max (passesDb, loudest - 10.0f);
    }

    // The reading of the threshold parameter to measure the others at, or -1 to
    // measure them as loaded. Never one that passes nothing: measured there, every
    // parameter would read silence.
    // - A compressor (as loaded it leaves the contrast alone): the reading whose
    //   dynamics figure is at most -2 dB and closest to -4 dB, however much it
    //   turns the level down.
    // - A gate or expander (a reading raises the contrast, or some position or the
    //   plug-in as loaded passes nothing): of the readings that let the signal
    //   through, the one that raises the contrast most; when none does, the loudest.
    int thresholdReadingOf (const std::vector<ParamProbe::Reading>& readings, const ParamProbe::Reading& baseline)
    {
        float loudest = -1000.0f;
        for (const auto& r : readings)
            loudest = std::max (loudest, r.level);
        // Also taken for an empty list, since loudest then keeps its start value of -1000.
        if (loudest < passesDb)
            return -1;

        int best = -1;
        // Only a plug-in that hardly reduces the contrast as loaded is tried as a compressor here.
        // If no reading qualifies, best is still -1 and the gate rules below get their turn.
        if (baseline.dynamics > -1.0f)
        {
            for (int i = 0; i < (int) readings.size(); ++i)
            {
                const auto dynamics = readings[(size_t) i].dynamics;
                // Distance to -4 dB decides: of readings at -2.5, -3.5 and -9 dB the distances are
                // 1.5, 0.5 and 5, so the second wins. One at -1.5 dB is not considered at all. On
                // a tie the earlier reading stays.
                if (readings[(size_t) i].level >= passesDb && dynamics <= -2.0f
                    && (best < 0 || std::abs (dynamics + 4.0f) < std::abs (readings[(size_t) best].dynamics + 4.0f)))
                    best = i;
            }
            if (best >= 0)
                return best;
        }

        const bool shutSomewhere = ! letsThrough (baseline, loudest)
                                   || std::any_of (readings.begin(), readings.end(),
                                                   [loudest] (const ParamProbe::Reading& r) { return ! letsThrough (r, loudest); });
        const bool expands = std::any_of (readings.begin(), readings.end(), [loudest] (const ParamProbe::Reading& r) {
            return letsThrough (r, loudest) && r.dynamics >= 2.0f;
        });
        // Neither a shut position nor a raised contrast means that no setting of this threshold
        // makes the plug-in work harder, so the others are measured as loaded.
        if (! shutSomewhere && ! expands)
            return -1;
        for (int i = 0; i < (int) readings.size(); ++i)
        {
            const auto& r = readings[(size_t) i];
            if (! letsThrough (r, loudest))
                continue;
            // The same figure has to be compared on both sides: dynamics when some reading
            // expands, level otherwise. The strict comparison keeps the earlier reading on a tie.
            const auto key = expands ? r.dynamics : r.level;
            if (best < 0 || key > (expands ? readings[(size_t) best].dynamics : readings[(size_t) best].level))
                best = i;
        }
        return best;
    }
}

//==============================================================================
const juce::StringArray& probeRun::excludedWords()
{
    // Matched as substrings of the lower-cased name, so entries must be lower case. Stems cover
    // several forms: "oversampl" hits both "Oversample" and "Oversampling". The space that ends
    // "ui " keeps it from matching inside words such as "build".
    static const juce::StringArray words { "bypass",    "delta",      "audition", "solo",     "listen",    "quality",
                                           "oversampl", "sidechain",  "side chain", "reserved", "midi",    "lookahead",
                                           "latency",   "meter",      "display",  "zoom",     "ui " };
    return words;
}

// Folds each run of digits into one '#', so the parameters of repeated bands share a shape: "Band
// 1 Gain" and "Band 12 Gain" both become "band # gain". startProbe measures just the first
// parameter of each shape.
juce::String probeRun::shapeOf (const juce::String& name)
{
    juce::String shape;
    bool inDigits = false;
    for (auto c : name.toLowerCase())
    {
        const bool digit = juce::CharacterFunctions::isDigit (c);
        if (digit && ! inDigits)
            shape << '#';
        else if (! digit)
            shape << juce::String::charToString (c);
        inDigits = digit;
    }
    return shape;
}

//==============================================================================
ToolDispatcher::Probe::~Probe()
{
    // The instance is already gone when answer() ran; this covers a probe that is dropped earlier,
    // for example after a plug-in threw.
    if (instance != nullptr)
        releaseQuietly (*instance);
}

juce::AudioProcessorParameter* ToolDispatcher::Probe::parameter (int index) const
{
    // getParameters()[index] gives nullptr for an index out of range, so callers test the one
    // pointer for both a bad index and a released instance.
    return instance != nullptr ? instance->getParameters()[index] : nullptr;
}

juce::String ToolDispatcher::Probe::textOf (int index, float position) const
{
    auto* p = parameter (index);
    return p != nullptr ? ParamAccess::textAt (*p, position, AuValueStrings::namesFor (&valueStrings, index)) : juce::String();
}

juce::String ToolDispatcher::Probe::describe (const Settings& list) const
{
    juce::StringArray parts;
    for (const auto& [index, value] : list)
        if (auto* p = parameter (index))
            parts.add (p->getName (64) + " at " + textOf (index, value).trim());
    return parts.joinIntoString (", ");
}

// One step of a run. The first call reads only the baseline, with no candidate chosen yet; each
// later call measures the candidate that next() prepared. It leaves the plug-in changed, so next()
// has to follow before another call: it restores the values and picks what comes next.
void ToolDispatcher::Probe::work (const std::atomic<bool>& cancel)
{
    if (! haveBaseline)
    {
        baseline = ParamProbe::read (*instance, options);
        haveBaseline = true;
        return;
    }
    if (currentParameter < 0)
        return;
    if (checkBaseline)
    {
        // Read before the settings go in, because the baseline was taken without them. A
        // difference means the plug-in did not come back to how it was loaded, and a measurement
        // now would be compared with the wrong baseline; next() replaces the instance and repeats
        // this candidate.
        if (ParamProbe::differs (ParamProbe::read (*instance, options), baseline))
        {
            drift = true;
            return;
        }
    }
    // The settings go in before the positions are read, so that every position of the candidate is
    // measured under the same conditions.
    for (const auto& [index, value] : settings)
        if (auto* p = parameter (index))
            p->setValueNotifyingHost (value);
    readings = ParamProbe::readAt (*instance, currentParameter, positions, options, &cancel);
}

// Takes in what work() left and prepares the following step; false means the run is over and
// answer() is due. A candidate may take several steps: a repeat on a fresh instance after drift,
// then up to two variants when the first pass showed nothing, and finally finishCandidate.
bool ToolDispatcher::Probe::next (ToolDispatcher& dispatcher)
{
    if (currentParameter < 0)
        return nextCandidate();

    if (drift)
    {
        drift = false;
        // The repeat skips the check; otherwise a plug-in whose baseline never reads the same
        // twice would keep the run on this candidate.
        checkBaseline = false;
        juce::String error;
        if (auto fresh = dispatcher.temporaryInstance (description, error))
        {
            releaseQuietly (*instance);
            // The value strings belong to an instance, so they are fetched and synced again after
            // the move. The old instance was released first, while it could still be reached.
            instance = std::move (fresh);
            valueStrings = AuValueStrings::forInstance (*instance);
            AuValueStrings::syncValues (*instance, valueStrings);
            ++recreations;
        }
        else
        {
            // The run goes on with the old instance, but answer() then leaves the cache unwritten
            // so that these figures are not kept.
            recreationFailed = true;
        }
        // Saved values and state came from the replaced instance, so the same candidate is
        // prepared anew with the same settings.
        prepare (currentParameter, settings);
        return true;
    }

    // Comes before the variants are chosen: bandSwitchOf looks at current values, and these must
    // be the plug-in's own, not those of the measurement.
    restore();
    auto effect = ParamProbe::effectOf (readings);
    const bool shows = showsSomething (effect);
    if (! variantApplied)
    {
        // Kept even when nothing shows, so a candidate whose variants show nothing either is still
        // reported with the readings of its first pass.
        resultReadings = readings;
        resultEffect = effect;
        if (! shows)
        {
            const auto s = bandSwitchOf (currentParameter);
            const auto g = bandGainOf (currentParameter);
            if (s >= 0)
                variants.push_back ({ { s, 1.0f } });
            // For "Band 2 Freq" with "Band 2 Active" off and a "Band 2 Gain", the variants are the
            // switch at 1, then the switch at 1 with the gain at 0.75. Each list replaces the
            // earlier settings, the threshold's included.
            if (g >= 0)
                variants.push_back (s >= 0 ? Settings { { s, 1.0f }, { g, 0.75f } } : Settings { { g, 0.75f } });
        }
    }
    else if (shows)
    {
        resultReadings = readings;
        resultEffect = effect;
        context = describe (settings);
        variants.clear();
        // Both are reset so that the test below fails: the first variant that shows something ends
        // the search.
        nextVariant = 0;
    }

    if (nextVariant < variants.size())
    {
        variantApplied = true;
        prepare (currentParameter, variants[nextVariant++]);
        return true;
    }
    finishCandidate();
    ++nextCandidateIndex;
    return nextCandidate();
}

// Fills positions and saves everything restore() needs. It must run while the plug-in still holds
// its own values, before work() applies the settings.
void ToolDispatcher::Probe::prepare (int index, Settings list)
{
    currentParameter = index;
    settings = std::move (list);
    positions.clear();
    auto* p = parameter (index);
    if (p == nullptr)
        return;

    const auto steps = p->getNumSteps();
    if (p->isDiscrete() && steps >= 2)
    {
        for (int i = 0; i < steps; ++i)
            positions.push_back ((float) i / (float) (steps - 1));
    }
    else
    {
        const auto numeric = [] (const juce::String& t) { return t.isNotEmpty() && t.containsOnly ("0123456789.-+ "); };
        // Five positions go to a parameter that shows bare numbers at both ends and has no label,
        // such as "0.0" to "10.0". Text with a unit in it, such as "-60 dB", fails the test and
        // gets three.
        if (p->getLabel().isEmpty() && numeric (textOf (index, 0.0f)) && numeric (textOf (index, 1.0f)))
            positions = { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f };
        else
            positions = { 0.0f, 0.5f, 1.0f };
    }

    settingsBefore.clear();
    for (const auto& setting : settings)
    {
        auto* s = parameter (setting.first);
        // One entry per setting, even for a missing parameter, so that restore() can match both
        // lists by index.
        settingsBefore.push_back (s != nullptr ? s->getValue() : 0.0f);
    }
    savedValue = p->getValue();
    savedState.reset();
    instance->getStateInformation (savedState);
    haveSavedState = savedState.getSize() > 0;
    readings.clear();
}

bool ToolDispatcher::Probe::nextCandidate()
{
    while (nextCandidateIndex < candidates.size())
    {
        const auto index = candidates[nextCandidateIndex];
        auto* p = parameter (index);
        // Once the budget is spent the loop runs through the remaining candidates without
        // preparing them. Time is checked only here, so a candidate already begun still gets its
        // variants.
        if (p == nullptr || clock::monotonicMs() - startMs > budgetMs)
        {
            // Every candidate left is named, so the answer says what was not measured.
            if (p != nullptr)
                outOfTime.add (p->getName (64));
            ++nextCandidateIndex;
            continue;
        }

        variants.clear();
        nextVariant = 0;
        variantApplied = false;
        resultReadings.clear();
        resultEffect = juce::var();
        context.clear();
        Settings list;
        // The threshold itself is measured as loaded. It leads the candidates, so its position is
        // known, or still negative when no reading suited, by the time the others get here.
        if (index != thresholdParameter && thresholdParameter >= 0 && thresholdPosition >= 0.0f)
        {
            list.push_back ({ thresholdParameter, thresholdPosition });
            if (auto* threshold = parameter (thresholdParameter))
                context = threshold->getName (64) + " at " + textOf (thresholdParameter, thresholdPosition).trim();
        }
        prepare (index, std::move (list));
        // Drift is looked for before every candidate but the first, while fewer
        // than the most replacements were made (so a run makes at most 4 instances).
        checkBaseline = recreations < maxRecreations && nextCandidateIndex > 0;
        return true;
    }
    return false;
}

void ToolDispatcher::Probe::restore()
{
    // The texts are asked for before the state goes back, while the plug-in is still set up as it
    // was measured; some displays depend on other parameters.
    for (auto& reading : readings)
        reading.text = textOf (currentParameter, reading.norm).substring (0, 64);
    if (haveSavedState)
        instance->setStateInformation (savedState.getData(), (int) savedState.getSize());
    // Follows the state so that the saved value has the last word, and is the only way back for a
    // plug-in that returned no state.
    if (auto* p = parameter (currentParameter))
        p->setValueNotifyingHost (savedValue);
    for (size_t i = settings.size(); i-- > 0;)
        if (auto* p = parameter (settings[i].first); p != nullptr && i < settingsBefore.size())
            p->setValueNotifyingHost (settingsBefore[i]);
}

// Finds a two-step parameter with the same digits and a switch word in its name that is off right
// now; one already on would change nothing. For "Band 3 Freq" that can be "Band 3 On" but not
// "Band 4 On". Returns -1 when there is none.
int ToolDispatcher::Probe::bandSwitchOf (int index) const
{
    auto* p = parameter (index);
    const auto digits = p != nullptr ? digitsOf (p->getName (128)) : juce::String();
    if (digits.isEmpty())
        return -1;
    const auto& parameters = instance->getParameters();
    for (int i = 0; i < parameters.size(); ++i)
    {
        auto* other = parameters[i];
        if (i == index || other == nullptr || other->getNumSteps() != 2)
            continue;
        const auto name = other->getName (128);
        const auto lower = name.toLowerCase();
        // The space in " on" keeps it from matching within words such as "tone".
        const bool switchWord = lower.contains ("active") || lower.contains ("used") || lower.contains ("enable")
                                || lower.contains (" on");
        if (digitsOf (name) == digits && switchWord && other->getValue() < 0.5f)
            return i;
    }
    return -1;
}

int ToolDispatcher::Probe::bandGainOf (int index) const
{
    auto* p = parameter (index);
    const auto name = p != nullptr ? p->getName (128) : juce::String();
    const auto digits = digitsOf (name);
    // A gain parameter gets no partner: raising another gain would measure that one instead.
    if (digits.isEmpty() || name.containsIgnoreCase ("gain"))
        return -1;
    const auto& parameters = instance->getParameters();
    for (int i = 0; i < parameters.size(); ++i)
    {
        auto* other = parameters[i];
        if (i == index || other == nullptr || other->isDiscrete())
            continue;
        const auto otherName = other->getName (128);
        if (digitsOf (otherName) == digits && otherName.containsIgnoreCase ("gain"))
            return i;
    }
    return -1;
}

void ToolDispatcher::Probe::finishCandidate()
{
    // Must happen before nextCandidate(), which applies thresholdPosition to the candidates that
    // follow. Readings and positions share their order, so the index of the best reading also
    // names its position.
    if (currentParameter == thresholdParameter)
        if (const auto best = thresholdReadingOf (resultReadings, baseline); best >= 0)
            thresholdPosition = best < (int) positions.size() ? positions[(size_t) best] : resultReadings[(size_t) best].norm;

    auto* p = parameter (currentParameter);
    juce::DynamicObject::Ptr result = new juce::DynamicObject();
    result->setProperty ("index", currentParameter);
    result->setProperty ("name", p != nullptr ? p->getName (128) : juce::String());
    juce::Array<juce::var> shows;
    for (const auto& reading : resultReadings)
        shows.add (reading.text);
    result->setProperty ("shows", shows);
    if (context.isNotEmpty())
        result->setProperty ("measured_with", context);
    if (droppedOut (readings))
    {
        result->setProperty ("unstable", "the plugin went silent at some positions on its own (a demo?)");
        unstableSeen = true;
    }
    if (showsSomething (resultEffect))
    {
        // A copy, so that removing "at" leaves resultEffect as it was.
        juce::DynamicObject::Ptr does = new juce::DynamicObject (*resultEffect.getDynamicObject());
        does->removeProperty ("at");
        result->setProperty ("does", does.get());
        effectSeen = true;
    }
    else
    {
        result->setProperty ("does", "nothing measurable on its own");
    }
    results.add (result.get());
}

// Ends the run. The plug-in is released first, and what follows works only from the collected
// figures, since parameter() gives nullptr from here on.
juce::var ToolDispatcher::Probe::answer()
{
    if (instance != nullptr)
        releaseQuietly (*instance);
    instance.reset();

    juce::DynamicObject::Ptr measured = new juce::DynamicObject();
    measured->setProperty ("as_loaded", ParamProbe::toVar (baseline));
    measured->setProperty ("params", results);
    if (! outOfTime.isEmpty())
        measured->setProperty ("not_measured", "out of time: " + outOfTime.joinIntoString (", "));
    if (unstableSeen)
        measured->setProperty ("unstable_output", "the plugin went silent now and then by itself while it was measured "
                                                  "(a demo does this): its figures are rough");

    const auto near0 = [] (float db) { return std::abs (db) <= 0.05f; };
    const bool flat = std::all_of (baseline.tone.begin(), baseline.tone.end(), near0);
    // Every condition must hold: level and tone within 0.05 dB of zero, no tail, next to no width,
    // and no candidate with an effect. Without any results nothing was tried, so the claim would
    // have no ground.
    if (near0 (baseline.level) && flat && baseline.tail == 0.0f && baseline.width < -90.0f && ! effectSeen
        && ! results.isEmpty())
        measured->setProperty ("passes_audio_unchanged",
                               "no setting changed the sound: the plugin does not process audio in this host");
    measured->setProperty ("seconds", analysis::roundToDecimals ((double) (clock::monotonicMs() - startMs) / 1000.0, 1));

    const juce::var result (measured.get());
    // Only a complete and steady run is cached, because probeOf returns a cached answer without
    // measuring again. A failed write is logged and the caller still gets the result, unrounded.
    if (outOfTime.isEmpty() && ! unstableSeen && ! recreationFailed)
        if (! probeRun::writeWhole (cacheFile, JsonWriter::toLines (probeRun::roundedForCache (result))))
            probeLog ("could not write the probe cache " + cacheFile.getFullPathName());
    return result;
}

//==============================================================================
std::shared_ptr<ToolDispatcher::Probe> ToolDispatcher::startProbe (const juce::PluginDescription& d, juce::String& error)
{
    error.clear();
    auto instance = temporaryInstance (d, error);
    if (instance == nullptr)
    {
        if (error.isEmpty())
            error = "the plugin could not be created";
        return nullptr;
    }

    auto probe = std::make_shared<Probe>();
    probe->description = d;
    probe->cacheFile = probeCacheFile (d);
    probe->instance = std::move (instance);
    probe->valueStrings = AuValueStrings::forInstance (*probe->instance);
    AuValueStrings::syncValues (*probe->instance, probe->valueStrings);
    const auto rate = rack.analysis.sampleRate();
    probe->options = { rate > 0.0 ? rate : AnalysisEngine::defaultSampleRate, probeBlockSize, probeTailSeconds };
    probe->startMs = clock::monotonicMs();

    // The candidates, in index order: one per shape, none that only steers the
    // plug-in's view, monitoring or routing.
    std::set<juce::String> shapes;
    std::vector<int> chosen;
    const auto& parameters = probe->instance->getParameters();
    for (int i = 0; i < parameters.size() && (int) chosen.size() < Probe::maxCandidates; ++i)
    {
        auto* p = parameters[i];
        const auto name = p != nullptr ? p->getName (128) : juce::String();
        if (name.isEmpty() || ParamAccess::isMidiCcMapping (name) || ! ParamAccess::isUserSetting (*p, &probe->valueStrings, i))
            continue;
        if (p->isDiscrete() && (p->getNumSteps() < 2 || p->getNumSteps() > 8))
            continue;
        const auto lower = name.toLowerCase();
        if (std::any_of (probeRun::excludedWords().begin(), probeRun::excludedWords().end(),
                         [&lower] (const juce::String& word) { return lower.contains (word); }))
            continue;
        // Last of the filters, so a parameter that was rejected above does not use up its shape
        // for a later one that passes.
        if (! shapes.insert (probeRun::shapeOf (name)).second)
            continue;
        chosen.push_back (i);
    }

    for (auto index : chosen)
    {
        auto* p = parameters[index];
        const auto unit = p->getLabel() + " " + probe->textOf (index, 0.0f) + " " + probe->textOf (index, 1.0f);
        if (! p->isDiscrete() && ParamRoles::roleOf (p->getName (128), unit).contains ("threshold"))
        {
            // chosen is still in index order here, so the continuous threshold with the lowest
            // index wins.
            probe->thresholdParameter = index;
            break;
        }
    }

    // Continuous ones first, then the switches; the threshold leads, so that the
    // others can be measured where it makes the plug-in work.
    std::stable_partition (chosen.begin(), chosen.end(), [&parameters] (int i) { return ! parameters[i]->isDiscrete(); });
    if (probe->thresholdParameter >= 0)
    {
        const auto at = std::find (chosen.begin(), chosen.end(), probe->thresholdParameter);
        // Moves the threshold to the front and shifts those before it by one, keeping their order:
        // { 3, 5, 9 } with threshold 9 becomes { 9, 3, 5 }.
        std::rotate (chosen.begin(), at, at + 1);
    }
    probe->candidates = std::move (chosen);
    return probe;
}

// Runs the whole probe inline and returns when it is done. A void result means failure, with the
// reason in error; a cached answer returns before any plug-in is created.
juce::var ToolDispatcher::probeOf (const juce::PluginDescription& d, juce::String& error)
{
    if (auto cached = cachedProbe (d); ! cached.isVoid())
        return cached;
    auto probe = startProbe (d, error);
    if (probe == nullptr)
        return {};
    const std::atomic<bool> never { false };
    const auto thrown = pluginCall::thrownBy ([&] {
        // The first pass reads the baseline, and next() then picks the first candidate. With no
        // candidates the loop ends there and the answer holds the baseline alone.
        do
            probe->work (never);
        while (probe->next (*this));
    });
    if (thrown)
    {
        error = pluginCall::withDetail ("a plugin threw while it was measured", *thrown);
        return {};
    }
    return probe->answer();
}

// Queues one work() step on the renderer; its completion calls next() and then this method again
// until the run ends. On true the reply comes later, from the completion. On false nothing was
// queued, reply was not called and the caller must handle error.
bool ToolDispatcher::continueProbe (std::shared_ptr<Probe> probe, const juce::var& answerSoFar, ToolReply reply,
                                    StillWanted stillWanted, juce::String& error)
{
    if (rack.shadow == nullptr)
    {
        error = closingText;
        return false;
    }
    // A shared flag copied into the completion, which may run after the dispatcher is gone; it is
    // tested before any member is used.
    const auto token = alive;
    auto work = [probe] (const std::atomic<bool>& cancel) {
        // The worker ends with this step: its transforms go while it is still known to run.
        struct Release
        {
            ~Release() { ParamProbe::releaseThreadTransforms(); }
        } release;
        probe->work (cancel);
    };
    auto done = [this, token, probe, answerSoFar, reply, stillWanted] (const juce::var&, const juce::String& jobError) {
        if (! *token)
        {
            reply (closedAnswer (jobError));
            return;
        }
        auto failure = jobError;
        juce::var answer;
        if (failure.isEmpty())
        {
            bool more = false;
            if (auto thrown = pluginCall::thrownBy ([&] { more = probe->next (*this); }))
                failure = threwText (*thrown);
            else if (! *token)
            {
                reply (closedAnswer ({}));
                return;
            }
            else if (more)
            {
                juce::String startError;
                // On success the newly queued step owes the reply, so this one returns without
                // sending it and leaves renderBusy set between steps.
                if (continueProbe (probe, answerSoFar, reply, stillWanted, startError))
                    return;
                failure = startError;
            }
            else
            {
                juce::var measured;
                if (auto thrownAtEnd = pluginCall::thrownBy ([&] { measured = probe->answer(); }))
                    failure = threwText (*thrownAtEnd);
                else
                    answer = probeRun::withMeasured (answerSoFar, measured);
            }
        }
        // A failure at any step keeps answerSoFar and adds the reason to it, so the caller still
        // gets the part that needed no measuring.
        if (failure.isNotEmpty())
            answer = unmeasured (answerSoFar, failure);
        // Cleared before the reply, so that a request made from within it does not find the
        // renderer busy. The reply may also close the dispatcher, hence the test before
        // runCaptures().
        renderBusy = false;
        reply (answered (answer));
        if (*token)
            runCaptures();
    };
    return rack.shadow->startWork (std::move (work), std::move (done), error, std::move (stillWanted));
}
}
