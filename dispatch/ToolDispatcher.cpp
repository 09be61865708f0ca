/*
 * Carries a tool call from its name and JSON arguments to one answer, and keeps the bookkeeping
 * around each write. `callAsync` either queues a call for the renderer or runs it at once through
 * `call`, which checks the expected revision, runs the handler through `dispatch`, refreshes the
 * project state, logs the change, raises the revision and stamps the answer. Handlers open their
 * undo step with `beginStep`, which reuses the chain remembered after the last change as the
 * "before". Changes made outside the tools enter through the `note...` methods and end in the same
 * state: a higher revision and a freshly remembered chain. The remembered chain counts only
 * together with the undo generation it was taken at.
 */
#include "dispatch/ToolDispatcher.h"

#include "analysis/ShadowRender.h"
#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/ScanJob.h"
#include "rack/Clock.h"
#include "rack/OnMessageThread.h"
#include "rack/RackChain.h"
#include "rack/SafeJson.h"
#include "rack/SessionState.h"
#include "rack/UndoStack.h"
#include "rack/UntrustedText.h"

#include <ToolSchemaData.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace dorvel
{
juce::var toolError (const juce::String& text)
{
    // The var takes a counted reference to the raw object, so the object is freed with the last
    // var that holds it.
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("ok", false);
    answer->setProperty ("error", text);
    return juce::var (answer);
}

namespace
{
    bool isObject (const juce::var& v) noexcept { return SafeJson::isObject (v); }

    // A new top-level object with the same members, so that a value already
    // handed out (a cached answer) never changes under its holder.
    juce::var shallowCopy (const juce::var& object)
    {
        // Callers check `isObject` first, since the pointer is dereferenced as it is. Nested
        // objects stay shared with the source: changing one of them needs a copy of its own.
        return juce::var (new juce::DynamicObject (*object.getDynamicObject()));
    }

    bool isNumber (const juce::var& v) noexcept { return v.isInt() || v.isInt64() || v.isDouble(); }

    // One finite decimal number, all of the text: sign, digits with at most one
    // point and at least one digit, then an optional exponent with digits.
    enum class Whole
    {
        invalid,
        exact,
        tooLarge // 2^64 or more: never cast, it can match no counter
    };

    // A whole number of at least 0 under `key`, as "expect_revision" and
    // "expect_step" take it. `shown` is the value as a whole number for messages.
    Whole readWhole (const juce::var& arguments, const juce::Identifier& key, juce::uint64& out, juce::String& shown)
    {
        const auto& v = arguments[key];
        if (v.isInt() || v.isInt64())
        {
            // Negative values are refused before the cast, which would otherwise turn -1 into
            // 18446744073709551615.
            const auto n = (juce::int64) v;
            if (n < 0)
                return Whole::invalid;
            out = (juce::uint64) n;
            shown = juce::String (out);
            return Whole::exact;
        }
        if (v.isString())
        {
            // Digits alone are read exactly, past the 53 bits a double keeps.
            auto text = v.toString().trim();
            // Only a plus sign is taken off. A text such as "-5" fails the digits test below, goes
            // on to `doubleArg` and is refused there as negative.
            if (text.startsWithChar ('+'))
                text = text.substring (1);
            if (text.isNotEmpty() && text.containsOnly ("0123456789"))
            {
                juce::uint64 n = 0;
                for (auto c : text)
                {
                    const auto digit = (juce::uint64) (c - '0');
                    // True exactly when n * 10 + digit would pass 18446744073709551615. With n =
                    // 1844674407370955161, a 5 gives the limit 1844674407370955161 and fits; a 6
                    // gives 1844674407370955160, so n is above it and the number is too large.
                    if (n > (std::numeric_limits<juce::uint64>::max() - digit) / 10)
                    {
                        // The message shows the whole number the caller sent, not the digits read
                        // so far. `out` stays unset on this path.
                        shown = text.trimCharactersAtStart ("0");
                        return Whole::tooLarge;
                    }
                    n = n * 10 + digit;
                }
                out = n;
                shown = juce::String (out);
                return Whole::exact;
            }
        }
        double d = 0.0;
        // Doubles and texts with a point or an exponent end up here: "1e3" reads as 1000, while
        // 2.5 differs from its floor and is refused. A missing key is refused too.
        if (! ToolDispatcher::doubleArg (arguments, key, d) || d < 0.0 || d != std::floor (d))
            return Whole::invalid;
        // The largest double has 309 digits before the point, so the text fits with its end mark.
        char buffer[400];
        std::snprintf (buffer, sizeof (buffer), "%.0f", d);
        shown = buffer;
        // The constant is 2^64, which a double holds exactly. The largest 64-bit integer is not a
        // double value and would round up to this one, so the test has to be "at or above".
        if (d >= 18446744073709551616.0)
            return Whole::tooLarge;
        out = (juce::uint64) d;
        return Whole::exact;
    }

    juce::String nameAt (const std::vector<SlotInfo>& slots, int index)
    {
        // An index outside the list, such as the -1 that `intOr` gives for a missing slot, yields
        // an empty name; callers then use a general word instead.
        return index >= 0 && index < (int) slots.size() ? slots[(size_t) index].description.name : juce::String();
    }

    juce::uint64 uidAt (const std::vector<SlotInfo>& slots, int index)
    {
        // 0 stands for "no slot", and callers test for it before they look the uid up in the
        // chain.
        return index >= 0 && index < (int) slots.size() ? slots[(size_t) index].uid : 0;
    }

    int intOr (const juce::var& object, const char* key, int fallback)
    {
        // An `object` that is no JSON object also gives the fallback, so a malformed nested
        // argument needs no check at the caller.
        int value = fallback;
        return ToolDispatcher::intArg (object, key, value) ? value : fallback;
    }

    juce::String textOf (const juce::var& object, const char* key)
    {
        // The return value can be ignored: when the reader fails, the text is still empty.
        juce::String text;
        ToolDispatcher::stringArg (object, key, text);
        return text;
    }

    // The constructor gives each name here a placeholder handler. A tool left out of this list is
    // unknown to `dispatch` until something else adds it to the handler table.
    const char* const tableNames[] {
        "scan_plugins", "list_presets", "describe_plugin",  "load_plugin",     "load_held_slot",
        "load_preset",  "audition_presets", "get_params",   "set_params",      "chain_state",
        "chain_edit",   "measure",      "save_rack_preset", "undo",            "redo",
        "list_rack_presets", "load_rack_preset",
    };
}

//==============================================================================
ToolDispatcher::ToolDispatcher (RackContext context) : rack (std::move (context))
{
    // The handlers of the tools join this table as they are built; until then a
    // name of the table answers that its tool is missing from this build.
    for (const auto& name : toolNames())
        handlers[name] = [name] (ToolDispatcher&, const juce::var&) {
            return fail ("tool " + name + " is not available in this build");
        };
    // The installers run after the loop, because the loop assigns to every name of the table and
    // would overwrite a handler that was already there.
    installChainTools();
    installMeasureTools();
    installDescribeTool();
    // The hook holds its own reference to the `alive` flag, so it can test the flag even after the
    // dispatcher is gone and touches `this` only while the flag is still true.
    if (rack.shadow != nullptr)
        rack.shadow->setIdleHook ([this, token = alive] {
            if (*token)
                runCaptures();
        });
}

// Shuts down in a fixed order: flags first, then the renderer, then the scan, and last the calls
// still queued, each of which gets the closing text.
ToolDispatcher::~ToolDispatcher()
{
    closing = true;
    *alive = false;
    if (rack.shadow != nullptr)
    {
        // An empty function replaces the hook, so the renderer, which can outlive this object, no
        // longer keeps a callback that points here.
        rack.shadow->setIdleHook ({});
        // The running render's completion finds the dispatcher gone and answers its
        // caller with the closing text.
        if (renderBusy)
            rack.shadow->cancel (closingText);
    }
    stopScan();

    // The queue is moved out before the loop, so that a reply which touches `pending` cannot
    // invalidate the iteration. A moved-from deque has unspecified content, hence the `clear`.
    auto queued = std::move (pending);
    pending.clear();
    for (auto& call : queued)
    {
        // An exception that left a destructor would end the process. Catching inside the loop also
        // lets the remaining callers get their answers when one reply throws.
        try
        {
            call.reply (closedAnswer (closingText));
        }
        catch (...)
        {
        }
    }
}

const juce::StringArray& ToolDispatcher::toolNames()
{
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const juce::StringArray names (tableNames, (int) std::size (tableNames));
    return names;
}

bool ToolDispatcher::setHandlerForTesting (const juce::String& tool, Handler handler)
{
    const auto it = handlers.find (tool);
    // Replaces but never adds, so the set of known names stays as it was. An empty handler is
    // refused because calling it would throw.
    if (it == handlers.end() || ! handler)
        return false;
    it->second = std::move (handler);
    return true;
}

//==============================================================================
juce::var ToolDispatcher::ok (const juce::var& result)
{
    return toolResult (result);
}

juce::var ToolDispatcher::fail (const juce::String& text)
{
    return toolError (text);
}

juce::var ToolDispatcher::answered (const juce::var& answer) const
{
    const auto& result = answer["result"];
    // `ok` has to be a real boolean, as other var types also convert to bool. Failures, results
    // that are no object and results that already carry a revision pass through unchanged.
    if (! answer["ok"].isBool() || ! (bool) answer["ok"] || ! isObject (result) || result.hasProperty ("revision"))
        return answer;
    auto copy = shallowCopy (result);
    copy.getDynamicObject()->setProperty ("revision", (juce::int64) rackRevision);
    return ok (copy);
}

juce::var ToolDispatcher::closedAnswer (const juce::String& text)
{
    return fail (text.isEmpty() ? juce::String (closingText) : text);
}

// Raises the revision without a rebuild of the cached chain_state answer. The cache gets a copy
// with the new number, so an answer handed out at revision 7 still says 7 after the rise to 8, and
// its key moves along so that the rise alone does not make the two differ.
void ToolDispatcher::bumpRevision()
{
    ++rackRevision;
    if (isObject (chainStateCache))
    {
        chainStateCache = shallowCopy (chainStateCache);
        chainStateCache.getDynamicObject()->setProperty ("revision", (juce::int64) rackRevision);
        chainStateCacheKey.revision = rackRevision;
    }
}

void ToolDispatcher::cacheChainState (const juce::var& answer)
{
    // The cache and the caller now share one object, which is why `bumpRevision` copies it before
    // it writes to it.
    chainStateCache = answer;
}

//==============================================================================
bool ToolDispatcher::changesChain (const juce::String& tool, const juce::var& arguments)
{
    // These tools count as writes whatever their arguments say, and even if the call later turns
    // out to change nothing.
    static const juce::StringArray always { "load_plugin", "load_held_slot", "load_preset", "set_params",
                                            "undo",        "redo",           "load_rack_preset" };
    if (always.contains (tool))
        return true;
    if (tool != "chain_edit" || ! isObject (arguments))
        return false;
    // The presence of a key decides, not its value: "pan": null makes the call a write, while a
    // chain_edit with none of these keys skips the revision check and the bookkeeping of a write.
    for (auto* key : { "output_gain_db", "pan", "bypass", "unload_slot", "move" })
        if (arguments.hasProperty (key))
            return true;
    return false;
}

bool ToolDispatcher::isCaptureMeasure (const juce::String& tool, const juce::var& arguments)
{
    if (tool != "measure" || ! isObject (arguments))
        return false;
    const auto& of = arguments["of"];
    // Compared trimmed and in lower case, so " Capture " counts. A missing "of" is no string and
    // gives false.
    return of.isString() && of.toString().trim().toLowerCase() == "capture";
}

bool ToolDispatcher::answersLater (const juce::String& tool, const juce::var& arguments) const
{
    if (isCaptureMeasure (tool, arguments) || tool == "audition_presets")
        return true;
    // The cheap tests on name and flag come first; only a call that asks for a probe pays for the
    // plug-in lookup and the read of the cached result.
    if (tool != "describe_plugin" || ! isObject (arguments) || ! ToolDispatcher::flagArg (arguments, "probe"))
        return false;
    return probeNeedsRender (arguments);
}

bool ToolDispatcher::probeNeedsRender (const juce::var& arguments) const
{
    // A plug-in nobody knows is answered at once (with its error), and so is one
    // whose probe result is cached.
    const auto found = findDescription (textOf (arguments, "plugin_id"));
    // `found` is tested first because the second part dereferences it.
    return found && cachedProbe (*found).isVoid();
}

juce::String ToolDispatcher::schemaJson()
{
    return juce::String::fromUTF8 (BinaryData::ToolSchema_json, BinaryData::ToolSchema_jsonSize);
}

//==============================================================================
void ToolDispatcher::stampHandEdits()
{
    rack.chain.manualEdits().suppress();
}

// A refusal returns before any state is touched. `dispatch` turns a handler's exception into a
// failure answer, so the steps after it also run for a handler that threw; an exception from those
// later steps leaves through `CallScope`, which still restores the outer step.
juce::var ToolDispatcher::call (const juce::String& tool, const juce::var& given)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ToolDispatcher::call");
    // Anything that is no object becomes an empty one, so the handlers can look up keys without a
    // check of their own.
    const auto arguments = isObject (given) ? given : juce::var (new juce::DynamicObject());
    const bool write = changesChain (tool, arguments);

    if (auto refusal = revisionRefusal (tool, arguments, write); ! refusal.isVoid())
        return refusal;

    // The step of an outer call comes back, and a write's hand-edit stamp is
    // renewed, on every way out.
    struct CallScope
    {
        ToolDispatcher& d;
        bool write;
        juce::uint64 outerStep;
        ~CallScope()
        {
            if (write)
                d.stampHandEdits();
            d.currentStep = outerStep;
        }
    } scope { *this, write, currentStep };
    // The call starts without an undo step. A handler sets one through `beginStep` or
    // `setCallStep`, and `recordWrite` links the activity entries to it.
    currentStep = 0;

    std::vector<SlotInfo> before;
    if (write)
    {
        // Taken before the handler runs, because a removed plug-in's name can be found only in
        // this list afterwards. Without an activity log nobody reads it, so the copy is skipped.
        if (rack.activity != nullptr)
            before = rack.chain.slots();
        stampHandEdits();
    }

    auto answer = dispatch (tool, arguments);

    const bool succeeded = answer["ok"].isBool() && (bool) answer["ok"];
    // A set_params that matched no parameter succeeds but raises no revision and logs nothing. The
    // size of a missing "applied" is 0 as well, so a failed set_params also sets this flag.
    const bool nothingApplied = tool == "set_params" && answer["result"]["applied"].size() == 0;

    // Runs for failed writes too, so it does not depend on `succeeded` here; `refreshProject`
    // decides itself what a failure may refresh.
    const bool rememberedNow = write && refreshProject (tool, succeeded, nothingApplied);
    // Has to come before `stampedAnswer`, which puts the revision raised here into the answer.
    const bool raised = succeeded && write && recordWrite (tool, arguments, answer, before, nothingApplied);

    if (succeeded && isObject (answer["result"]))
        answer = stampedAnswer (tool, arguments, answer["result"], raised);

    // Depends on success alone, so the host is also told after a set_params that applied nothing.
    if (succeeded && write && rack.onProjectChanged)
        rack.onProjectChanged();

    // The chain is captured here only if the refresh above did not already leave a matching
    // snapshot.
    if (raised && ! rememberedNow)
        rememberAfterWrite (tool);
    return answer;
}

