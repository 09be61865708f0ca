#pragma once

#include "dispatch/AsyncTools.h"

#include <functional>
#include <optional>
#include <vector>

namespace dorvel
{
class RackChain;
class ToolDispatcher;

// The page's view of one rack: the polled state snapshot, the page's tool calls,
// renaming, the chat calls and the hosted plug-ins' windows. Every native function
// of the editor ends in one operation here. The bridge keeps nothing but two
// references and its hooks, so editors come and go around it. Message thread only.
class UiBridge
{
public:
    // The processor's wiring, in this order. Any hook may be empty; every operation
    // has a defined answer without it.
    struct Hooks
    {
        std::function<juce::String()> instanceName;
        std::function<void (const juce::String&)> setInstanceName;
        std::function<juce::var()> trackInfo;
        std::function<float()> inputPeakDb;  // read and reset
        std::function<float()> outputPeakDb; // read and reset
        std::function<juce::var()> linkStatus;
        std::function<juce::String()> restoreSummary;
        std::function<juce::var()> activity;
        std::function<std::vector<juce::uint64>()> openEditorUids;
        std::function<juce::String (int slot)> openEditor; // "" on success, else the refusal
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

    // The snapshot the page polls. The chat travels whole unless `shownChatRevision`
    // is a number equal to the chat's revision; then only {rev, unchanged}.
    juce::var state (const juce::var& shownChatRevision);

    // One tool call from the page, under the activity source "ui": only the page's
    // tools and capture reads; a successful change of the chain's make-up ends a
    // running chat turn.
    juce::var call (const juce::String& tool, const juce::var& arguments);

    // As `call`, answered through `reply`: a capture read once its render ends (or
    // never, once `stillWanted` answers false), anything else at once.
    void callAsync (const juce::String& tool, const juce::var& arguments, ToolReply reply, StillWanted stillWanted);

    juce::var setName (const juce::String& name);
    juce::var chatSend (const juce::String& text);
    juce::var chatStop();
    juce::var chatNew();
    juce::var chatOpen (const juce::String& id);
    juce::var chatDiagnostics();
    juce::var openEditor (int slot);
    juce::var closeEditor (int slot);

    // The page's own calls through the hub, for development, only while
    // DORVEL_DEV_UI_HUB is exactly "1": "ui.state", "ui.call" and "ui.chat_send".
    // Nothing for every other request.
    std::optional<juce::var> devHubCall (const juce::String& tool, const juce::var& arguments);

    // The tools the page may call, in a fixed order.
    static const juce::StringArray& allowedTools();

    // Envelopes: {"ok": true, "result": result} and {"ok": false, "error": text}.
    static juce::var ok (const juce::var& result);
    static juce::var fail (const juce::String& text);

    static constexpr int maxSlots = 16;
    static constexpr const char* notSetUp = "Sonivane is not set up on this computer.";
    static constexpr const char* noWindowHost = "this rack has no window to open editors in";

private:
    ToolDispatcher& dispatcher;
    RackChain& chain;
    Hooks wiring;

    JUCE_DECLARE_NON_COPYABLE (UiBridge)
};
}
