/*
 * Builds the shared "not supported" error and derives the range of window geometry from the
 * desktop's monitors. It clamps sizes and positions into that range and forwards each Window
 * operation through run to the backend's WindowOps. The setters for position and size query the
 * monitors in the same call, so the bounds follow the monitors present at that moment.
 */
#include "framework/window.hpp"

#include <algorithm>
#include <cmath>

#include "framework/app.hpp"

namespace harvelo::fw {
namespace {

constexpr std::string_view kNotSupported = " is not supported on this desktop";

}  // namespace

Error not_supported_on_this_desktop(std::string_view what) {
  std::string text(what);
  text += kNotSupported;
  return Error{std::move(text)};
}

// Matches by suffix only, so any text built by not_supported_on_this_desktop is recognised
// whatever its first part.
bool is_not_supported_on_this_desktop(const Error& error) {
  return error.text.ends_with(kNotSupported);
}

WindowBounds window_bounds(const std::vector<Monitor>& monitors) {
  WindowBounds b;
  // With no monitors the defaults stay, which are the widest extent and coordinates allowed.
  if (monitors.empty()) return b;
  double widest = 0, tallest = 0;
  double left = kMaxWindowCoordinate, top = kMaxWindowCoordinate;
  double right = -kMaxWindowCoordinate, bottom = -kMaxWindowCoordinate;
  for (const auto& m : monitors) {
    // A scale factor of zero or below counts as 1, so the division stays finite.
    double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    double w = m.width / scale, h = m.height / scale, x = m.x / scale, y = m.y / scale;
    widest = std::max(widest, w), tallest = std::max(tallest, h);
    left = std::min(left, x), top = std::min(top, y);
    right = std::max(right, x + w), bottom = std::max(bottom, y + h);
  }
  // When all monitors are under one logical pixel wide, or all under one tall, the defaults stay.
  if (widest < 1 || tallest < 1) return b;
  // Example: one 3840 by 2160 monitor at the origin with scale 2 is 1920 by 1080 logical. That
  // gives a maximum of 7680 by 4320, x from -7680 to 9600 and y from -4320 to 5400.
  b.max_width = std::min(kMaxWindowExtent, kMonitorsPerWindowSide * widest);
  b.max_height = std::min(kMaxWindowExtent, kMonitorsPerWindowSide * tallest);
  b.min_x = std::clamp(left - b.max_width, -kMaxWindowCoordinate, kMaxWindowCoordinate);
  // The lower end of this clamp is min_x (min_y below), so max never falls under min and
  // clamp_value always gets an ordered range.
  b.max_x = std::clamp(right + b.max_width, b.min_x, kMaxWindowCoordinate);
  b.min_y = std::clamp(top - b.max_height, -kMaxWindowCoordinate, kMaxWindowCoordinate);
  b.max_y = std::clamp(bottom + b.max_height, b.min_y, kMaxWindowCoordinate);
  return b;
}

namespace {

// NaN (never from JSON, but from arithmetic on it) takes the low end.
double clamp_value(double v, double low, double high) {
  return std::isnan(v) ? low : std::clamp(v, low, high);
}

}  // namespace

LogicalSize clamp_size(LogicalSize size, const WindowBounds& bounds) {
  // Each side is at least 1 logical pixel, and an infinite side clamps to an end.
  return {clamp_value(size.width, 1, bounds.max_width), clamp_value(size.height, 1, bounds.max_height)};
}

LogicalPoint clamp_position(LogicalPoint point, const WindowBounds& bounds) {
  return {clamp_value(point.x, bounds.min_x, bounds.max_x), clamp_value(point.y, bounds.min_y, bounds.max_y)};
}

// Holds only weak pointers, so a handle keeps neither the application nor the backend's window
// alive.
Window::Window(std::weak_ptr<AppCore> core, std::string label, std::weak_ptr<WindowOps> ops)
    : core_(std::move(core)), label_(std::move(label)), ops_(std::move(ops)) {}

AppHandle Window::app_handle() const {
  // The locked pointer is null once the application core is gone.
  return AppHandle(core_.lock());
}

Status Window::show() {
  return run<Status>([](WindowOps& w) { return w.show(); });
}
Status Window::hide() {
  return run<Status>([](WindowOps& w) { return w.hide(); });
}
Status Window::unminimize() {
  return run<Status>([](WindowOps& w) { return w.unminimize(); });
}
Status Window::minimize() {
  return run<Status>([](WindowOps& w) { return w.minimize(); });
}
Status Window::set_focus() {
  return run<Status>([](WindowOps& w) { return w.set_focus(); });
}
Status Window::set_always_on_top(bool on) {
  return run<Status>([on](WindowOps& w) { return w.set_always_on_top(on); });
}
Status Window::set_skip_taskbar(bool skip) {
  return run<Status>([skip](WindowOps& w) { return w.set_skip_taskbar(skip); });
}
namespace {

// A failed monitor query gives an empty list and so the default bounds.
WindowBounds bounds_of(WindowOps& w) {
  auto monitors = w.available_monitors();
  return window_bounds(monitors ? monitors.value() : std::vector<Monitor>{});
}

}  // namespace

Status Window::set_position(LogicalPoint p) {
  // The position is clamped on the event-loop thread, just before the backend places the window.
  return run<Status>([p](WindowOps& w) { return w.set_position(clamp_position(p, bounds_of(w))); });
}
Status Window::set_size(LogicalSize s) {
  return run<Status>([s](WindowOps& w) { return w.set_size(clamp_size(s, bounds_of(w))); });
}
Status Window::request_user_attention(bool urgent) {
  return run<Status>([urgent](WindowOps& w) { return w.request_user_attention(urgent); });
}
Status Window::start_dragging() {
  return run<Status>([](WindowOps& w) { return w.start_dragging(); });
}
Status Window::close() {
  return run<Status>([](WindowOps& w) { return w.close(); });
}
Result<bool> Window::is_visible() {
  return run<Result<bool>>([](WindowOps& w) { return w.is_visible(); });
}
Result<bool> Window::is_focused() {
  return run<Result<bool>>([](WindowOps& w) { return w.is_focused(); });
}
Result<bool> Window::is_minimized() {
  return run<Result<bool>>([](WindowOps& w) { return w.is_minimized(); });
}
Result<PhysicalPosition> Window::outer_position() {
  return run<Result<PhysicalPosition>>([](WindowOps& w) { return w.outer_position(); });
}
Result<PhysicalSize> Window::inner_size() {
  return run<Result<PhysicalSize>>([](WindowOps& w) { return w.inner_size(); });
}
Result<double> Window::scale_factor() {
  return run<Result<double>>([](WindowOps& w) { return w.scale_factor(); });
}
Result<std::optional<Monitor>> Window::primary_monitor() {
  return run<Result<std::optional<Monitor>>>([](WindowOps& w) { return w.primary_monitor(); });
}

}  // namespace harvelo::fw