juce::var ToolDispatcher::revisionRefusal (const juce::String& tool, const juce::var& arguments, bool write) const
{
    // A void answer means "go on". load_rack_preset is exempt: an "expect_revision" sent with it
    // is not looked at here.
    if (! write || tool == "load_rack_preset" || ! arguments.hasProperty ("expect_revision"))
        return {};

    juce::uint64 expected = 0;
    juce::String shown;
    const auto read = readWhole (arguments, "expect_revision", expected, shown);
    if (read == Whole::invalid)
        return fail ("expect_revision must be an integer");
    // A number that is too large leaves `expected` at 0, so it is tested by itself. With the rack
    // at 12, a call that expects 11 is refused and told both numbers, while 12, "12" and 12.0
    // pass.
    if (read == Whole::tooLarge || expected != rackRevision)
        return fail ("stale_revision: the rack changed since you last looked (now revision " + juce::String (rackRevision)
                     + ", you expected " + shown + "); call chain_state and take slot numbers from it");
    return {};
}

std::optional<ChainSnapshot> ToolDispatcher::restoredBy (const juce::String& tool) const
{
    // After a restore with warnings the chain may differ from the snapshot, so none is given and
    // the callers read the real chain instead.
    if ((tool == "undo" || tool == "redo") && rack.undo.restoreWarnings().isEmpty())
        return rack.undo.restoredSnapshot();
    return std::nullopt;
}

