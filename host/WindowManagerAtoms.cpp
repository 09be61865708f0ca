#include "host/WindowManagerAtoms.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <thread>

namespace dorvel::host
{
namespace
{
    // The names the framework looks up without creating them and uses
    // unchecked: a window's protocols and its iconic state.
    constexpr const char* atomNames[] = { "WM_PROTOCOLS",  "WM_TAKE_FOCUS",   "WM_DELETE_WINDOW",
                                          "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE" };

    // The X protocol library is loaded at run time, as the framework loads its X
    // library, so the host still runs (headless) where it is missing. It, unlike
    // Xlib, reports a connection the server has cut as a value instead of ending
    // the process, which a server that resets does to its clients.
    struct Xcb
    {
        decltype (&::xcb_connect) connect = nullptr;
        decltype (&::xcb_connection_has_error) hasError = nullptr;
        decltype (&::xcb_disconnect) disconnect = nullptr;
        decltype (&::xcb_intern_atom) intern = nullptr;
        decltype (&::xcb_intern_atom_reply) internReply = nullptr;

        static const Xcb* get()
        {
            static const Xcb loaded = [] {
                Xcb x;
                void* library = ::dlopen ("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
                if (library == nullptr)
                    return x;
                x.connect = reinterpret_cast<decltype (x.connect)> (::dlsym (library, "xcb_connect"));
                x.hasError = reinterpret_cast<decltype (x.hasError)> (::dlsym (library, "xcb_connection_has_error"));
                x.disconnect = reinterpret_cast<decltype (x.disconnect)> (::dlsym (library, "xcb_disconnect"));
                x.intern = reinterpret_cast<decltype (x.intern)> (::dlsym (library, "xcb_intern_atom"));
                x.internReply = reinterpret_cast<decltype (x.internReply)> (::dlsym (library, "xcb_intern_atom_reply"));
                return x;
            }();
            const auto complete = loaded.connect != nullptr && loaded.hasError != nullptr && loaded.disconnect != nullptr
                               && loaded.intern != nullptr && loaded.internReply != nullptr;
            return complete ? &loaded : nullptr;
        }
    };

    // Every atom asked for, created or only looked for; false on any that is
    // missing or when the connection has been cut.
    bool internAll (const Xcb& x, xcb_connection_t* c, bool onlyIfExists)
    {
        xcb_intern_atom_cookie_t cookies[std::size (atomNames)];
        for (size_t i = 0; i < std::size (atomNames); ++i)
            cookies[i] = x.intern (c, onlyIfExists ? 1 : 0, (uint16_t) std::strlen (atomNames[i]), atomNames[i]);
        bool all = true;
        for (auto cookie : cookies)
        {
            auto* reply = x.internReply (c, cookie, nullptr);
            all = reply != nullptr && reply->atom != XCB_ATOM_NONE && all;
            std::free (reply);
        }
        return all && x.hasError (c) == 0;
    }
}

void* holdWindowManagerAtoms (const char* display, double waitSeconds)
{
    const auto* x = Xcb::get();
    if (x == nullptr || display == nullptr || *display == 0)
        return nullptr;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (waitSeconds);
    for (;;)
    {
        auto* held = x->connect (display, nullptr);
        if (x->hasError (held) == 0 && internAll (*x, held, false))
        {
            // A fresh connection is one the server took after any reset that cut
            // the first: the atoms it finds are the ones windows will meet.
            auto* check = x->connect (display, nullptr);
            const auto found = x->hasError (check) == 0 && internAll (*x, check, true);
            x->disconnect (check);
            if (found && x->hasError (held) == 0)
                return held;
        }
        x->disconnect (held);
        if (std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
}

void releaseWindowManagerAtoms (void* held)
{
    if (held != nullptr)
        if (const auto* x = Xcb::get())
            x->disconnect (static_cast<xcb_connection_t*> (held));
}

bool ensureWindowManagerAtoms()
{
    // Held by no object with a destructor and never released: a copy of this
    // process (the web view's) must not close the connection either.
    static const bool done = holdWindowManagerAtoms (std::getenv ("DISPLAY"), 5.0) != nullptr;
    return done;
}
}
