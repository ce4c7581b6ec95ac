// Kept apart because the X11 headers define macros (Status, ButtonPress, ...) that clash with
// the framework's names.
#pragma once

#include <gdk/gdk.h>

namespace harvelo::fw::gtk {

// A timestamp for focus requests on `window`: the X server's time on X11, else GDK_CURRENT_TIME.
guint32 focus_time(GdkWindow* window);

}  // namespace harvelo::fw::gtk