bool ToolDispatcher::refreshProject (const juce::String& tool, bool succeeded, bool nothingApplied)
{
    // A failed call leaves alone the host's block that a failed restore keeps.
    if (rack.session == nullptr || ! (succeeded || ! rack.session->keepsHostState()))
        return false;

    // Read before the refresh. If the undo stack moves during it, the remembered chain carries the
    // older generation and `pushStep` will not reuse it.
    const auto generation = rack.undo.generation();
    const auto snapshot = restoredBy (tool);
    const auto* published = rack.session->refresh (snapshot ? &*snapshot : nullptr);
    // The session has been refreshed at this point; false only tells `call` that the remembered
    // chain was not replaced.
    if (! succeeded || nothingApplied || published == nullptr)
        return false;

    remembered = *published;
    rememberedGeneration = generation;
    rememberedIsValid = true;
    return true;
}

bool ToolDispatcher::recordWrite (const juce::String& tool, const juce::var& arguments, const juce::var& answer,
                                  const std::vector<SlotInfo>& before, bool nothingApplied)
{
    if (rack.activity != nullptr)
    {
        // The handler may have taken its step back, or the step may have left the list. The entry
        // then carries 0 rather than the id of a step that cannot be undone.
        const auto step = rack.undo.contains (currentStep) ? currentStep : 0;
        const auto source = ActivitySource::current();
        for (const auto& change : activityChanges (tool, arguments, answer, before))
            rack.activity->add (tool, change.label, change.slot, change.uid, source, step);
    }
    if (nothingApplied)
        return false;

    // The meter readings up to here were taken on the chain before the change, so they start again
    // with the new one.
    rack.chain.levelGuard().requestRelease (false, clock::epochMs());
    rack.chain.slotMeters().reset();
    bumpRevision();
    return true;
}

