/*
 * Builds the tray icon and routes its menu choices and icon clicks. setup_tray turns the fixed
 * item table into a menu, takes the window icon from the context and registers both handlers, plus
 * a late-failure callback that logs the same way a failed build does. Menu ids map to showing,
 * hiding, a manual update check or quitting.
 */
#include "src/tray.hpp"

#include <cstdio>
#include <cstdlib>

#include "framework/log.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/lib.hpp"
#include "src/log_targets.hpp"
#include "src/updater/updater.hpp"

namespace harvelo {
namespace {

struct ItemSpec {
  const char* id;
  const char* text;
};
// The table order is the menu order, and each id is what on_tray_menu_event matches.
constexpr ItemSpec kItems[] = {
    {"open", "Open Harvelo"},
    {"check-updates", "Check for updates"},
    {"hide", "Hide"},
    {"quit", "Quit"},
};

}  // namespace

fw::Status setup_tray(const fw::AppHandle& app) {
  std::vector<fw::MenuItem> items;
  for (const auto& spec : kItems) {
    auto item = fw::MenuItem::make(spec.id, spec.text, true);
    if (!item) return item.error();
    items.push_back(std::move(item.value()));
  }
  auto menu = fw::Menu::with_items(std::move(items));
  if (!menu) return menu.error();

  const fw::Icon& icon = app.context().default_window_icon;
  // An empty icon is not reported as a status: the process aborts instead.
  if (icon.rgba.empty()) {
    std::fprintf(stderr, "missing default icon\n");
    std::abort();
  }
  auto tray =
      fw::TrayIconBuilder("main-tray")
          .icon(icon)
          .tooltip(app.context().package.product_name)
          .menu(std::move(menu.value()))
          .show_menu_on_left_click(false)
          .on_menu_event(on_tray_menu_event)
          .on_tray_icon_event(on_tray_icon_event)
          .on_late_failure([](const fw::AppHandle&, const std::string& error) { log_tray_build_failure(error); })
          .build(app);
  if (!tray) return tray.error();
  return {};
}

void log_tray_build_failure(const std::string& error) {
  log::error(targets::app, "[setup] tray build failed: {}", error);
}

void on_tray_menu_event(const fw::AppHandle& app, const fw::MenuEvent& event) {
  if (event.id == "open") {
    show_main_window(app);
  } else if (event.id == "check-updates") {
    spawn_update_task(app, tray_update_check(app));
  } else if (event.id == "hide") {
    if (auto main = app.get_window("main")) (void)main->hide();
  } else if (event.id == "quit") {
    request_quit(app);
  }
}

void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event) {
  using E = fw::TrayIconEvent;
  // Only the left button's release acts, so a press followed by a release toggles the window once.
  if (event.kind != E::Kind::Click || event.button != E::Button::Left || event.state != E::State::Up) return;
  auto main = app.get_window("main");
  if (!main) return;
  auto visible = main->is_visible();
  // A failed visibility query counts as hidden, so the window is shown.
  if (visible && visible.value()) {
    (void)main->hide();
  } else {
    show_main_window(app);
  }
}

}  // namespace harvelo
