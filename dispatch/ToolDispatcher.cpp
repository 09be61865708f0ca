#include "dispatch/ToolDispatcher.h"

#include "discovery/PluginScanner.h"
#include "dispatch/ActivityLog.h"
#include "rack/RackChain.h"

namespace dorvel
{
juce::var toolError (const juce::String& text)
{
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("ok", false);
    answer->setProperty ("error", text);
    return juce::var (answer);
}

ToolDispatcher::ToolDispatcher (RackContext context) : rack (std::move (context))
{
    remembered = rack.chain.stateFingerprint();
}

juce::String ToolDispatcher::unavailable (const juce::String& tool)
{
    return "unknown tool \"" + tool + "\": the rack's tools are not available in this build";
}

void ToolDispatcher::callAsync (const juce::String& tool, const juce::var&, ToolReply reply, StillWanted)
{
    if (reply)
        reply (toolError (unavailable (tool)));
}

juce::String ToolDispatcher::pluginNameOf (juce::uint64 uid) const
{
    if (uid == 0)
        return {};
    for (const auto& slot : rack.chain.slots())
        if (slot.uid == uid)
            return slot.description.name;
    return {};
}

void ToolDispatcher::record (const juce::String& tool, const juce::String& source, const juce::String& label,
                             juce::uint64 uid)
{
    if (rack.activityLog == nullptr)
        return;
    const ActivitySource acting (source);
    rack.activityLog->add (tool, label, rack.chain.indexOf (uid), uid);
}

void ToolDispatcher::noteAutoBypass (juce::uint64 uid)
{
    auto name = pluginNameOf (uid);
    if (name.isEmpty())
        name = "a plugin";
    record ("bypass", "rack", "bypassed " + name + ": it kept putting out invalid audio", uid);
    ++revision;
}

void ToolDispatcher::noteManualEdit (juce::uint64 uid)
{
    const auto index = uid != 0 ? rack.chain.indexOf (uid) : -1;
    if (index >= 0)
        rack.chain.setPresetEdited (index, true);
    const auto name = pluginNameOf (uid);
    record ("manual_edit", "user", name.isNotEmpty() ? "changed by hand: " + name : juce::String ("changed by hand"),
            index >= 0 ? uid : 0);
    ++revision;
}

void ToolDispatcher::noteExternalChange()
{
    ++revision;
    remembered = rack.chain.stateFingerprint();
}

void ToolDispatcher::refreshPluginList()
{
    rack.scanner.reloadIfChanged();
}
}
