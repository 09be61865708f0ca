/*
 * Answers the key hand-off's questions about the current event and native views from one
 * process-wide, replaceable set of functions, with a fixed answer wherever a function is empty.
 */
#include "window/AppKitKeysStandIn.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace dorvel::appKit
{
namespace
{
    Fakes& fakes()
    {
        static Fakes f;
        return f;
    }
}

std::optional<KeyEvent> currentKeyEvent()
{
    return fakes().current ? fakes().current() : std::nullopt;
}

void sendToFirstResponder (const KeyEvent& event)
{
    if (fakes().send)
        fakes().send (event);
}

bool holdsNativeView (juce::Component& component)
{
    if (fakes().holdsNativeView)
        return fakes().holdsNativeView (component);
    // Without a fake, only JUCE's embedder for foreign X11 windows counts.
    return dynamic_cast<juce::XEmbedComponent*> (&component) != nullptr;
}

void fakeForTests (Fakes given)
{
    fakes() = std::move (given);
}
}
