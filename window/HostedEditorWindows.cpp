/*
 * Opens, finds and destroys desktop windows around plug-in editors, kept in a map from slot uid to
 * window. Opening checks the slot, reuses a registered window or creates the editor, then
 * registers a new window that owns it. Closing by slot, by button or by a retiring instance ends
 * in closeUid. Editor code can call back in while it is created or destroyed, so the map is
 * updated before a window is destroyed and the chain is checked again after an editor is made.
 */
#include "window/HostedEditorWindows.h"

#include "rack/RackChain.h"

namespace dorvel
{
namespace
{
    // The framework has no call that creates an editor and makes it the active one
    // in one step: an instance whose editor is already open elsewhere answers null,
    // any other creates (or finds) its editor.
    juce::AudioProcessorEditor* createEditorAndMakeActive (juce::AudioProcessor& instance)
    {
        // createEditorIfNeeded would hand back the editor that is already open; open() takes
        // ownership of what it gets, so that editor would end up with two owners.
        if (instance.getActiveEditor() != nullptr)
            return nullptr;
        return instance.createEditorIfNeeded();
    }

    juce::String noPlugin (int slot) { return "no plugin in slot " + juce::String (slot); }
}

//==============================================================================
HostedEditorWindows::Window::Window (const juce::String& title, juce::AudioPluginInstance& shown,
                                     juce::AudioProcessorEditor* editor)
    : juce::DocumentWindow (title, juce::Colours::black, juce::DocumentWindow::closeButton, true),
      instance (shown)
{
    setUsingNativeTitleBar (true);
    // The window takes ownership of the editor and sizes itself to it.
    setContentOwned (editor, true);
    setResizable (editor->isResizable(), false);
    setAlwaysOnTop (true);
    centreWithSize (editor->getWidth(), editor->getHeight());
    setVisible (true);
}

HostedEditorWindows::Window::~Window()
{
    // The editor goes before the window it sits in.
    clearContentComponent();
}

void HostedEditorWindows::Window::closeButtonPressed()
{
    if (onClose)
        onClose();
}

//==============================================================================
HostedEditorWindows::HostedEditorWindows (RackChain& liveChain) : chain (liveChain)
{
    chain.setOnInstanceRetiring ([this] (juce::AudioPluginInstance& instance) { instanceRetiring (instance); });
}

HostedEditorWindows::~HostedEditorWindows()
{
    // The hook captures this object, so it is removed before the members it uses go away.
    chain.setOnInstanceRetiring ({});
    // Whatever runs while a window is destroyed finds none registered.
    auto closing = std::move (windows);
    windows.clear();
    closing.clear();
    alive.reset();
}

juce::String HostedEditorWindows::editorBlocked (const juce::PluginDescription& description)
{
    // Matches any part of the manufacturer's name, ignoring case, so a longer name that contains
    // it is refused too.
    if (description.manufacturerName.containsIgnoreCase ("MeldaProduction"))
        return "This plugin's own window cannot be shown here: MeldaProduction windows crash the host when opened "
               "inside Sonivane. Its settings still work through Sonivane and the values in this rack.";
    return {};
}

juce::String HostedEditorWindows::open (int slot, const juce::String& rackName, juce::Component*)
{
    const auto slots = chain.slots();
    // With three slots, 0 to 2 pass and 3 is refused.
    if (slot < 0 || slot >= (int) slots.size())
        return noPlugin (slot);
    const auto& info = slots[(size_t) slot];
    if (info.placeholder)
        return "the plugin in slot " + juce::String (slot) + " is not installed, so it has no editor";

    if (auto* open = windowFor (info.uid))
    {
        open->toFront (true);
        return {};
    }

    if (auto blocked = editorBlocked (info.description); blocked.isNotEmpty())
        return blocked;

    // Stays in scope until open returns, so it spans the editor's creation and the window's
    // registration.
    const RackChain::SlotUse use (chain);
    auto* instance = chain.instanceAt (slot);
    if (instance == nullptr)
        return noPlugin (slot);
    if (! instance->hasEditor())
        return "this plugin has no editor window";

    // Held by a unique_ptr so that the early return for a changed chain deletes the editor;
    // release() later hands it to the window. On null, asking for the active editor again tells
    // the two refusals apart.
    std::unique_ptr<juce::AudioProcessorEditor> editor (createEditorAndMakeActive (*instance));
    if (editor == nullptr)
        return instance->getActiveEditor() != nullptr ? "this plugin's editor is already open elsewhere"
                                                      : "this plugin has no editor window";

    // The plug-in's own code ran: the slot may be gone.
    if (chain.indexOf (info.uid) < 0)
        return chainMoved;

    const auto title = rackName.isEmpty() ? info.description.name : info.description.name + " - " + rackName;
    auto window = std::make_unique<Window> (title, *instance, editor.release());
    const auto uid = info.uid;
    window->onClose = [this, uid] { closeRequested (uid); };
    // windowFor found nothing earlier, but plug-in code has run since, so an entry may exist by
    // now. The new window is registered before the old one is destroyed; usually `replaced` is
    // null.
    auto replaced = std::move (windows[uid]);
    windows[uid] = std::move (window);
    replaced.reset();
    return {};
}

void HostedEditorWindows::close (int slot)
{
    closeUid (chain.uidAt (slot));
}

void HostedEditorWindows::closeUid (juce::uint64 uid)
{
    auto found = windows.find (uid);
    if (found == windows.end())
        return;
    // Taken out of the map first, so a call made back into this object during destruction finds no
    // entry and cannot destroy the window twice.
    auto window = std::move (found->second);
    windows.erase (found);
    window.reset();
}

std::vector<juce::uint64> HostedEditorWindows::openUids() const
{
    std::vector<juce::uint64> uids;
    for (const auto& entry : windows)
        uids.push_back (entry.first);
    return uids;
}

HostedEditorWindows::Window* HostedEditorWindows::windowFor (juce::uint64 uid) const
{
    const auto found = windows.find (uid);
    return found == windows.end() ? nullptr : found->second.get();
}

void HostedEditorWindows::closeRequested (juce::uint64 uid)
{
    auto* window = windowFor (uid);
    if (window == nullptr)
        return;
    // Never destroyed inside its own button's callback.
    window->setVisible (false);
    // The posted call may run after this object is gone; the expired token then keeps it from
    // touching `this`. A second press before it runs posts another close, which finds no entry and
    // does nothing.
    std::weak_ptr<int> stillHere = alive;
    juce::MessageManager::callAsync ([this, stillHere, uid] {
        if (stillHere.lock() != nullptr)
            closeUid (uid);
    });
}

void HostedEditorWindows::instanceRetiring (juce::AudioPluginInstance& instance)
{
    for (const auto& entry : windows)
    {
        if (&entry.second->instance == &instance)
        {
            // closeUid erases the entry this loop stands on, so the loop must end here; the uid is
            // passed by value and outlives the entry.
            closeUid (entry.first);
            return;
        }
    }
}
}
