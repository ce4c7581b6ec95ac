// The one tray icon of the application, its menu, and what a choice or a click does.
#pragma once

#include "framework/app.hpp"
#include "framework/tray.hpp"

namespace harvelo {

// Builds the icon "main-tray" with its four-item menu; the framework's error when an item, the
// menu or the icon cannot be created. Called once by the setup hook on the event-loop thread.
fw::Status setup_tray(const fw::AppHandle& app);
void on_tray_menu_event(const fw::AppHandle& app, const fw::MenuEvent& event);
void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event);
// The task of the item "Check for updates": one manual update check.
fw::Task<> tray_update_check(fw::AppHandle app);

}  // namespace harvelo
