/*
 * Checks when a key offered by the host goes to a web view in which someone types and when the
 * host keeps it. Plain components stand for the views and the key events are faked, so no native
 * window is needed. Each check sets the current event, offers a key as going down or up, and reads
 * the answer: true means that the page got the key.
 */
#include "window/AppKitKeysStandIn.h"
#include "window/HostKeys.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
    // A web view as the hand-off sees it: the view component, its native child and
    // a text field deep inside; the application's key events are faked.
    struct FakeViews
    {
        // The other child is added before the native one, so a search that simply took the first
        // child would fail.
        FakeViews()
        {
            webView.addChildComponent (other);
            webView.addChildComponent (native);
            native.addChildComponent (inner);
            inner.addChildComponent (field);
            native.setComponentID ("native");
            appKit::fakeForTests ({ [this] { return event; },
                                    [this] (const appKit::KeyEvent& e) { delivered.push_back (e.keyDown); },
                                    [] (juce::Component& c) { return c.getComponentID() == "native"; } });
        }

        // Typing views and fakes are kept outside the fixture; left in place, they would refer to
        // destroyed components and to closures over a dead object.
        ~FakeViews()
        {
            hostKeys::forget (webView);
            appKit::fakeForTests ({});
        }

        juce::Component webView, other, native, inner, field;
        std::optional<appKit::KeyEvent> event;
        std::vector<bool> delivered;
    };
}

TEST (HostKeys, KeysReachATypingPageAndEverythingElseStaysTheHosts)
{
    EXPECT_EQ (sonivaneVst3KeyFromHost, &hostKeys::handOff);

    FakeViews views;
    views.event = appKit::KeyEvent { true, false, false, &views.field };
    EXPECT_FALSE (hostKeys::handOff (true)); // nobody types

    hostKeys::setTyping (views.webView, true);
    // Repeated on purpose: a view counts once however often it is set, so a single forget clears
    // it.
    hostKeys::setTyping (views.webView, true);
    EXPECT_EQ (hostKeys::typingViewCount(), 1);
    EXPECT_TRUE (sonivaneVst3KeyFromHost (true));
    EXPECT_EQ (views.delivered, std::vector<bool> ({ true }));

    struct Case
    {
        const char* what;
        std::optional<appKit::KeyEvent> event;
        bool keyDown;
    };
    // The view is still typing here, and each case spoils one condition for the hand-off.
    const Case refused[] = {
        { "no event", std::nullopt, true },
        { "command held", appKit::KeyEvent { true, true, false, &views.field }, true },
        { "control held", appKit::KeyEvent { true, false, true, &views.field }, true },
        { "a key going up offered as down", appKit::KeyEvent { false, false, false, &views.field }, true },
        { "a key going down offered as up", appKit::KeyEvent { true, false, false, &views.field }, false },
        { "responder outside the view", appKit::KeyEvent { true, false, false, &views.other }, true },
        { "responder is no view", appKit::KeyEvent { true, false, false, nullptr }, true },
    };
    for (const auto& c : refused)
    {
        views.event = c.event;
        EXPECT_FALSE (hostKeys::handOff (c.keyDown)) << c.what;
    }
    views.event = appKit::KeyEvent { false, false, false, &views.inner };
    EXPECT_TRUE (hostKeys::handOff (false));
    // Just the two accepted keys are listed, so none of the refused ones was delivered.
    EXPECT_EQ (views.delivered, std::vector<bool> ({ true, false }));

    // The editor closes while its field has the focus: the host has its keys back.
    hostKeys::forget (views.webView);
    EXPECT_EQ (hostKeys::typingViewCount(), 0);
    // The same event as the first one accepted; only the typing view is gone.
    views.event = appKit::KeyEvent { true, false, false, &views.field };
    EXPECT_FALSE (hostKeys::handOff (true));

    // A web view without a native view changes nothing.
    juce::Component bare;
    hostKeys::setTyping (bare, true);
    EXPECT_EQ (hostKeys::typingViewCount(), 0);
}
}
