#pragma once

#include "dispatch/AsyncTools.h"

#include <functional>
#include <optional>
#include <vector>

namespace dorvel
{
class RackChain;
class ToolDispatcher;

// The page's view of the rack: the polled state snapshot, the page's tool calls
// and its chat calls. The bridge never holds the processor; it reaches it only
// through the hooks it is given. Message thread only.
//
// This build has no page yet; the state snapshot carries what the hooks tell.
class UiBridge
{
public:
    // The processor's wiring, in this order; the bridge owns them and calls each on
    // the message thread.
    struct Hooks
    {
        std::function<juce::String()> instanceName;
        std::function<void (const juce::String&)> setInstanceName;
        std::function<juce::var()> trackInfo;
        std::function<float()> inputPeakDb;
        std::function<float()> outputPeakDb;
        std::function<juce::var()> linkStatus;
        std::function<juce::String()> restoreSummary;
        std::function<juce::var()> activity;
        std::function<std::vector<juce::uint64>()> openEditorUids;
        std::function<juce::String (int slot)> openEditor;
        std::function<void (int slot)> closeEditor;
        std::function<juce::var()> chatState;
        std::function<juce::var (const juce::String& text)> chatSend;
        std::function<juce::var()> chatStop;
        std::function<juce::var()> chatNew;
        std::function<juce::var (const juce::String& id)> chatOpen;
        std::function<juce::var()> chatDiagnostics;
        std::function<void()> chainChangedByPage;
        std::function<juce::var()> clientStatus;
    };

    UiBridge (ToolDispatcher&, RackChain&, Hooks);

    const Hooks& hooks() const noexcept { return wiring; }

    // The page's state snapshot.
    juce::var state() const;

    // A tool call from the page ("ui" acting); answers the tool's answer.
    juce::var call (const juce::String& tool, const juce::var& arguments);

    // Development access to the page's own calls through the hub, only while
    // DORVEL_DEV_UI_HUB equals "1" and only for "ui.state", "ui.call" and
    // "ui.chat_send"; every other call answers nothing.
    std::optional<juce::var> devHubCall (const juce::String& tool, const juce::var& arguments);

private:
    ToolDispatcher& dispatcher;
    RackChain& chain;
    Hooks wiring;

    JUCE_DECLARE_NON_COPYABLE (UiBridge)
};
}
