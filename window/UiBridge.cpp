#include "window/UiBridge.h"

#include "dispatch/ActivityLog.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/RackChain.h"

#include <cstdlib>

namespace dorvel
{
namespace
{
    template <typename Result, typename Hook>
    Result ask (const Hook& hook, Result fallback = {})
    {
        return hook ? hook() : fallback;
    }
}

UiBridge::UiBridge (ToolDispatcher& toolDispatcher, RackChain& liveChain, Hooks hooks)
    : dispatcher (toolDispatcher), chain (liveChain), wiring (std::move (hooks))
{
}

juce::var UiBridge::state() const
{
    auto* snapshot = new juce::DynamicObject();
    snapshot->setProperty ("revision", (juce::int64) dispatcher.revision);
    snapshot->setProperty ("instance_name", ask<juce::String> (wiring.instanceName));
    snapshot->setProperty ("track", ask<juce::var> (wiring.trackInfo));
    snapshot->setProperty ("link", ask<juce::var> (wiring.linkStatus));
    snapshot->setProperty ("restore_summary", ask<juce::String> (wiring.restoreSummary));
    snapshot->setProperty ("activity", ask<juce::var> (wiring.activity));
    snapshot->setProperty ("chat", ask<juce::var> (wiring.chatState));
    snapshot->setProperty ("client_status", ask<juce::var> (wiring.clientStatus));

    juce::Array<juce::var> slots;
    for (const auto& slot : chain.slots())
    {
        auto* row = new juce::DynamicObject();
        row->setProperty ("index", slot.index);
        row->setProperty ("uid", (juce::int64) slot.uid);
        row->setProperty ("name", slot.description.name);
        row->setProperty ("bypassed", slot.bypassed);
        row->setProperty ("placeholder", slot.placeholder);
        row->setProperty ("status", slot.status);
        slots.add (juce::var (row));
    }
    snapshot->setProperty ("slots", slots);
    snapshot->setProperty ("output_gain_db", (double) chain.outputGainDb());
    snapshot->setProperty ("pan", (double) chain.pan());
    snapshot->setProperty ("rack_bypassed", chain.isRackBypassed());
    return juce::var (snapshot);
}

juce::var UiBridge::call (const juce::String& tool, const juce::var& arguments)
{
    const ActivitySource acting ("ui");
    juce::var answer;
    bool answered = false;
    dispatcher.callAsync (tool, arguments, [&] (const juce::var& a) { answer = a; answered = true; }, [] { return true; });
    return answered ? answer : toolError ("the tool \"" + tool + "\" did not answer at once");
}

std::optional<juce::var> UiBridge::devHubCall (const juce::String& tool, const juce::var& arguments)
{
    const char* flag = std::getenv ("DORVEL_DEV_UI_HUB");
    if (! tool.startsWith ("ui.") || flag == nullptr || juce::String (flag) != "1")
        return std::nullopt;

    if (tool == "ui.state")
        return toolResult (state());
    if (tool == "ui.call")
        return call (arguments.getProperty ("tool", {}).toString(), arguments.getProperty ("args", {}));
    if (tool == "ui.chat_send")
    {
        const auto answer = wiring.chatSend ? wiring.chatSend (arguments.getProperty ("text", {}).toString())
                                            : juce::var();
        return answer.isVoid() ? toolError ("this rack has no chat") : answer;
    }
    return std::nullopt;
}
}
