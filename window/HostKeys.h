#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Keys a host would take for itself (the space bar for its transport) reach the
// page's text field instead, while the page has one focused: the page reports its
// focus through `setTyping`, and a plug-in wrapper that receives the host's key
// events offers each to the hand-off first. Process-wide; message thread only.
namespace dorvel::hostKeys
{
// Adds (true) or removes (false) the web view's native view, its first child that
// holds a native window, from the typing views. A web view without one changes
// nothing.
void setTyping (juce::Component& webView, bool typing);

// As setTyping with false: the editor is going.
void forget (juce::Component& webView);

// Delivers the application's current key event to a typing view when its first
// responder lies inside one; true when it did. Never for a Command or Control key.
bool handOff (bool keyDown);

// How many views are typing now.
int typingViewCount();
}

// The hand-off for a VST3 wrapper's key handling: takes whether the key goes down,
// answers whether it was used.
extern "C" bool (*sonivaneVst3KeyFromHost) (bool keyDown);
