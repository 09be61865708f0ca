/*
 * Answers the rack page's requests by turning them into tool calls or hook calls. A poll gathers
 * one snapshot from the dispatcher, the chain and the hooks, and an empty hook gives a default or
 * leaves its key out. Tool calls first pass a filter of listed tools and capture reads, then run
 * under the activity source "ui", and a successful change of the chain's make-up is reported
 * through a hook. Answers to the page's actions share one envelope with an "ok" flag, while the
 * snapshot travels bare. The operations assert the message thread, since they reach the chain and
 * the hooks without a lock.
 */
#include "window/UiBridge.h"

#include "chat/ChatSession.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/OnMessageThread.h"
#include "rack/Platform.h"
#include "rack/RackChain.h"
#include "rack/SafeJson.h"

#include <cmath>

namespace dorvel
{
namespace
{
    constexpr float silentDb = -120.0f;

    juce::var emptyList() { return juce::var (juce::Array<juce::var>()); }

    // A var holds no unsigned 64-bit integer, so a uid travels as the signed value with the same
    // bits: 2^64 - 1 arrives as -1. Code that takes a uid back from the page must cast it the same
    // way. The order of the input is kept.
    juce::var uidList (const std::vector<juce::uint64>& uids)
    {
        juce::Array<juce::var> list;
        list.ensureStorageAllocated ((int) uids.size());
        for (auto uid : uids)
            list.add ((juce::int64) uid);
        return list;
    }

