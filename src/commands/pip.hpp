// The compact "pip" window: relay of alerts, connection state and visibility to its page,
// and the window's management (create, bring forward, show, hide, place).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "config/app_config.hpp"
#include "framework/app.hpp"

namespace harvelo {

inline constexpr std::string_view kPipLabel = config::pip_window_label;
inline constexpr size_t kAlertBufferCapacity = 200;

// Relay.
fw::Status broadcast_alert(const fw::AppHandle& app, nlohmann::json alert);
fw::Status pip_ready(const fw::AppHandle& app);
void pip_closing(const fw::AppHandle& app);
fw::Status set_connection_state(const fw::AppHandle& app, const std::string& state);
void set_pip_visible(const fw::AppHandle& app, bool visible);
bool is_pip_visible(const fw::AppHandle& app);

// Window management.
fw::Task<fw::Status> open_pip_window(fw::AppHandle app);
fw::Status show_pip_window(const fw::AppHandle& app);
fw::Status hide_pip_window(const fw::AppHandle& app);
fw::Status set_pip_geometry(const fw::AppHandle& app, double x, double y, double width, double height);
void focus_main_window(const fw::AppHandle& app);
std::pair<double, double> default_pip_position(const fw::AppHandle& app);

// The window "pip" as it is built.
fw::WindowConfig pip_window_config(double x, double y);

}  // namespace harvelo
