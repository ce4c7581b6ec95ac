/*
 * Relays alerts, connection state and visibility to the page of the compact window, and creates,
 * shows, hides and places that window. broadcast_alert sends an alert at once when the page has
 * reported ready, and otherwise holds it in AppState's alert buffer, keeping only the newest
 * kAlertBufferCapacity alerts. pip_ready sets the ready flag and sends out the held alerts. It
 * then resends the stored connection state and visibility flag, which the page may have missed.
 * pip_closing clears the flag and drops the buffer. Window creation runs under pip_create_lock and
 * checks again once it holds it.
 */
#include "src/commands/pip.hpp"

#include <cmath>
#include <vector>

#include "framework/log.hpp"
#include "src/log_targets.hpp"
#include "src/state.hpp"

namespace harvelo {
namespace {

using fw::AppHandle;
using fw::Json;
using fw::Status;

// Default window size, and its margins from the right and bottom edges of the primary monitor,
// used by default_pip_position.
constexpr std::string_view kTarget = targets::pip;
constexpr double kPipWidth = 360;
constexpr double kPipHeight = 540;
constexpr double kRightMargin = 32;
constexpr double kBottomMargin = 96;
constexpr std::pair<double, double> kFallbackPosition{100, 100};

// Show, unminimize, focus, always on top; stops at the first failure. A desktop that keeps no
// window on top (Wayland) costs a warning, as on creation: the window is forward all the same.
Status bring_forward(const AppHandle& app, fw::Window& window) {
  // Each step returns its failure at once, so a failed show leaves the focus and on-top state
  // untouched.
  if (auto s = window.show(); !s) return s;
  if (auto s = window.unminimize(); !s) return s;
  if (auto s = window.set_focus(); !s) return s;
  if (auto s = window.set_always_on_top(true); !s) {
    // Only the desktop's not-supported error is forgiven; any other on-top failure is returned.
    if (!fw::is_not_supported_on_this_desktop(s.error())) return s;
    log::warn(kTarget, "[open_pip_window] set_always_on_top failed: {}", s.error().text);
  }
  // The visibility flag is raised only after every step has succeeded.
  set_pip_visible(app, true);
  return {};
}

}  // namespace

Status broadcast_alert(const AppHandle& app, Json alert) {
  // With no window the alert is dropped and success is returned, because there is no page to hold
  // it for.
  if (!app.get_window(kPipLabel)) return {};
  auto& state = app.state<AppState>();
  // A ready page gets the alert directly, and an emit failure is returned to the caller.
  if (state.pip_is_ready.load()) {
    if (auto s = app.emit_to(kPipLabel, "new-alert", alert); !s) return s;
    return {};
  }
  // A lock broken by an earlier exception fails the call instead of touching the buffer.
  auto buffer = state.alert_buffer.lock();
  if (buffer.broken()) return fw::Error{kPoisonedLock};
  buffer->push_back(std::move(alert));
  // Each call adds one alert, so with capacity 200 the 201st alert makes dropped equal 1 and
  // removes the oldest from the front.
  if (buffer->size() > kAlertBufferCapacity) {
    size_t dropped = buffer->size() - kAlertBufferCapacity;
    buffer->erase(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(dropped));
    log::warn(kTarget, "[broadcast_alert] PiP buffer exceeded {}, dropped {} oldest entries", kAlertBufferCapacity,
              dropped);
  }
  return {};
}

Status pip_ready(const AppHandle& app) {
  auto& state = app.state<AppState>();
  // The flag is raised before the buffer is drained, so alerts that arrive from now on are emitted
  // instead of being queued into a buffer that is being emptied.
  state.pip_is_ready.store(true);

  std::deque<Json> alerts;
  {
    auto buffer = state.alert_buffer.lock();
    if (buffer.broken()) return fw::Error{kPoisonedLock};
    // Swapping empties the shared buffer under the lock, and the emits then run with the mutex
    // released.
    alerts.swap(*buffer);
  }
  if (!alerts.empty()) {
    log::info(kTarget, "[pip_ready] flushing {} buffered alerts", alerts.size());
    for (const auto& alert : alerts) {
      // An emit failure is only logged, and the remaining alerts are still sent.
      if (auto s = app.emit_to(kPipLabel, "new-alert", alert); !s)
        log::warn(kTarget, "[pip_ready] emit_to failed: {}", s.error().text);
    }
  }

  std::string connection;
  {
    // The state is copied under the lock and sent after it is released.
    auto stored = state.connection_state.lock();
    if (stored.broken()) return fw::Error{kPoisonedLock};
    connection = *stored;
  }
  if (auto s = app.emit_to(kPipLabel, "harvelo://connection-state", connection); !s)
    log::warn(kTarget, "[pip_ready] emit_to (connection-state) failed: {}", s.error().text);
  // The page is told the current visibility, which it may have missed before it was ready.
  if (auto s = app.emit_to(kPipLabel, "pip://visibility", state.pip_is_visible.load()); !s)
    log::warn(kTarget, "[pip_ready] emit_to (visibility) failed: {}", s.error().text);
  return {};
}

void pip_closing(const AppHandle& app) {
  auto& state = app.state<AppState>();
  state.pip_is_ready.store(false);
  auto buffer = state.alert_buffer.lock();
  // A broken lock skips the clear, and the call still finishes without an error.
  if (!buffer.broken()) buffer->clear();
}

Status set_connection_state(const AppHandle& app, const std::string& new_state) {
  {
    auto stored = app.state<AppState>().connection_state.lock();
    if (stored.broken()) return fw::Error{kPoisonedLock};
    // Storing the same value twice, for example two reports of the same state in a row, stops here
    // and sends only one event.
    if (*stored == new_state) return {};
    *stored = new_state;
  }
  // A failed emit is only logged; the new state is already stored and will be resent at the next
  // pip_ready.
  if (auto s = app.emit_to(kPipLabel, "harvelo://connection-state", new_state); !s)
    log::warn(kTarget, "[set_connection_state] emit_to failed: {}", s.error().text);
  return {};
}

void set_pip_visible(const AppHandle& app, bool visible) {
  // Swap and send on the event-loop thread, whoever calls: two callers on different threads
  // then reach the page in the order of their swaps.
  (void)app.on_loop<Status>([&app, visible]() -> Status {
    // exchange returns the old value, so only a real change sends an event.
    bool previous = app.state<AppState>().pip_is_visible.exchange(visible);
    if (previous == visible) return {};
    if (auto s = app.emit_to(kPipLabel, "pip://visibility", visible); !s)
      log::warn(kTarget, "[set_pip_visible] emit_to failed: {}", s.error().text);
    return {};
  });
}

bool is_pip_visible(const AppHandle& app) {
  auto window = app.get_window(kPipLabel);
  if (!window) return false;
  // An error while asking counts as hidden.
  auto visible = window->is_visible();
  return visible.ok() && visible.value();
}

// The window starts hidden and without decorations, and it cannot be maximised or shrunk below 280
// by 360. The browser argument lets the page play sound without a user gesture.
fw::WindowConfig pip_window_config(double x, double y) {
  fw::WindowConfig config;
  config.label = kPipLabel;
  config.url = "feed/compact";
  config.title = "Harvelo \u2014 Compact";
  config.width = kPipWidth;
  config.height = kPipHeight;
  config.min_width = 280;
  config.min_height = 360;
  config.x = x;
  config.y = y;
  config.resizable = true;
  config.maximizable = false;
  config.visible = false;
  config.decorations = false;
  config.additional_browser_args = "--autoplay-policy=no-user-gesture-required";
  return config;
}

fw::Task<Status> open_pip_window(AppHandle app) {
  // Fast path without the lock: an existing window is only brought forward.
  if (auto window = app.get_window(kPipLabel)) co_return bring_forward(app, *window);

  auto guard = co_await app.state<AppState>().pip_create_lock.lock();
  // The check is repeated under the lock, so when two calls race, the second brings forward the
  // window the first created instead of building another.
  if (auto window = app.get_window(kPipLabel)) co_return bring_forward(app, *window);

  auto [x, y] = default_pip_position(app);
  // The new window stays hidden, and the visibility flag is left alone; show_pip_window shows it.
  auto created = app.create_window(pip_window_config(x, y));
  if (!created) co_return fw::Error{fmt::format("Failed to create PiP window: {}", created.error().text)};
  auto& window = *created.value();
  // Taskbar and on-top failures only warn, because the window exists and works without them.
  if (auto s = window.set_skip_taskbar(true); !s)
    log::warn(kTarget, "[open_pip_window] set_skip_taskbar failed: {}", s.error().text);
  if (auto s = window.set_always_on_top(true); !s)
    log::warn(kTarget, "[open_pip_window] set_always_on_top failed: {}", s.error().text);
  co_return Status{};
}

Status show_pip_window(const AppHandle& app) {
  auto window = app.get_window(kPipLabel);
  // Showing needs the window and fails without one, unlike hiding.
  if (!window) return fw::Error{"PiP window not found"};
  if (auto s = window->show(); !s) return s;
  if (auto s = window->set_focus(); !s) return s;
  set_pip_visible(app, true);
  return {};
}

Status hide_pip_window(const AppHandle& app) {
  // Hiding with no window still lowers the flag and succeeds.
  if (auto window = app.get_window(kPipLabel)) {
    if (auto s = window->hide(); !s) return s;
  }
  set_pip_visible(app, false);
  return {};
}

Status set_pip_geometry(const AppHandle& app, double x, double y, double width, double height) {
  auto window = app.get_window(kPipLabel);
  if (!window) return fw::Error{"PiP window not found"};
  // The position is set first, so a failed resize leaves the window moved but not resized.
  if (auto s = window->set_position({x, y}); !s) return s;
  if (auto s = window->set_size({width, height}); !s) return s;
  return {};
}

void focus_main_window(const AppHandle& app) {
  // With no main window this does nothing, and each step's failure is ignored.
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

std::pair<double, double> default_pip_position(const AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) return kFallbackPosition;
  auto monitor = main->primary_monitor();
  if (!monitor || !monitor.value()) return kFallbackPosition;
  const auto& m = *monitor.value();
  // The monitor's pixels are divided by its scale factor to get logical units. A 3840 by 2160
  // monitor at scale 2 gives x = 1920 − 360 − 32 = 1528 and y = 1080 − 540 − 96 = 444.
  double x = static_cast<double>(m.width) / m.scale_factor - kPipWidth - kRightMargin;
  double y = static_cast<double>(m.height) / m.scale_factor - kPipHeight - kBottomMargin;
  // NaN or negative values become 0, so on a monitor narrower than 392 logical units the window
  // sits at the left edge.
  auto clamp = [](double v) { return (std::isnan(v) || v < 0) ? 0.0 : v; };
  return {clamp(x), clamp(y)};
}

}  // namespace harvelo
