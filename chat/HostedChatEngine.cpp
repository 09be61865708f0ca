#include "chat/HostedChatEngine.h"

#include <juce_events/juce_events.h>

namespace dorvel
{
HostedChatEngine::HostedChatEngine (ChatConfig config, juce::String instanceId, SyncTools tools,
                                    std::unique_ptr<Transport> ownTransport, int commandTimeMs)
    : configuration (std::move (config)),
      instance (std::move (instanceId)),
      syncTools (std::move (tools)),
      transport (std::move (ownTransport)),
      commandTime (commandTimeMs)
{
}

HostedChatEngine::~HostedChatEngine()
{
    stop();
}

void HostedChatEngine::setAsyncTools (AsyncTools tools)
{
    asyncTools = std::move (tools);
}

void HostedChatEngine::start (const juce::String&, const juce::String&, OnEvent onEvent)
{
    stop();
    auto active = std::make_shared<std::atomic<bool>> (true);
    turnActive = active;
    juce::MessageManager::callAsync ([active, onEvent = std::move (onEvent)] {
        if (! active->load() || ! onEvent)
            return;
        ChatEvent failed;
        failed.kind = ChatEvent::Kind::failed;
        failed.failure = ChatEvent::Failure::serviceUnavailable;
        failed.text = notAvailable;
        onEvent (failed);
    });
}

void HostedChatEngine::stop()
{
    if (turnActive != nullptr)
        turnActive->store (false);
    turnActive = nullptr;
}

bool HostedChatEngine::updateCredentials (const ChatConfig& config)
{
    if (config.error.isNotEmpty() || config.accessToken.isEmpty() || config.endpoint != configuration.endpoint)
        return false;
    configuration = config;
    return true;
}
}
