// "plugin:window|…": queries and operations on a window, the calling one unless `label` names
// another.
#include <fmt/format.h>

#include "framework/plugins/core/command_table.hpp"
#include "framework/plugins/core/core_plugins.hpp"

namespace harvelo::fw {
namespace {

// What a command answers on a desktop that lacks the feature behind it.
ImmediateBody constant(Json value) {
  // The target window is still resolved, so a bad `label` fails as it does for other commands.
  // Only then is the captured value answered, copied at each call.
  return [value = std::move(value)](const Call& call) -> Result<Json> {
    if (auto window = target_window(call); !window) return window.error();
    return value;
  };
}

// Falls back to 1.0 when the scale query failed or gave zero or less. An error or 0 gives 1.0,
// while 2.0 stays 2.0, so the argument parsers always get a positive factor.
double usable_scale(const Result<double>& scale) {
  return scale && scale.value() > 0 ? scale.value() : 1.0;
}

Result<Json> set_position(const Call& call) {
  auto window = target_window(call);
  if (!window) return window.error();
  // The scale comes before parsing because position_arg takes it as a parameter; set_size below
  // keeps the same order.
  auto position = position_arg(call, usable_scale(window.value()->scale_factor()));
  if (!position) return position.error();
  return null_of(window.value()->set_position(position.value()));
}

Result<Json> set_size(const Call& call) {
  auto window = target_window(call);
  if (!window) return window.error();
  auto size = size_arg(call, usable_scale(window.value()->scale_factor()));
  if (!size) return size.error();
  return null_of(window.value()->set_size(size.value()));
}

Result<Json> set_always_on_top(const Call& call) {
  auto window = target_window(call);
  if (!window) return window.error();
  // `value` is required; a missing or non-boolean value fails before the window is touched.
  auto value = call.args.boolean("value");
  if (!value) return value.error();
  return null_of(window.value()->set_always_on_top(value.value()));
}

Result<Json> theme(const Call& call) {
  auto window = target_window(call);
  if (!window) return window.error();
  // run hands the lambda the window's WindowOps. An empty optional answers null, Dark answers
  // "dark", and every other theme answers "light".
  auto theme = window.value()->run<Result<std::optional<Theme>>>([](WindowOps& w) { return w.theme(); });
  if (!theme) return theme.error();
  if (!theme.value()) return Json(nullptr);
  return Json(*theme.value() == Theme::Dark ? "dark" : "light");
}

Result<Json> monitor_from_point(const Call& call) {
  auto window = target_window(call);
  if (!window) return window.error();
  // Both coordinates are required and are parsed before any monitor is queried.
  auto x = call.args.number("x");
  if (!x) return x.error();
  auto y = call.args.number("y");
  if (!y) return y.error();
  auto monitors =
      window.value()->run<Result<std::vector<Monitor>>>([](WindowOps& w) { return w.available_monitors(); });
  if (!monitors) return monitors.error();
  // Answers the first monitor, in available_monitors order, that contains the point, or null when
  // none does.
  for (const auto& m : monitors.value())
    if (m.contains(x.value(), y.value())) return to_json(m);
  return Json(nullptr);
}

// Resolves no target window: it answers every open window's label, whatever `label` is passed.
Result<Json> get_all_windows(const Call& call) {
  Json labels = Json::array();
  for (const auto& w : call.app.windows()) labels.push_back(w->label());
  return labels;
}

}  // namespace

// Registers these commands under the name "window"; the bodies are the functions above, constant
// values, or WindowOps members wrapped by window_command.
std::unique_ptr<Plugin> window_plugin() {
  CommandTable commands = {
      {"get_all_windows", get_all_windows},
      {"scale_factor", window_command(&WindowOps::scale_factor)},
      {"inner_position", window_command(&WindowOps::inner_position)},
      {"outer_position", window_command(&WindowOps::outer_position)},
      {"inner_size", window_command(&WindowOps::inner_size)},
      {"outer_size", window_command(&WindowOps::outer_size)},
      {"is_fullscreen", window_command(&WindowOps::is_fullscreen)},
      {"is_minimized", window_command(&WindowOps::is_minimized)},
      {"is_maximized", window_command(&WindowOps::is_maximized)},
      {"is_focused", window_command(&WindowOps::is_focused)},
      {"is_decorated", window_command(&WindowOps::is_decorated)},
      {"is_resizable", window_command(&WindowOps::is_resizable)},
      {"is_maximizable", window_command(&WindowOps::is_maximizable)},
      {"is_minimizable", window_command(&WindowOps::is_minimizable)},
      {"is_closable", window_command(&WindowOps::is_closable)},
      {"is_visible", window_command(&WindowOps::is_visible)},
      {"is_enabled", window_command(&WindowOps::is_enabled)},
      {"is_always_on_top", window_command(&WindowOps::is_always_on_top)},
      {"title", window_command(&WindowOps::title)},
      {"current_monitor", window_command(&WindowOps::current_monitor)},
      {"primary_monitor", window_command(&WindowOps::primary_monitor)},
      {"monitor_from_point", monitor_from_point},
      {"available_monitors", window_command(&WindowOps::available_monitors)},
      {"cursor_position", window_command(&WindowOps::cursor_position)},
      {"theme", theme},
      // Mobile systems name their activities and scenes; a desktop window has neither.
      {"activity_name", constant(nullptr)},
      {"scene_identifier", constant(nullptr)},
      {"internal_toggle_maximize", window_command(&WindowOps::toggle_maximize)},
      {"hide", window_command(&WindowOps::hide)},
      {"show", window_command(&WindowOps::show)},
      {"set_focus", window_command(&WindowOps::set_focus)},
      {"unminimize", window_command(&WindowOps::unminimize)},
      {"start_dragging", window_command(&WindowOps::start_dragging)},
      {"set_always_on_top", set_always_on_top},
      {"set_position", set_position},
      {"set_size", set_size},
  };
  return std::make_unique<TablePlugin>("window", std::move(commands));
}

}  // namespace harvelo::fw