juce::var ToolDispatcher::stampedAnswer (const juce::String& tool, const juce::var& arguments, const juce::var& given,
                                         bool raised) const
{
    auto result = shallowCopy (given);
    auto* object = result.getDynamicObject();
    // The guard is reported only by the tools named here and only while it is active; otherwise
    // the key is absent.
    if (tool == "set_params" || tool == "load_plugin" || tool == "load_preset")
        if (rack.chain.levelGuard().state (clock::epochMs()).active)
            object->setProperty ("guard", rack.chain.levelGuard().toVar());
    if (! isCaptureMeasure (tool, arguments))
        object->setProperty ("revision", (juce::int64) rackRevision);
    // The handler drew the chain it answers before the change raised the
    // revision: the chain goes out with the revision it now stands at, as the
    // next chain_state shows it.
    if (raised && isObject (result["chain"]) && result["chain"].hasProperty ("revision"))
    {
        // The first copy covers only the outer object. The nested chain is still shared with the
        // handler's answer, so it needs its own copy before its number changes. A chain drawn at 7
        // by a write that raised the revision to 8 goes out as 8, like the answer around it.
        auto chainNow = shallowCopy (result["chain"]);
        chainNow.getDynamicObject()->setProperty ("revision", (juce::int64) rackRevision);
        object->setProperty ("chain", chainNow);
    }
    return ok (result);
}

