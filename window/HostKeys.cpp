/*
 * Keeps a process-wide set of native views being typed into and decides whether the current key
 * event goes to one of them. setTyping maintains the set; handOff, also exported as a C function
 * pointer, reads it and forwards the event at most once.
 */
#include "window/HostKeys.h"

#include "window/AppKitKeysStandIn.h"

#include <set>

namespace dorvel::hostKeys
{
namespace
{
    // Held by pointer only: an editor withdraws its view before it goes.
    std::set<juce::Component*>& typingViews()
    {
        static std::set<juce::Component*> views;
        return views;
    }

    juce::Component* nativeViewOf (juce::Component& webView)
    {
        for (auto* child : webView.getChildren())
            if (appKit::holdsNativeView (*child))
                return child;
        return nullptr;
    }
}

void setTyping (juce::Component& webView, bool typing)
{
    // Looked up among the current children on each call, so a withdrawal must come while the view
    // is still attached, or its pointer stays in the set.
    auto* view = nativeViewOf (webView);
    if (view == nullptr)
        return;
    if (typing)
        typingViews().insert (view);
    else
        typingViews().erase (view);
}

void forget (juce::Component& webView)
{
    setTyping (webView, false);
}

bool handOff (bool keyDown)
{
    const auto event = appKit::currentKeyEvent();
    if (! event || typingViews().empty() || event->keyDown != keyDown || event->command || event->control)
        return false;
    // Climbs from the first responder through its parents, so focus in a nested child counts; a
    // null responder gives false.
    for (auto* view = event->firstResponder; view != nullptr; view = view->getParentComponent())
    {
        if (typingViews().count (view) != 0)
        {
            appKit::sendToFirstResponder (*event);
            return true;
        }
    }
    return false;
}

int typingViewCount()
{
    return (int) typingViews().size();
}
}

extern "C"
{
    bool (*sonivaneVst3KeyFromHost) (bool) = &dorvel::hostKeys::handOff;
}
