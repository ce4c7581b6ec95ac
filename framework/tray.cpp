/*
 * Validates menu items, menus and a tray icon description, then hands the icon to the application
 * together with callbacks that reach the user's handlers.
 */
#include "framework/tray.hpp"

#include <fmt/format.h>

#include <set>

#include "framework/app.hpp"

namespace harvelo::fw {

Result<MenuItem> MenuItem::make(std::string id, std::string text, bool enabled,
                                std::optional<std::string> accelerator) {
  if (id.empty()) return Error{"a menu item needs an id"};
  if (text.empty()) return Error{fmt::format("menu item `{}` needs a text", id)};
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Result<Menu> Menu::with_items(std::vector<MenuItem> items) {
  std::set<std::string> ids;
  for (const auto& item : items)
    if (!ids.insert(item.id).second) return Error{fmt::format("two menu items have the id `{}`", item.id)};
  return Menu{std::move(items)};
}

Result<std::shared_ptr<TrayIcon>> TrayIconBuilder::build(const AppHandle& app) {
  if (description_.id.empty()) return Error{"a tray icon needs an id"};
  // The RGBA data must hold four bytes per pixel, counted in size_t: a 16 by 16 picture needs 1024
  // bytes.
  if (description_.icon.width == 0 || description_.icon.height == 0 ||
      description_.icon.rgba.size() != size_t{description_.icon.width} * description_.icon.height * 4)
    return Error{fmt::format("tray icon `{}` needs a picture", description_.id)};
  // The handlers get a full handle for each event only: the icon lives inside the application.
  TrayCallbacks callbacks;
  // Each event locks the weak handle. Once the application is gone, or when no handler was set,
  // the event is dropped.
  callbacks.menu = [weak = app.downgrade(), handler = on_menu_](const std::string& item) {
    auto live = weak.lock();
    if (live && handler) handler(live, MenuEvent{item});
  };
  callbacks.icon = [weak = app.downgrade(), handler = on_icon_](const TrayIconEvent& event) {
    auto live = weak.lock();
    if (live && handler) handler(live, event);
  };
  callbacks.failed = [weak = app.downgrade(), handler = on_failure_](const std::string& error) {
    auto live = weak.lock();
    if (live && handler) handler(live, error);
  };
  // The result of create_tray is returned unchanged.
  return app.create_tray(description_, std::move(callbacks));
}

}  // namespace harvelo::fw
