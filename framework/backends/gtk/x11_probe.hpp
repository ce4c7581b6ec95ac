// Kept apart because the X11 headers define macros (Status, ButtonPress, ...) that clash with
// the framework's names.
#pragma once

#include <gdk/gdk.h>

namespace harvelo::fw::gtk {

// Whether the X server named by DISPLAY accepts a connection (authorisation included).
bool x_server_answers();

bool is_x11_display(GdkDisplay* display);

}  // namespace harvelo::fw::gtk
