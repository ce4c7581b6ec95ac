// "plugin:webview|…": the web view of a window (each window holds exactly one, under the
// window's label), and new web-view windows made from a page.
#include <fmt/format.h>

#include <algorithm>

#include "framework/plugins/core/command_table.hpp"
#include "framework/plugins/core/core_plugins.hpp"

namespace harvelo::fw {
namespace {

// Windows made from pages that may be open at once (each runs a web process of its own).
constexpr size_t kMaxPageWindows = 4;

// Lists every open window as a web view, with the window's label given as both the view label and
// the window label.
Result<Json> get_all_webviews(const Call& call) {
  Json views = Json::array();
  for (const auto& w : call.app.windows()) views.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
  return views;
}

// A page of the application: a path on its own origin, never another scheme or host.
bool is_app_path(std::string_view url) {
  if (url.starts_with("//")) return false;
  for (char c : url) {
    if (c == '/' || c == '?' || c == '#') break;
    if (c == ':') return false;
  }
  // A second pass over the whole string refuses control characters, DEL and backslashes anywhere,
  // even after '?' or '#'.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

// Copies a parsed optional argument into `out` only when it is present, so an absent key keeps the
// default already there. A parse error is passed on. This overload fills a std::optional field,
// the next one a plain field.
template <class T>
Status read_into(Result<std::optional<T>> value, std::optional<T>& out) {
  if (!value) return value.error();
  if (value.value()) out = *value.value();
  return {};
}

template <class T>
Status read_into(Result<std::optional<T>> value, T& out) {
  if (!value) return value.error();
  if (value.value()) out = *value.value();
  return {};
}

// Stops at the first invalid argument; only `label` is required.
Result<WindowConfig> window_config(const Call& call) {
  const Args& args = call.args;
  WindowConfig config;
  auto label = args.string("label");
  if (!label) return label.error();
  if (!valid_name(label.value()))
    return args.error("label", "a label is a non-empty string of alphanumeric characters, `-`, `/`, `:` and `_`");
  config.label = label.value();
  // The default page; the is_app_path check below applies to it as well as to a given url.
  config.url = "index.html";
  if (auto s = read_into(args.optional_string("url"), config.url); !s) return s.error();
  if (!is_app_path(config.url))
    return args.error("url", fmt::format("{} is not a page of the application", json_quoted(config.url)));
  for (auto [key, field] : {std::pair{"width", &config.width}, std::pair{"height", &config.height}}) {
    if (auto s = read_into(args.optional_number(key), *field); !s) return s.error();
    // Runs after read_into, so a default kept for an absent key is checked too.
    if (*field < 1) return args.error(key, fmt::format("invalid value: {}, expected at least 1", *field));
  }
  for (auto [key, field] : {std::pair{"x", &config.x}, std::pair{"y", &config.y}})
    if (auto s = read_into(args.optional_number(key), *field); !s) return s.error();
  // A position is all or nothing: with only x given the error names "y", and with only y given it
  // names "x".
  if (config.x.has_value() != config.y.has_value())
    return args.error(config.x ? "y" : "x", "a position needs both `x` and `y`");
  if (auto s = read_into(args.optional_string("title"), config.title); !s) return s.error();
  const std::pair<const char*, bool*> flags[] = {
      {"visible", &config.visible},           {"focus", &config.focus},
      {"resizable", &config.resizable},       {"decorations", &config.decorations},
      {"alwaysOnTop", &config.always_on_top}, {"skipTaskbar", &config.skip_taskbar},
      {"maximizable", &config.maximizable},   {"minimizable", &config.minimizable},
      {"closable", &config.closable},
  };
  for (auto [key, field] : flags)
    if (auto s = read_into(args.optional_boolean(key), *field); !s) return s.error();
  return config;
}

// A label of the application's own windows, even before it has opened one.
bool is_own_window_label(const Context& context, std::string_view label) {
  // A label is the application's own when own_window_labels lists it or a configured window has
  // it, whether or not that window is open.
  const auto& own = context.own_window_labels;
  if (std::find(own.begin(), own.end(), label) != own.end()) return true;
  return std::any_of(context.windows.begin(), context.windows.end(),
                     [&](const WindowConfig& configured) { return configured.label == label; });
}

// Windows made by pages: every window but the application's own.
size_t page_window_count(const AppHandle& app) {
  size_t count = 0;
  for (const auto& window : app.windows())
    if (!is_own_window_label(app.context(), window->label())) ++count;
  return count;
}

Result<Json> create_webview_window(const Call& call) {
  auto config = window_config(call);
  if (!config) return config.error();
  const std::string& label = config.value().label;
  // Checked before the limit, so a reserved label is refused even when no page window is open.
  if (is_own_window_label(call.app.context(), label))
    return call.args.error("label", fmt::format("the label `{}` is reserved for the application's own window", label));
  // The limit binds only new labels. With four page windows open, a new label "extra" is refused,
  // while the label of a window already open goes on to create_window.
  if (page_window_count(call.app) >= kMaxPageWindows && !call.app.get_window(config.value().label))
    return Error{fmt::format("at most {} windows made by pages may be open at once", kMaxPageWindows)};
  auto created = call.app.create_window(config.value());
  if (!created) return created.error();
  return Json(nullptr);
}

}  // namespace

// Registers these commands under the name "webview"; some map to the functions above, others to
// WindowOps members through window_command.
std::unique_ptr<Plugin> webview_plugin() {
  CommandTable commands = {
      {"get_all_webviews", get_all_webviews},
      {"webview_position", window_command(&WindowOps::webview_position)},
      {"webview_size", window_command(&WindowOps::webview_size)},
      {"internal_toggle_devtools", window_command(&WindowOps::toggle_devtools)},
      {"create_webview_window", create_webview_window},
      {"webview_hide", window_command(&WindowOps::webview_hide)},
      {"webview_show", window_command(&WindowOps::webview_show)},
  };
  return std::make_unique<TablePlugin>("webview", std::move(commands));
}

}  // namespace harvelo::fw
