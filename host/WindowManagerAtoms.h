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
// without DISPLAY or the X library; waits at most 5 s for a server that is
// resetting; true when the atoms are there.
bool ensureWindowManagerAtoms();

// The work of ensureWindowManagerAtoms on a named display, for a caller that
// keeps what it returns. A bare server resets when its last client leaves: for a
// moment it refuses connections, and a client it took just before the reset is
// cut off and its atoms are gone. So the atoms are created on one connection and
// then looked for on a second, fresh one, again and again for up to
// `waitSeconds`. Returns the first connection, which keeps the server from
// resetting while it is open, or null when the atoms could not be made.
void* holdWindowManagerAtoms (const char* display, double waitSeconds);
void releaseWindowManagerAtoms (void* held);
}
