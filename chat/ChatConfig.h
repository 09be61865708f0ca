#pragma once

#include "chat/ChatLog.h"

#include <juce_core/juce_core.h>

namespace dorvel
{
// The chat configuration as read from "chat.json": which engine the rack's chat
// uses and how it reaches its service. Nothing in the product writes the file.
struct ChatConfig
{
    juce::String engine;      // "engine" as written; empty when missing
    juce::File claude;        // "claude-code" only
    juce::File node;          // "claude-code" only
    juce::File mcpEntry;      // "claude-code" only
    juce::String endpoint;    // "hosted" only, without trailing "/"
    juce::String accessToken; // "hosted" only
    bool allowLocalHttp = false;
    juce::String model;       // "claude-code" only
    juce::String effort;      // "claude-code" only; "medium" when empty
    juce::String error;       // empty when usable, else the first problem found

    // DORVEL_CHAT_CONFIG when set (the empty File when it is not absolute), else
    // "chat.json" in the data directory.
    static juce::File file();

    // Reads and checks the file; never throws, problems go to `error`.
    static ChatConfig load();

    // https with a host, or http on 127.0.0.1 when allowed; no user part, query,
    // fragment or white space.
    static bool validHostedEndpoint (const juce::String& url, bool allowLocalHttp);
};
}
