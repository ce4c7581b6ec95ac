// WebDriver sessions (WebKitWebDriver) on the application's own windows; built into automation
// builds only.
#pragma once

#include <webkit2/webkit2.h>

#include "framework/backends/gtk/view.hpp"

namespace harvelo::fw::gtk {

class GtkBackend;

// Lets a driver start sessions on `context`; each session drives the backend's windows.
void allow_automation(WebKitWebContext* context, GtkBackend& backend);

// A driver closing the view's browsing context ends its window for good, as a quit would.
void follow_driver_close(View& view);

}  // namespace harvelo::fw::gtk
