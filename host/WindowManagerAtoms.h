#pragma once

namespace dorvel::host
{
// Makes sure the X display knows the window-manager atoms that the framework's
// windows use (WM_PROTOCOLS, WM_STATE and their kin).
//
// An X server creates these only when a client asks for them by name, which a
// window manager does as it starts. The framework looks them up without creating
// them, once, when it first opens the display, and then sets and reads window
// properties under atom 0 when they were missing: on a bare server (Xvfb with no
// window manager) the first window fails with BadAtom. Creating them first
// mends that; where a window manager runs they exist already and nothing changes.
//
// Call before the first window of this process (or of a plug-in it hosts) is
// made. The connection used stays open for the life of the process, so that an
// X server that resets when its last client leaves keeps the atoms. Does nothing
// without DISPLAY or the X library; true when the atoms are there.
bool ensureWindowManagerAtoms();
}
