// Windows addressed by label. `Window` is the handle the shell uses from any thread; every
// operation is carried out on the event-loop thread by the backend's `WindowOps`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace harvelo::fw {

class AppCore;
class AppHandle;

struct Monitor {
  std::string name;
  int32_t x = 0, y = 0;            // physical pixels
  uint32_t width = 0, height = 0;  // physical pixels
  double scale_factor = 1.0;
  int32_t work_x = 0, work_y = 0;
  uint32_t work_width = 0, work_height = 0;

  bool contains(double px, double py) const {
    return px >= x && py >= y && px < static_cast<double>(x) + width && py < static_cast<double>(y) + height;
  }
};

// The error of a window operation that the desktop does not allow a client (on Wayland, for
// example, placing its own window): "<what> is not supported on this desktop".
Error not_supported_on_this_desktop(std::string_view what);
bool is_not_supported_on_this_desktop(const Error& error);

// Logical pixels are physical pixels divided by the scale factor of the window's monitor.
struct LogicalPoint {
  double x = 0, y = 0;
};
struct LogicalSize {
  double width = 0, height = 0;
};
struct PhysicalPosition {
  int32_t x = 0, y = 0;
};
struct PhysicalSize {
  uint32_t width = 0, height = 0;
};

enum class Theme { Light, Dark };

// The range of window geometry the shell applies, whoever asks: no side of a window beyond
// 4 × the same side of the largest monitor (and never beyond kMaxWindowExtent, which the toolkit
// and the X protocol's 16-bit coordinates can represent with room for a position), no side below
// 1, and no corner further than that size outside the desktop (never beyond
// ±kMaxWindowCoordinate). Values are logical pixels; non-integral values are rounded later.
inline constexpr double kMaxWindowExtent = 16384;
inline constexpr double kMaxWindowCoordinate = 16383;
inline constexpr double kMonitorsPerWindowSide = 4;

struct WindowBounds {
  double max_width = kMaxWindowExtent, max_height = kMaxWindowExtent;
  double min_x = -kMaxWindowCoordinate, max_x = kMaxWindowCoordinate;
  double min_y = -kMaxWindowCoordinate, max_y = kMaxWindowCoordinate;
};
// The bounds on a desktop with these monitors (the widest ones when none is known).
WindowBounds window_bounds(const std::vector<Monitor>& monitors);
LogicalSize clamp_size(LogicalSize size, const WindowBounds& bounds);
LogicalPoint clamp_position(LogicalPoint point, const WindowBounds& bounds);

// What a backend implements for one window and its web view. Called on the event-loop thread
// only. Positions and sizes of the queries are physical pixels; the setters take logical ones.
class WindowOps {
 public:
  virtual ~WindowOps() = default;

  // Operations.
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status minimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_skip_taskbar(bool skip) = 0;
  virtual Status set_position(LogicalPoint p) = 0;
  virtual Status set_size(LogicalSize s) = 0;
  virtual Status request_user_attention(bool urgent) = 0;
  virtual Status start_dragging() = 0;
  // Maximizes, or restores a maximized window; nothing for a window that cannot be maximized.
  virtual Status toggle_maximize() = 0;
  virtual Status close() = 0;

  // State.
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<bool> is_resizable() = 0;
  virtual Result<bool> is_maximizable() = 0;
  virtual Result<bool> is_minimizable() = 0;
  virtual Result<bool> is_closable() = 0;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<bool> is_always_on_top() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<std::optional<Theme>> theme() = 0;

  // Geometry.
  virtual Result<PhysicalPosition> outer_position() = 0;  // the frame's top-left corner
  virtual Result<PhysicalPosition> inner_position() = 0;  // the content area's top-left corner
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<double> scale_factor() = 0;

  // The display the window is on.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;

  // The web view inside the window.
  virtual Status webview_show() = 0;
  virtual Status webview_hide() = 0;
  virtual Result<PhysicalPosition> webview_position() = 0;  // on the screen
  virtual Result<PhysicalSize> webview_size() = 0;
  // Opens or closes the web inspector where the build allows developer tools.
  virtual Status toggle_devtools() = 0;
};

// A cheap, copyable-by-pointer handle usable from any thread. Operations asked from another
// thread are posted to the event-loop thread and their result returned to the caller.
class Window {
 public:
  Window(std::weak_ptr<AppCore> core, std::string label, std::weak_ptr<WindowOps> ops);

  const std::string& label() const { return label_; }
  AppHandle app_handle() const;

  Status show();
  Status hide();
  Status unminimize();
  Status minimize();
  Status set_focus();
  Status set_always_on_top(bool on);
  Status set_skip_taskbar(bool skip);
  Status set_position(LogicalPoint p);
  Status set_size(LogicalSize s);
  Status request_user_attention(bool urgent);
  Status start_dragging();
  Status close();
  Result<bool> is_visible();
  Result<bool> is_focused();
  Result<bool> is_minimized();
  Result<PhysicalPosition> outer_position();
  Result<PhysicalSize> inner_size();
  Result<double> scale_factor();
  Result<std::optional<Monitor>> primary_monitor();

  // Runs `f` on the window's operations on the event-loop thread and returns its result (the
  // window's other operations are shorthands for it).
  template <class R>
  R run(std::function<R(WindowOps&)> f);

 private:
  std::weak_ptr<AppCore> core_;
  std::string label_;
  std::weak_ptr<WindowOps> ops_;
};

using WindowPtr = std::shared_ptr<Window>;

// A window event as the shell's handler sees it.
struct WindowEvent {
  // WebContentEnded: the view's web process ended (crash, memory limit); its page, with every
  // listener it registered, is gone, and the framework loads it again.
  enum class Kind { CloseRequested, Destroyed, Focused, Blurred, Moved, Resized, WebContentEnded, Other };
  Kind kind = Kind::Other;

  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

}  // namespace harvelo::fw
