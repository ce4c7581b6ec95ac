/*
 * Picks the timestamp for focus requests: the X server's time for an X11 window, and
 * GDK_CURRENT_TIME for a null or non-X11 window.
 */
#include "framework/backends/gtk/x11_time.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace harvelo::fw::gtk {

guint32 focus_time(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
#endif
  (void)window;
  return GDK_CURRENT_TIME;
}

}  // namespace harvelo::fw::gtk