void ToolDispatcher::rememberAfterWrite (const juce::String& tool)
{
    // After a clean undo or redo the restored snapshot already is the chain, which saves reading
    // every plug-in again.
    if (auto snapshot = restoredBy (tool))
    {
        rememberedGeneration = rack.undo.generation();
        remembered = std::move (*snapshot);
        rememberedIsValid = true;
        return;
    }
    rememberChain();
}

juce::var ToolDispatcher::dispatch (const juce::String& tool, const juce::var& arguments)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ToolDispatcher::dispatch");
    // Held for the whole handler and, if it throws, until the exception has become an answer.
    const RackChain::SlotUse use (rack.chain);
    const auto it = handlers.find (tool);
    if (it == handlers.end())
        return fail ("unknown tool: " + tool);
    try
    {
        // The dispatcher is passed in, so a handler in the table needs no captured pointer to it.
        return it->second (*this, arguments);
    }
    catch (const std::exception& e)
    {
        return fail ("tool " + tool + " threw: " + juce::String::fromUTF8 (e.what()));
    }
    catch (...)
    {
        return fail ("tool " + tool + " threw an unknown exception");
    }
}

// `dispatch` already catches what a handler throws. This outer catch covers the rest of `call`,
// such as the project refresh, so that a caller who waits for a reply gets one.
juce::var ToolDispatcher::callCaught (const juce::String& tool, const juce::var& arguments)
{
    try
    {
        return call (tool, arguments);
    }
    catch (const std::exception& e)
    {
        return fail ("tool " + tool + " threw: " + juce::String::fromUTF8 (e.what()));
    }
    catch (...)
    {
        return fail ("tool " + tool + " threw an unknown exception");
    }
}

void ToolDispatcher::callAsync (const juce::String& tool, const juce::var& arguments, ToolReply reply,
                                StillWanted stillWanted)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ToolDispatcher::callAsync");
    // With an empty reply replaced by one that does nothing, the code below and the queue can call
    // it without a test.
    if (! reply)
        reply = [] (const juce::var&) {};

    if (rack.shadow != nullptr && answersLater (tool, arguments))
    {
        // The call is queued before the queue is served, so an idle renderer can take it at once.
        // The time stamp records when its wait began.
        pending.push_back ({ tool, arguments, std::move (reply), std::move (stillWanted), clock::millisecondCounter() });
        runCaptures();
        return;
    }
    // The reply runs outside the catch in `callCaught`: if the reply itself throws, the call is
    // not answered a second time.
    reply (callCaught (tool, arguments));
}

//==============================================================================
void ToolDispatcher::rememberChain()
{
    // Read before the capture, for the same reason as in `refreshProject`: a stack change
    // meanwhile makes the snapshot count as out of date.
    const auto generation = rack.undo.generation();
    const auto* published = rack.session != nullptr ? rack.session->publishedChain() : nullptr;
    try
    {
        // The session's published snapshot is copied when it still fits the chain. Otherwise the
        // chain is captured, with the previous snapshot passed along only while that one is valid.
        if (published != nullptr && published->stillDescribes (rack.chain))
            remembered = *published;
        else
            remembered = ChainSnapshot::capture (rack.chain, rememberedIsValid ? &remembered : nullptr);
    }
    catch (...)
    {
        // A plug-in threw while it was read: the next step captures the chain anew.
        rememberedIsValid = false;
        return;
    }
    rememberedGeneration = generation;
    rememberedIsValid = true;
}

void ToolDispatcher::pushStep (const juce::String& label)
{
    // A changed generation means the undo stack moved after the chain was remembered. The
    // comparison with the live chain comes last, once the two plain tests have passed.
    if (rememberedIsValid && rememberedGeneration == rack.undo.generation() && remembered.stillDescribes (rack.chain))
        rack.undo.pushCaptured (label, remembered, rememberedGeneration);
    else
        rack.undo.push (label);
}

