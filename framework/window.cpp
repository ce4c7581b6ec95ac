#include "framework/window.hpp"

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

bool is_not_supported_on_this_desktop(const Error& error) {
  return error.text.ends_with(kNotSupported);
}

Window::Window(std::weak_ptr<AppCore> core, std::string label, std::weak_ptr<WindowOps> ops)
    : core_(std::move(core)), label_(std::move(label)), ops_(std::move(ops)) {}

AppHandle Window::app_handle() const {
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
Status Window::set_position(LogicalPoint p) {
  return run<Status>([p](WindowOps& w) { return w.set_position(p); });
}
Status Window::set_size(LogicalSize s) {
  return run<Status>([s](WindowOps& w) { return w.set_size(s); });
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
