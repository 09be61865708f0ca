#include "host/WindowManagerAtoms.h"

#include <cstdlib>
#include <dlfcn.h>

namespace dorvel::host
{
namespace
{
    // The X library is loaded as the framework loads it, so the host still runs
    // (headless) where it is missing.
    using OpenDisplay = void* (*) (const char*);
    using InternAtom = unsigned long (*) (void*, const char*, int);
    using Sync = int (*) (void*, int);

    // The names the framework looks up without creating them and uses
    // unchecked: a window's protocols and its iconic state.
    constexpr const char* atomNames[] = { "WM_PROTOCOLS",  "WM_TAKE_FOCUS",   "WM_DELETE_WINDOW",
                                          "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE" };
}

bool ensureWindowManagerAtoms()
{
    static const bool done = [] {
        const char* display = std::getenv ("DISPLAY");
        if (display == nullptr || *display == 0)
            return false;
        void* library = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
        if (library == nullptr)
            return false;
        const auto open = reinterpret_cast<OpenDisplay> (::dlsym (library, "XOpenDisplay"));
        const auto intern = reinterpret_cast<InternAtom> (::dlsym (library, "XInternAtom"));
        const auto sync = reinterpret_cast<Sync> (::dlsym (library, "XSync"));
        if (open == nullptr || intern == nullptr || sync == nullptr)
            return false;
        // Never closed: a copy of this process (the web view's) must not close it
        // either, so it is held by no object with a destructor.
        void* connection = open (nullptr);
        if (connection == nullptr)
            return false;
        bool all = true;
        for (const auto* name : atomNames)
            all = intern (connection, name, 0 /* create */) != 0 && all;
        sync (connection, 0);
        return all;
    }();
    return done;
}
}