bool ToolDispatcher::beginStep (const juce::String& label, const std::vector<juce::uint64>& uids)
{
    pushStep (label);
    // Read straight after the push, before another push can make a different step the last one.
    currentStep = rack.undo.lastPushId();
    // The push may have read the plug-ins, and a slot may have gone meanwhile, so the check comes
    // before the handler changes anything.
    return stepHolds (uids);
}

bool ToolDispatcher::stepHolds (const std::vector<juce::uint64>& uids)
{
    if (unchangedSince (currentStep, uids))
        return true;
    // `currentStep` keeps the id of the discarded step, which is why `recordWrite` asks the undo
    // stack whether it still holds it.
    rack.undo.discard (currentStep);
    return false;
}

bool ToolDispatcher::unchangedSince (juce::uint64 step, const std::vector<juce::uint64>& uids) const
{
    if (! rack.undo.contains (step))
        return false;
    // A uid of 0 names no slot and is skipped. Only presence counts: a slot that merely moved from
    // index 1 to 3 still passes.
    for (auto uid : uids)
        if (uid != 0 && rack.chain.indexOf (uid) < 0)
            return false;
    return true;
}

juce::String ToolDispatcher::staleStep (const juce::var& arguments, juce::uint64 nextStep, const juce::String& kind)
{
    if (! isObject (arguments) || ! arguments.hasProperty ("expect_step"))
        return {};
    juce::uint64 expected = 0;
    juce::String shown;
    const auto read = readWhole (arguments, "expect_step", expected, shown);
    if (read == Whole::invalid)
        return "expect_step must be an integer";
    // A number too large to be exact falls through to the stale answer. With 5 as the next step, 5
    // and "5" pass, while 4 is refused with a text that names 5.
    if (read == Whole::exact && expected == nextStep)
        return {};
    return "stale_step: the next " + kind + " is not the step you meant (it is " + juce::String (nextStep)
           + "); call chain_state";
}

//==============================================================================
juce::String ToolDispatcher::pluginNameOf (juce::uint64 uid) const
{
    if (uid == 0)
        return {};
    for (const auto& slot : rack.chain.slots())
        if (slot.uid == uid)
            return slot.description.name;
    return {};
}

// Unlike `noteChangeFromOutside`, this pushes no undo step and logs no activity; it only raises
// the revision and takes the chain as it now stands for the next "before".
void ToolDispatcher::noteExternalChange()
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ToolDispatcher::noteExternalChange");
    bumpRevision();
    rememberChain();
}

void ToolDispatcher::noteManualEdit (juce::uint64 uid)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ToolDispatcher::noteManualEdit");
    const auto name = pluginNameOf (uid);
    // The slot can be gone by the time the edit is reported. The index is then -1, no preset is
    // marked, and the change is still noted with the general text.
    const auto index = uid != 0 ? rack.chain.indexOf (uid) : -1;
    // Marked first, because the note below ends by remembering the chain as it then stands.
    if (index >= 0)
        rack.chain.setPresetEdited (index, true);
    noteChangeFromOutside (uid, "manual_edit", name.isNotEmpty() ? "changed by hand: " + name : juce::String ("changed by hand"),
                           "user");
}

void ToolDispatcher::noteAutoBypass (juce::uint64 uid)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ToolDispatcher::noteAutoBypass");
    const auto name = pluginNameOf (uid);
    noteChangeFromOutside (uid, "bypass",
                           "bypassed " + (name.isNotEmpty() ? name : juce::String ("a plugin"))
                               + ": it kept putting out invalid audio",
                           "rack");
}

void ToolDispatcher::noteChangeFromOutside (juce::uint64 uid, const juce::String& tool, const juce::String& label,
                                            const juce::String& source)
{
    // The change has already happened: the remembered chain is the "before".
    if (rememberedIsValid)
    {
        // With a matching generation the remembered chain becomes an undo step that leads back to
        // the state before the change. Otherwise it is out of date: no step is pushed, and it is
        // marked invalid so that the capture below does not build on it.
        if (rememberedGeneration == rack.undo.generation())
            rack.undo.pushCaptured (tool, remembered, rememberedGeneration);
        else
            rememberedIsValid = false;
    }
    if (rack.activity != nullptr)
        rack.activity->add (tool, label, uid != 0 ? rack.chain.indexOf (uid) : -1, uid, source, 0);
    bumpRevision();
    // Has to follow the push above. Done first, it would store the changed chain as the "before",
    // and the undo would lead nowhere.
    rememberChain();
}


