#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace dorvel
{
class RackChain;

// The own editor windows of the rack's hosted plug-ins: at most one per slot,
// keyed by the slot's uid (a moved slot keeps its window). A window closes when
// the page asks, when its close button is pressed, when the chain retires its
// plug-in instance (before the instance is destroyed) and with this object. The
// windows outlive the rack's own editor. Message thread only.
class HostedEditorWindows
{
public:
    // A desktop window that shows one plug-in editor, which it owns.
    class Window : public juce::DocumentWindow
    {
    public:
        Window (const juce::String& title, juce::AudioPluginInstance&, juce::AudioProcessorEditor*);
        ~Window() override;

        void closeButtonPressed() override;

        juce::AudioPluginInstance& instance;
        std::function<void()> onClose;

    private:
        JUCE_DECLARE_NON_COPYABLE (Window)
    };

    // Installs the chain's instance-retiring hook.
    explicit HostedEditorWindows (RackChain&);
    // Clears the hook and closes every window.
    ~HostedEditorWindows();

    // "" once the slot's window is open (or brought to the front), else the refusal
    // the page shows. The parent is not used for placement.
    juce::String open (int slot, const juce::String& rackName, juce::Component* parent);
    void close (int slot);
    void closeUid (juce::uint64 uid);

    // The uids of the slots with an open window, ascending.
    std::vector<juce::uint64> openUids() const;

    // The close button: hides the window at once, destroys it from a posted call.
    void closeRequested (juce::uint64 uid);
    void instanceRetiring (juce::AudioPluginInstance&);

    // The refusal for a plug-in whose own window is not opened inside the rack, else "".
    static juce::String editorBlocked (const juce::PluginDescription&);

    // The window of a slot's uid, or null.
    Window* windowFor (juce::uint64 uid) const;

    static constexpr const char* chainMoved = "the chain changed during this call; read chain_state and try again";

private:
    RackChain& chain;
    std::map<juce::uint64, std::unique_ptr<Window>> windows;
    std::shared_ptr<int> alive = std::make_shared<int> (0);

    JUCE_DECLARE_NON_COPYABLE (HostedEditorWindows)
};
}
