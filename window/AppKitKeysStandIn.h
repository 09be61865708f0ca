#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>

namespace dorvel::appKit
{
// What the host-key hand-off needs of the application's current key event: on
// macOS the event AppKit is dispatching and its window's first responder. This
// platform has no such event for a plug-in (the host's keys never pass through the
// plug-in here), so `currentKeyEvent` answers none unless a test fakes it.
struct KeyEvent
{
    bool keyDown = true;   // false: a key going up
    bool command = false;
    bool control = false;
    juce::Component* firstResponder = nullptr; // null when the responder is no view
};

std::optional<KeyEvent> currentKeyEvent();

// Sends the event to its first responder (keyDown: or keyUp:).
void sendToFirstResponder (const KeyEvent&);

// Whether the component holds a native view (the web view's embedded window).
bool holdsNativeView (juce::Component&);

// Tests stand in for the application's events and native views; empty functions
// give the platform's own answers again.
struct Fakes
{
    std::function<std::optional<KeyEvent>()> current;
    std::function<void (const KeyEvent&)> send;
    std::function<bool (juce::Component&)> holdsNativeView;
};
void fakeForTests (Fakes);
}
