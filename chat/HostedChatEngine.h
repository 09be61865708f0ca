#pragma once

#include "chat/ChatConfig.h"
#include "chat/ChatEngine.h"
#include "dispatch/AsyncTools.h"

#include <atomic>
#include <memory>

namespace dorvel
{
// The engine that runs the user's turns on the hosted assistant service.
//
// This build cannot reach the service yet: every turn ends at once, on the message
// thread, with a failure that says the service is unavailable. It keeps what the rack gives it (configuration, instance id, tool
// handlers, track-name provider), so the rack's wiring stays as it will be.
class HostedChatEngine : public ChatEngine
{
public:
    // A tool call answered at once (the rack gives none).
    using SyncTools = std::function<juce::var (const juce::String& tool, const juce::var& arguments)>;

    // How requests reach the service; without one the engine makes its own.
    class Transport
    {
    public:
        virtual ~Transport() = default;
    };

    HostedChatEngine (ChatConfig config, juce::String instanceId, SyncTools syncTools,
                      std::unique_ptr<Transport> transport, int commandTimeMs);
    ~HostedChatEngine() override;

    // The service's accepted tool commands go through it on the message thread;
    // replaces any earlier one.
    void setAsyncTools (AsyncTools);

    // Asked on the message thread when a run starts; a non-empty answer is sent
    // to the service as "trackName".
    std::function<juce::String()> trackNameProvider;

    void start (const juce::String& text, const juce::String& sessionId, OnEvent onEvent) override;
    void stop() override;
    bool hosted() const override { return true; }

    // False when the configuration has an error, no access token or another
    // endpoint; else takes it for later turns.
    bool updateCredentials (const ChatConfig&) override;

    const ChatConfig& config() const noexcept { return configuration; }
    const juce::String& instanceId() const noexcept { return instance; }
    int commandTimeMs() const noexcept { return commandTime; }
    bool hasAsyncTools() const noexcept { return static_cast<bool> (asyncTools); }
    bool hasSyncTools() const noexcept { return static_cast<bool> (syncTools); }
    bool hasOwnTransport() const noexcept { return transport == nullptr; }

    // The failure detail of every turn of this build.
    static constexpr const char* notAvailable = "the hosted assistant cannot be reached from this build";

private:
    ChatConfig configuration;
    juce::String instance;
    SyncTools syncTools;
    std::unique_ptr<Transport> transport;
    AsyncTools asyncTools;
    int commandTime;
    // The running turn's delivery flag; cleared by stop() and the destructor.
    std::shared_ptr<std::atomic<bool>> turnActive;

    JUCE_DECLARE_NON_COPYABLE (HostedChatEngine)
};
}
