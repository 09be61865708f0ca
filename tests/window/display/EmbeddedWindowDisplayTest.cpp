#include "tests/support/MessageThread.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <gtest/gtest.h>

// Last: Xlib's macros (None, Bool, Status...) would clash with the headers above.
#include <X11/Xlib.h>

// The editor's web view is an embedded X window. The plug-in's message thread
// changes hands as a host closes and reopens the editor, so events the view took
// in before it closed can be delivered after it is gone.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // A plain X window on a connection of its own, as the web view's process makes.
    class ForeignWindow
    {
    public:
        ForeignWindow() : display (XOpenDisplay (nullptr))
        {
            if (display == nullptr)
                return;
            const auto screen = DefaultScreen (display);
            window = XCreateSimpleWindow (display, RootWindow (display, screen), 0, 0, 200, 100, 0,
                                          BlackPixel (display, screen), WhitePixel (display, screen));
            XSync (display, False);
        }

        ~ForeignWindow()
        {
            if (display == nullptr)
                return;
            XDestroyWindow (display, window);
            XCloseDisplay (display);
        }

        ForeignWindow (const ForeignWindow&) = delete;
        ForeignWindow& operator= (const ForeignWindow&) = delete;

        Display* display;
        Window window = 0;
    };

    // The notice the X server sends when the embedded window changes size.
    XEvent resizeNoticeFor (Window window)
    {
        XEvent event {};
        event.xconfigure.type = ConfigureNotify;
        event.xconfigure.window = window;
        event.xconfigure.event = window;
        event.xconfigure.width = 300;
        event.xconfigure.height = 150;
        return event;
    }
}

TEST (EmbeddedWindowDisplay, AResizeNoticeTakenJustBeforeTheViewClosesIsDroppedAfterIt)
{
    const ForeignWindow foreign;
    ASSERT_NE (foreign.display, nullptr) << "no X display";

    auto embedded = std::make_unique<juce::XEmbedComponent> (foreign.window, false, false);
    embedded->setSize (200, 100);

    // Taken in as the event loop would; the view answers it later, on the message thread.
    auto notice = resizeNoticeFor (foreign.window);
    ASSERT_TRUE (juce::juce_handleXEmbedEvent (nullptr, &notice));

    // The editor closes before that answer runs.
    embedded.reset();

    std::atomic<bool> reached { false };
    juce::MessageManager::callAsync ([&reached] { reached = true; });
    EXPECT_TRUE (pumpUntil ([&reached] { return reached.load(); }));
}
}
