// The one tray icon of the application, its menu, and what a choice or a click does.
#pragma once

#include "framework/app.hpp"
#include "framework/tray.hpp"

namespace harvelo {

// Builds the icon "main-tray" with its four-item menu; the framework's error when an item, the
// menu or the icon cannot be created. Called once by the setup hook on the event-loop thread.
// The desktop's service is reached in the background: if that fails later, the failure is
// logged as a failed build would have been and the application goes on without the icon.
fw::Status setup_tray(const fw::AppHandle& app);
void log_tray_build_failure(const std::string& error);
void on_tray_menu_event(const fw::AppHandle& app, const fw::MenuEvent& event);
void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event);

}  // namespace harvelo
