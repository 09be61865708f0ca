#include "chat/HostedChatEngine.h"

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

HostedChatEngine::~HostedChatEngine() = default;

void HostedChatEngine::setAsyncTools (AsyncTools tools)
{
    asyncTools = std::move (tools);
}

juce::String HostedChatEngine::startTurn (const juce::String&, TurnEnded)
{
    return notAvailable;
}
}
