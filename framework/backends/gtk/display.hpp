// The display server the windows run on: chosen before GTK starts, and what it lets a client do
// with its own windows. On Wayland a client can neither place its toplevel windows nor keep them
// above others; the window operations that need this answer an error instead of pretending.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "framework/result.hpp"

namespace harvelo::fw::gtk {

enum class BackendChoice {
  User,      // GDK_BACKEND set by the user: left as it is
  XWayland,  // a Wayland session with an X server at hand: X11 chosen
  Default,   // GTK's own choice
};

// Whether a Wayland compositor accepts a connection where GDK would look for one: WAYLAND_DISPLAY
// (a socket name under XDG_RUNTIME_DIR, or an absolute path), "wayland-0" when unset.
bool wayland_compositor_answers();

// Call before GTK starts and before other threads run (it may set GDK_BACKEND, which the web
// engine's processes inherit). Unless the user set GDK_BACKEND, a session where both a Wayland
// compositor and an X server answer runs on X11, the compositor's XWayland.
BackendChoice choose_display_backend();

// What a window operation asks of the display beyond drawing its own window.
enum class WindowControl {
  Placement,    // setting or reading the window's place on the screen
  KeepAbove,    // always on top
  TaskbarHint,  // left out of the taskbar and pager
};

// Success, or "<control> is not supported on this desktop" when the window's display does not
// let a client do it.
Status display_allows(GtkWindow* window, WindowControl control);

// The start-up log line: which backend runs and what that means for placing windows and keeping them on top.
std::string display_summary(GdkDisplay* display, BackendChoice choice);

}  // namespace harvelo::fw::gtk