//==============================================================================
bool ToolDispatcher::intArg (const juce::var& arguments, const juce::Identifier& key, int& out)
{
    if (! isObject (arguments) || ! arguments.hasProperty (key))
        return false;
    const auto& v = arguments[key];
    if (v.isInt())
    {
        out = (int) v;
        return true;
    }
    if (v.isInt64())
    {
        const auto n = (juce::int64) v;
        // The same limit of one thousand million holds for the double case below; it keeps the
        // value well inside the range of an int before the cast.
        if (n < -1000000000LL || n > 1000000000LL)
            return false;
        out = (int) n;
        return true;
    }
    if (v.isDouble())
    {
        const auto d = (double) v;
        if (! std::isfinite (d) || std::abs (d) > 1e9)
            return false;
        const auto nearest = std::round (d); // halves away from zero
        // Absorbs rounding noise only: 2.9999999999 is read as 3, while 2.5 rounds to 3, is 0.5
        // away and is refused.
        if (std::abs (d - nearest) > 1e-9)
            return false;
        out = (int) nearest;
        return true;
    }
    if (v.isString())
    {
        const auto text = v.toString().trim();
        const bool negative = text.startsWithChar ('-');
        const auto digits = negative || text.startsWithChar ('+') ? text.substring (1) : text;
        // Nine digits cannot overflow an int. The text "1000000000" is therefore refused although
        // the same number as a JSON number is accepted; so are "3.0" and a sign without digits.
        if (digits.isEmpty() || digits.length() > 9 || ! digits.containsOnly ("0123456789"))
            return false;
        out = negative ? -digits.getIntValue() : digits.getIntValue();
        return true;
    }
    return false;
}

bool ToolDispatcher::doubleArg (const juce::var& arguments, const juce::Identifier& key, double& out)
{
    if (! isObject (arguments) || ! arguments.hasProperty (key))
        return false;
    const auto& v = arguments[key];
    double value = 0.0;
    if (isNumber (v))
        value = (double) v;
    else if (v.isString() && isDecimalNumberText (v.toString()))
        value = decimalNumberValue (v.toString());
    else
        return false;
    // A text with a huge exponent can pass the format test and still have no finite value. `out`
    // is written only after this test, so a failed read leaves the caller's value alone.
    if (! std::isfinite (value))
        return false;
    out = value;
    return true;
}

bool ToolDispatcher::stringArg (const juce::var& arguments, const juce::Identifier& key, juce::String& out)
{
    if (! isObject (arguments) || ! arguments.hasProperty (key))
        return false;
    const auto& v = arguments[key];
    if (v.isVoid() || v.isUndefined() || v.isArray() || v.getDynamicObject() != nullptr || v.isObject())
        return false;
    // Numbers are taken as their text, so 5 reads as "5". Booleans are spelled out because a var's
    // own text for them is "1" or "0".
    out = v.isBool() ? juce::String ((bool) v ? "true" : "false") : v.toString();
    // An empty text counts as absent, although `out` has then been overwritten with it.
    return out.isNotEmpty();
}

bool ToolDispatcher::trueArg (const juce::var& arguments, const juce::Identifier& key)
{
    if (! isObject (arguments))
        return false;
    const auto& v = arguments[key];
    return v.isBool() && (bool) v;
}

bool ToolDispatcher::flagArg (const juce::var& arguments, const juce::Identifier& key)
{
    if (! isObject (arguments))
        return false;
    const auto& v = arguments[key];
    // A text never counts, not even "true"; any other number than 0 does.
    return (v.isBool() || isNumber (v)) && (bool) v;
}

//==============================================================================
juce::String ToolDispatcher::gainText (double db)
{
    // The number brings its own minus sign, so only the plus is added: 1.5 gives "output gain +1.5
    // dB" and -3 gives "output gain -3.0 dB".
    return "output gain " + juce::String (db >= 0.0 ? "+" : "") + juce::String (db, 1) + " dB";
}

juce::String ToolDispatcher::panText (double pan)
{
    const auto magnitude = std::abs (pan);
    // The limit matches the rounding below, where anything smaller would show as 0 percent. A pan
    // of -0.25 gives "pan L25".
    if (magnitude < 0.005)
        return "pan centre";
    return juce::String ("pan ") + (pan < 0.0 ? "L" : "R") + juce::String ((juce::int64) std::llround (magnitude * 100.0));
}

