// Tray icons: an icon in the desktop's notification area with a tooltip and a menu of plain
// items. The application keeps every icon it built until it ends; the backend draws it and
// reports the user's actions, which reach the handlers on the event-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/context.hpp"
#include "framework/result.hpp"

namespace harvelo::fw {

class AppHandle;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;

  // An error when the id or the text is empty.
  static Result<MenuItem> make(std::string id, std::string text, bool enabled,
                               std::optional<std::string> accelerator = std::nullopt);
};

struct Menu {
  std::vector<MenuItem> items;

  // An error when two items share an id.
  static Result<Menu> with_items(std::vector<MenuItem> items);
};

struct MenuEvent {
  std::string id;  // the chosen item's id
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  std::optional<Button> button;  // clicks only
  std::optional<State> state;    // "Click" only
  std::string id;                // the icon's id
  double x = 0, y = 0;           // the pointer, physical pixels, when known
};

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;
using TrayFailureHandler = std::function<void(const AppHandle&, const std::string& error)>;

// What a backend needs to show one icon.
struct TrayDescription {
  std::string id;
  Icon icon;
  std::string tooltip;
  Menu menu;
  bool show_menu_on_left_click = true;
};

// What a backend reports for one icon; called on the event-loop thread.
struct TrayCallbacks {
  std::function<void(const std::string& item_id)> menu;
  std::function<void(const TrayIconEvent&)> icon;
  // The icon could not be shown after all (the desktop's service failed after the build answered).
  std::function<void(const std::string& error)> failed;
};

// The backend's icon; the icon goes away with the last reference.
class TrayOps {
 public:
  virtual ~TrayOps() = default;
};

class TrayIcon {
 public:
  explicit TrayIcon(std::string id, std::shared_ptr<TrayOps> ops) : id_(std::move(id)), ops_(std::move(ops)) {}
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::shared_ptr<TrayOps> ops_;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id) { description_.id = std::move(id); }
  TrayIconBuilder& icon(Icon icon) { return description_.icon = std::move(icon), *this; }
  TrayIconBuilder& tooltip(std::string text) { return description_.tooltip = std::move(text), *this; }
  TrayIconBuilder& menu(Menu menu) { return description_.menu = std::move(menu), *this; }
  TrayIconBuilder& show_menu_on_left_click(bool on) { return description_.show_menu_on_left_click = on, *this; }
  TrayIconBuilder& on_menu_event(MenuEventHandler handler) { return on_menu_ = std::move(handler), *this; }
  TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler handler) { return on_icon_ = std::move(handler), *this; }
  // Called when the icon fails after `build` succeeded: a backend that reaches the desktop's
  // service in the background learns only then that it cannot show the icon.
  TrayIconBuilder& on_late_failure(TrayFailureHandler handler) { return on_failure_ = std::move(handler), *this; }

  // Builds the icon on the event-loop thread; the application keeps it until it ends.
  Result<std::shared_ptr<TrayIcon>> build(const AppHandle& app);

 private:
  TrayDescription description_;
  MenuEventHandler on_menu_;
  TrayIconEventHandler on_icon_;
  TrayFailureHandler on_failure_;
};

}  // namespace harvelo::fw