    // The page's shown chat revision as a 64-bit integer; nothing for what is not a
    // number, or a double that no 64-bit integer holds (the page then gets the
    // whole chat rather than a wrong "unchanged").
    std::optional<juce::int64> shownRevision (const juce::var& shown)
    {
        // Integers skip the double path below, which would round values beyond 2^53 and could make
        // two different revisions look equal.
        if (shown.isInt() || shown.isInt64())
            return (juce::int64) shown;
        if (! shown.isDouble())
            return std::nullopt;
        // Converting a NaN, an infinity or an out-of-range double to an integer is undefined
        // behaviour in C++, so the range test must come before the cast. 12.0 gives 12, while 1e19
        // gives nothing.
        const auto d = (double) shown;
        // 2^63 is the first double past the range; the lowest value is exact.
        if (! std::isfinite (d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return std::nullopt;
        return (juce::int64) d;
    }

    // The type test matters because a var converts numbers and strings to bool as well. A missing
    // property is neither strictly true nor strictly false, so callers must ask for the value they
    // need.
    bool isStrictly (const juce::var& v, bool value) { return v.isBool() && (bool) v == value; }

    // A capture read: measure of the capture, by a frozen id or freezing it, without
    // the classifier and without a length of its own.
    bool isCaptureRead (const juce::String& tool, const juce::var& arguments)
    {
        if (tool != "measure" || ! SafeJson::isObject (arguments))
            return false;
        auto* object = arguments.getDynamicObject();
        if (object == nullptr || arguments["of"].toString() != "capture")
            return false;
        // Looked up before the loop so that the verdict on "freeze" does not depend on whether
        // "capture_id" comes before or after it.
        const bool hasId = object->hasProperty ("capture_id");
        // Works as an allowlist: a property that matches none of the cases reaches the return
        // false. {of: "capture", freeze: true, classify: false} passes; adding a string capture_id
        // makes it fail, because freezing and naming a frozen capture exclude each other. A new
        // argument of measure stays refused until it gets a case here.
        for (const auto& property : object->getProperties())
        {
            const auto name = property.name.toString();
            if (name == "of")
                continue;
            if (name == "classify" && isStrictly (property.value, false))
                continue;
            if (name == "freeze" && isStrictly (property.value, true) && ! hasId)
                continue;
            if (name == "capture_id" && property.value.isString())
                continue;
            return false;
        }
        return true;
    }

    // The page's writes that change what the chain is made of: a running chat turn
    // planned against the old chain must end.
    bool changesMakeUp (const juce::String& tool, const juce::var& arguments)
    {
        static const juce::StringArray tools { "undo", "redo", "load_rack_preset", "load_plugin", "load_preset" };
        if (tools.contains (tool))
            return true;
        // Only the presence of the key counts, not its value. Other chain edits leave a running
        // chat turn alone.
        return tool == "chain_edit" && SafeJson::isObject (arguments)
               && (arguments.hasProperty ("move") || arguments.hasProperty ("unload_slot"));
    }

    bool answeredOk (const juce::var& answer) { return isStrictly (answer["ok"], true); }
}

// The dispatcher and the chain are held by reference and must outlive the bridge; the hooks are
// moved in and owned.
UiBridge::UiBridge (ToolDispatcher& toolDispatcher, RackChain& liveChain, Hooks hooks)
    : dispatcher (toolDispatcher), chain (liveChain), wiring (std::move (hooks))
{
}

// Built once on first use, so the returned reference stays valid. "measure" is absent because call
// admits it by its arguments, through isCaptureRead.
const juce::StringArray& UiBridge::allowedTools()
{
    static const juce::StringArray tools { "chain_state",       "chain_edit", "undo",           "redo",
                                           "load_plugin",       "scan_plugins", "save_rack_preset", "list_rack_presets",
                                           "load_rack_preset",  "list_presets", "load_preset",    "load_held_slot" };
    return tools;
}

juce::var UiBridge::ok (const juce::var& result) { return toolResult (result); }
juce::var UiBridge::fail (const juce::String& text) { return toolError (text); }

//==============================================================================
juce::var UiBridge::state (const juce::var& shownChatRevision)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::state");
    auto* snapshot = new juce::DynamicObject();
    // The var takes shared ownership of the object at once, so the raw pointer stays usable for as
    // long as out lives.
    const juce::var out (snapshot);

    snapshot->setProperty ("name", wiring.instanceName ? wiring.instanceName() : juce::String());
    snapshot->setProperty ("max_slots", maxSlots);

    if (wiring.trackInfo)
        if (auto track = wiring.trackInfo(); ! track.isVoid())
            snapshot->setProperty ("track", track);

    // Goes straight to the dispatcher, so a poll does not enter the "ui" activity source as call
    // does. If the answer carries no result, chainResult is void and can_undo below becomes false.
    const auto chainAnswer = dispatcher.call ("chain_state", {});
    const auto chainResult = chainAnswer["result"];
    snapshot->setProperty ("chain", chainResult);
    snapshot->setProperty ("can_undo", isStrictly (chainResult["can_undo"], true));
    snapshot->setProperty ("slot_uids", uidList (chain.uids()));

    auto* meters = new juce::DynamicObject();
    // The peak hooks reset what they read, so each must run once per snapshot. A second reader of
    // state would take peaks away from the first.
    meters->setProperty ("in_peak_db", (double) (wiring.inputPeakDb ? wiring.inputPeakDb() : silentDb));
    meters->setProperty ("out_peak_db", (double) (wiring.outputPeakDb ? wiring.outputPeakDb() : silentDb));
    snapshot->setProperty ("meters", juce::var (meters));

    if (wiring.linkStatus)
        snapshot->setProperty ("link", wiring.linkStatus());
    if (wiring.restoreSummary)
        if (auto summary = wiring.restoreSummary(); summary.isNotEmpty())
            snapshot->setProperty ("restore", summary);

    // The page follows a scan only through this key: its progress bar, and the
    // list read again once the key goes.
    if (const auto scan = dispatcher.scanStatus(); isStrictly (scan["running"], true))
        snapshot->setProperty ("scan", scan);
    // What the first screen says about the plug-ins before and after a scan.
    juce::Array<juce::var> formats;
    for (const auto& name : dispatcher.hostedFormats())
        formats.add (name);
    snapshot->setProperty ("plugin_formats", formats);
    snapshot->setProperty ("plugins_scanned", dispatcher.pluginsScanned());

    snapshot->setProperty ("activity", wiring.activity ? wiring.activity() : emptyList());

    if (wiring.clientStatus)
    {
        // Only these two keys are copied; anything else in the client status stays out of the
        // snapshot.
        const auto status = wiring.clientStatus();
        if (SafeJson::isObject (status))
            for (auto* key : { "update", "notice" })
                if (const auto value = status[key]; ! value.isVoid() && ! value.isUndefined())
                    snapshot->setProperty (key, value);
    }

    const auto chat = wiring.chatState ? wiring.chatState() : juce::var();
    const auto shown = shownRevision (shownChatRevision);
    // The test of shown must precede *shown, since reading an empty optional is undefined. With 12
    // shown, a chat at rev 12 shrinks to the marker, and one at rev 13 travels whole.
    if (SafeJson::isObject (chat) && shown && chat.hasProperty ("rev")
        && (chat["rev"].isInt() || chat["rev"].isInt64() || chat["rev"].isDouble())
        && (juce::int64) chat["rev"] == *shown)
    {
        auto* marker = new juce::DynamicObject();
        marker->setProperty ("rev", chat["rev"]);
        marker->setProperty ("unchanged", true);
        snapshot->setProperty ("chat", juce::var (marker));
    }
    else if (SafeJson::isObject (chat))
    {
        snapshot->setProperty ("chat", chat);
    }
    else
    {
        auto* none = new juce::DynamicObject();
        none->setProperty ("available", false);
        none->setProperty ("busy", false);
        none->setProperty ("messages", emptyList());
        snapshot->setProperty ("chat", juce::var (none));
    }

    snapshot->setProperty ("open_editors", wiring.openEditorUids ? uidList (wiring.openEditorUids()) : emptyList());
    return out;
}

//==============================================================================
juce::var UiBridge::call (const juce::String& tool, const juce::var& arguments)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::call");
    // The refusal returns before the dispatcher is reached. A measure of the capture with classify
    // false goes through, but with classify true it ends here.
    if (! isCaptureRead (tool, arguments) && ! allowedTools().contains (tool))
        return fail ("the rack window cannot call " + tool);

