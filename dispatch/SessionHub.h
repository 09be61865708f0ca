#pragma once

#include "dispatch/AsyncTools.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <mutex>
#include <vector>

namespace dorvel
{
// The one hub of a host process through which outside programs on this computer
// reach every rack in it.
//
// This build keeps the racks' registrations (ids, names, tracks and handlers) but
// opens no server: it never listens, its port is 0, and no discovery file is
// written, so no outside program can connect.
class SessionHub
{
public:
    // One registered rack.
    struct Instance
    {
        juce::String id;
        juce::String name;
        juce::String track;
        juce::int64 registeredAtMs = 0;
    };

    // The process-wide hub, made on first use.
    static SessionHub& get();

    // Whether a rack in this host may use the hub: false when `noHubValue` (the
    // value of DORVEL_NO_HUB) is not empty, or in the hosts that load a plug-in only
    // to inspect it (the Audio Unit information service, auval and pluginval).
    static bool shouldStartHub (juce::PluginHostType::HostType hostType, const juce::String& noHubValue);

    // Registers a rack with its tool handler; answers its new id (a UUID, never
    // empty). Starting the server would happen here.
    juce::String registerAsyncInstance (const juce::String& rackName, AsyncTools handler);

    // Removes the registration; with none left the server would stop.
    void unregisterInstance (const juce::String& id);

    // An unknown id is ignored.
    void renameInstance (const juce::String& id, const juce::String& rackName);
    void setInstanceTrack (const juce::String& id, const juce::String& trackName);

    // The listening port, 0 while no server runs.
    int port() const;
    // Whether the listener thread runs.
    bool isListening() const;

    // The registrations, in registration order.
    std::vector<Instance> instances() const;

    // Hands one request to a registered rack's handler, as a client's job on the
    // message thread would (message thread only). False for an unknown id.
    bool callInstance (const juce::String& id, const juce::String& tool, const juce::var& arguments, ToolReply reply,
                       StillWanted stillWanted);

    SessionHub (const SessionHub&) = delete;
    SessionHub& operator= (const SessionHub&) = delete;

private:
    SessionHub() = default;

    struct Registration
    {
        Instance instance;
        AsyncTools handler;
    };

    mutable std::mutex lock;
    std::vector<Registration> registrations;
};
}
