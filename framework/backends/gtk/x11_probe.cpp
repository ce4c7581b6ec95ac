/*
 * Answers two X11 questions for the GTK backend: whether the X server named by DISPLAY accepts a
 * connection, and whether a GdkDisplay is an X11 one. Both answer false when GDK is built without
 * X11.
 */
#include "framework/backends/gtk/x11_probe.hpp"

#include <cstdlib>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace harvelo::fw::gtk {

bool x_server_answers() {
#ifdef GDK_WINDOWING_X11
  const char* name = std::getenv("DISPLAY");
  // An unset or empty DISPLAY names no server to try.
  if (!name || !*name) return false;
  Display* display = XOpenDisplay(name);
  if (!display) return false;
  // The connection is only a probe and is closed at once.
  XCloseDisplay(display);
  return true;
#else
  return false;
#endif
}

bool is_x11_display(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  return display && GDK_IS_X11_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

}  // namespace harvelo::fw::gtk
