#include "dispatch/SessionHub.h"

#include "rack/Clock.h"

namespace dorvel
{
SessionHub& SessionHub::get()
{
    static SessionHub hub;
    return hub;
}

bool SessionHub::shouldStartHub (juce::PluginHostType::HostType hostType, const juce::String& noHubValue)
{
    if (noHubValue.isNotEmpty())
        return false;
    using Host = juce::PluginHostType;
    return hostType != Host::AppleInfoHelper && hostType != Host::AUVal && hostType != Host::pluginval;
}

juce::String SessionHub::registerAsyncInstance (const juce::String& rackName, AsyncTools handler)
{
    Registration r;
    r.instance.id = juce::Uuid().toDashedString();
    r.instance.name = rackName;
    r.instance.registeredAtMs = clock::epochMs();
    r.handler = std::move (handler);

    const std::lock_guard<std::mutex> hold (lock);
    registrations.push_back (std::move (r));
    return registrations.back().instance.id;
}

void SessionHub::unregisterInstance (const juce::String& id)
{
    AsyncTools dropped; // destroyed outside the lock
    const std::lock_guard<std::mutex> hold (lock);
    for (auto it = registrations.begin(); it != registrations.end(); ++it)
    {
        if (it->instance.id == id)
        {
            dropped = std::move (it->handler);
            registrations.erase (it);
            return;
        }
    }
}

void SessionHub::renameInstance (const juce::String& id, const juce::String& rackName)
{
    const std::lock_guard<std::mutex> hold (lock);
    for (auto& r : registrations)
        if (r.instance.id == id)
            r.instance.name = rackName;
}

void SessionHub::setInstanceTrack (const juce::String& id, const juce::String& trackName)
{
    const std::lock_guard<std::mutex> hold (lock);
    for (auto& r : registrations)
        if (r.instance.id == id)
            r.instance.track = trackName;
}

int SessionHub::port() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return 0;
}

bool SessionHub::isListening() const
{
    return false;
}

std::vector<SessionHub::Instance> SessionHub::instances() const
{
    std::vector<Instance> out;
    const std::lock_guard<std::mutex> hold (lock);
    for (const auto& r : registrations)
        out.push_back (r.instance);
    return out;
}

bool SessionHub::callInstance (const juce::String& id, const juce::String& tool, const juce::var& arguments,
                               ToolReply reply, StillWanted stillWanted)
{
    jassert (juce::MessageManager::existsAndIsCurrentThread());
    AsyncTools handler;
    {
        const std::lock_guard<std::mutex> hold (lock);
        for (const auto& r : registrations)
            if (r.instance.id == id)
                handler = r.handler;
    }
    if (! handler)
        return false;
    if (! stillWanted)
        stillWanted = [] { return true; };
    handler (tool, arguments, std::move (reply), std::move (stillWanted));
    return true;
}
}