    juce::var answer;
    {
        // The inner block ends the "ui" scope as soon as the tool has answered, so the
        // chainChangedByPage hook runs outside it.
        const ActivitySource acting ("ui");
        answer = dispatcher.call (tool, arguments);
    }
    // Runs after the tool and only on a strict "ok": true, so a failed load or undo does not end
    // the chat turn.
    if (wiring.chainChangedByPage && answeredOk (answer) && changesMakeUp (tool, arguments))
        wiring.chainChangedByPage();
    return answer;
}

void UiBridge::callAsync (const juce::String& tool, const juce::var& arguments, ToolReply reply, StillWanted stillWanted)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::callAsync");
    if (isCaptureRead (tool, arguments))
    {
        // This scope covers starting the read only; a reply that arrives after callAsync returns
        // runs without it.
        const ActivitySource acting ("ui");
        dispatcher.callAsync (tool, arguments, std::move (reply), std::move (stillWanted));
        return;
    }
    // Runs to the end before returning, so stillWanted is not asked. A measure that is no capture
    // read also comes here and gets call's refusal. An empty reply drops the answer, but the tool
    // has still run.
    const auto answer = call (tool, arguments);
    if (reply)
        reply (answer);
}

juce::var UiBridge::setName (const juce::String& name)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::setName");
    // "  Bass " is stored as "Bass", and a name of blanks alone is refused before the hook runs.
    const auto trimmed = name.trim();
    if (trimmed.isEmpty())
        return fail ("the rack needs a name");
    if (wiring.setInstanceName)
        wiring.setInstanceName (trimmed);
    // Reads the name back through the hook, so the page shows what the instance now reports rather
    // than what was typed.
    return ok (wiring.instanceName ? wiring.instanceName() : trimmed);
}

juce::var UiBridge::chatSend (const juce::String& text)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::chatSend");
    const auto answer = wiring.chatSend ? wiring.chatSend (text) : juce::var();
    // An object from the hook goes out unwrapped, so the hook must build the envelope itself. A
    // missing hook and a non-object answer end in the same failure.
    return SafeJson::isObject (answer) ? answer : fail (notSetUp);
}

juce::var UiBridge::chatStop()
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::chatStop");
    const auto answer = wiring.chatStop ? wiring.chatStop() : juce::var();
    // With no chat there is nothing to stop, so this counts as success, unlike the other chat
    // calls.
    return SafeJson::isObject (answer) ? answer : ok ({});
}

juce::var UiBridge::chatNew()
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::chatNew");
    const auto answer = wiring.chatNew ? wiring.chatNew() : juce::var();
    return SafeJson::isObject (answer) ? answer : fail (notSetUp);
}

juce::var UiBridge::chatOpen (const juce::String& id)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::chatOpen");
    const auto answer = wiring.chatOpen ? wiring.chatOpen (id) : juce::var();
    return SafeJson::isObject (answer) ? answer : fail (notSetUp);
}

juce::var UiBridge::chatDiagnostics()
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::chatDiagnostics");
    const auto answer = wiring.chatDiagnostics ? wiring.chatDiagnostics() : juce::var();
    // Here the hook gives bare diagnostics, so the envelope is added, and the fallback keeps the
    // call answering without a chat.
    return ok (SafeJson::isObject (answer) ? answer : ChatSession::diagnostics (juce::String()));
}

juce::var UiBridge::openEditor (int slot)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::openEditor");
    if (! wiring.openEditor)
        return fail (noWindowHost);
    const auto refusal = wiring.openEditor (slot);
    return refusal.isEmpty() ? ok (slot) : fail (refusal);
}

juce::var UiBridge::closeEditor (int slot)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::closeEditor");
    if (wiring.closeEditor)
        wiring.closeEditor (slot);
    // The hook returns nothing, so closing reports success whether or not a window was open.
    return ok (slot);
}

//==============================================================================
std::optional<juce::var> UiBridge::devHubCall (const juce::String& tool, const juce::var& arguments)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("UiBridge::devHubCall");
    // An empty optional means "not handled here", which the caller can tell apart from a failure
    // envelope. The prefix is tested first, so the environment is read only for "ui." names.
    if (! tool.startsWith ("ui.") || platform::environment ("DORVEL_DEV_UI_HUB") != "1")
        return std::nullopt;

    const auto argument = [&] (const char* name) {
        return SafeJson::isObject (arguments) ? arguments[name] : juce::var();
    };
    if (tool == "ui.chat_send")
        return chatSend (argument ("text").toString());
    // A void revision matches no chat, so the chat comes whole. The snapshot has no envelope of
    // its own, hence ok.
    if (tool == "ui.state")
        return ok (state ({}));
    // Passes through call and so meets the same filter as the page; its answer is already an
    // envelope.
    if (tool == "ui.call")
        return call (argument ("tool").toString(), argument ("args"));
    return std::nullopt;
}
}