// Builds the log texts from three sources: the arguments for what was asked, the answer for what
// was done, and `before` for the names of slots that may since have moved or gone. Where a name or
// text that the entry needs is missing from the answer, no entry is made.
std::vector<ToolDispatcher::Change> ToolDispatcher::activityChanges (const juce::String& tool, const juce::var& arguments,
                                                                     const juce::var& answer,
                                                                     const std::vector<SlotInfo>& before) const
{
    std::vector<Change> changes;
    const auto& result = answer["result"];
    // Reads the name from the chain inside the answer, which shows the slots after the load. A
    // missing chain or an index outside it gives an empty name.
    const auto nameInResult = [&result] (int index) {
        const auto* slots = result["chain"]["slots"].getArray();
        return slots != nullptr && juce::isPositiveAndBelow (index, slots->size()) ? slots->getReference (index)["name"].toString()
                                                                                    : juce::String();
    };
    const auto add = [&changes] (const juce::String& label, int slot, juce::uint64 uid) {
        changes.push_back ({ label, slot, uid });
    };

    if (tool == "load_plugin" || tool == "load_held_slot")
    {
        const auto slot = intOr (result, "slot", -1);
        const auto name = slot >= 0 ? nameInResult (slot) : juce::String();
        if (name.isNotEmpty())
            add ("loaded " + name, slot, rack.chain.uidAt (slot));
    }
    else if (tool == "load_preset")
    {
        const auto preset = textOf (result, "preset");
        const auto slot = intOr (result, "slot", -1);
        const auto name = slot >= 0 ? nameInResult (slot) : juce::String();
        if (preset.isNotEmpty())
            add ("loaded preset " + preset + (name.isNotEmpty() ? " on " + name : juce::String()), slot,
                 rack.chain.uidAt (slot));
    }
    else if (tool == "set_params")
    {
        const auto* applied = result["applied"].getArray();
        if (applied != nullptr && ! applied->isEmpty())
        {
            juce::StringArray texts;
            for (const auto& key : *applied)
            {
                const auto name = key.toString();
                // "resolved" is looked up by the applied key and gives the text to show. Where it
                // is missing or neither text nor number, the key itself is shown.
                const auto* names = result["resolved"].getDynamicObject();
                const auto resolved = names != nullptr && name.isNotEmpty() ? names->getProperty (name) : juce::var();
                const auto text = resolved.isString() || isNumber (resolved) ? resolved.toString() : juce::String();
                texts.add (text.isNotEmpty() ? text : key.toString());
            }
            const auto slot = intOr (result, "slot", -1);
            const auto uid = rack.chain.uidAt (slot);
            juce::String plugin;
            // Matched by uid rather than by position, so the name belongs to the plug-in that was
            // set.
            for (const auto& s : before)
                if (uid != 0 && s.uid == uid)
                    plugin = s.description.name;
            // Up to three names are listed, as in "set Gain, Freq"; five become "set 5
            // parameters".
            auto label = texts.size() > 3 ? "set " + juce::String (texts.size()) + " parameters"
                                          : "set " + texts.joinIntoString (", ");
            if (plugin.isNotEmpty())
                label << " on " << plugin;
            add (label, slot, uid);
        }
    }
    else if (tool == "undo" || tool == "redo" || tool == "load_rack_preset")
    {
        const auto key = tool == "undo" ? "undone" : tool == "redo" ? "redone" : "name";
        const auto prefix = tool == "undo" ? "undid: " : tool == "redo" ? "redid: " : "loaded rack preset ";
        const auto text = textOf (result, key);
        // These act on the rack as a whole, so the entry names no slot: index -1 and uid 0.
        if (text.isNotEmpty())
            add (prefix + text, -1, 0);
    }
    else if (tool == "chain_edit")
    {
        // One chain_edit can make several entries, in the order of the tests below.
        double value = 0.0;
        if (doubleArg (arguments, "output_gain_db", value))
            add (gainText (value), -1, 0);
        if (doubleArg (arguments, "pan", value))
            add (panText (value), -1, 0);
        if (arguments.hasProperty ("bypass"))
        {
            const auto& bypass = arguments["bypass"];
            const auto slot = intOr (bypass, "slot", -1);
            // The slot number in the arguments counts in the chain before the call. Name and uid
            // are taken from there, and the uid then finds the present position, since an unload
            // or move in the same call can shift it.
            const auto name = nameAt (before, slot);
            const auto uid = uidAt (before, slot);
            add ((ToolDispatcher::flagArg (bypass, "bypassed") ? "bypassed " : "enabled ") + (name.isNotEmpty() ? name : juce::String ("a slot")),
                 uid != 0 ? rack.chain.indexOf (uid) : -1, uid);
        }
        if (arguments.hasProperty ("unload_slot"))
        {
            const auto name = nameAt (before, intOr (arguments, "unload_slot", -1));
            // The plug-in has left the chain, so its name can come only from `before`, and the
            // entry has no position or uid to point at.
            add ("removed " + (name.isNotEmpty() ? name : juce::String ("a plugin")), -1, 0);
        }
        if (arguments.hasProperty ("move"))
        {
            const auto from = intOr (arguments["move"], "from", -1);
            const auto name = nameAt (before, from);
            const auto uid = uidAt (before, from);
            const auto now = uid != 0 ? rack.chain.indexOf (uid) : -1;
            auto label = "moved " + (name.isNotEmpty() ? name : juce::String ("a plugin"));
            // Indices start at 0 but the text counts from 1: a slot now at index 2 reads "to slot
            // 3". A slot that is no longer found gets no target.
            if (now >= 0)
                label << " to slot " << (now + 1);
            add (label, now, uid);
        }
    }
    return changes;
}
}
