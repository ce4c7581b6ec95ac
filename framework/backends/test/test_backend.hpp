// An in-process backend for unit tests: windows are records in memory, every emitted event is
// recorded per window, any window operation can be made to fail once, and the test drives
// the event loop itself (the constructing thread is the event-loop thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"

namespace harvelo::fw::test {

struct WindowRecord {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool attention = false;
  bool maximized = false;
  bool webview_visible = true;
  bool devtools_open = false;
  bool closed = false;
  LogicalPoint position;
  LogicalSize size;
  std::vector<std::string> operations;  // names of the operations that succeeded, in order
};

struct EmittedEvent {
  std::optional<std::string> target;  // unset: sent to every window
  std::string event;
  Json payload;
  std::string text;  // the payload as the page receives it
};

struct TrayRecord {
  TrayDescription description;
  TrayCallbacks callbacks;
  bool alive = true;  // false once the application let go of the icon
};

class TestBackend final : public Backend {
 public:
  TestBackend();

  // Backend
  void attach(BackendHost* host, const Context* context) override;
  int run() override;
  bool post(std::function<void()> fn) override;
  bool is_loop_thread() const override;
  void quit(int code) override;
  Result<std::shared_ptr<WindowOps>> create_window(const WindowConfig& config) override;
  Status emit(const std::optional<std::string>& label, const std::string& event, const Json& payload) override;
  Status emit_ordered(const std::optional<std::string>& label, const std::string& event,
                      const OrderedJson& payload) override;
  Result<uint64_t> listen(const std::string& label, const std::string& event, uint64_t handler) override;
  Status unlisten(const std::string& label, const std::string& event, uint64_t event_id) override;
  Status unlisten_handler(const std::string& label, const std::string& event, uint64_t handler) override;
  // Records the request (fail_next("*", "start_process", ...) makes it fail); the process goes on.
  Status start_process(const std::string& executable, const std::vector<std::string>& args) override;
  void end_process(int code) override;
  Result<std::shared_ptr<TrayOps>> create_tray(const TrayDescription& description, TrayCallbacks callbacks) override;

  // Test driving (event-loop thread = the test thread).
  // Makes the loop ready without blocking: creates the configured windows and runs the setup hook.
  Status start();
  // Runs queued closures; returns how many ran.
  size_t pump();
  // Pumps until `done` holds or `timeout` passes; returns `done()`.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // A page of window `label` invokes a command; pumps until the answer arrives.
  InvokeAnswer invoke(const std::string& label, const std::string& command, Json args = Json::object(),
                      bool local_origin = true);
  InvokeAnswer invoke_bytes(const std::string& label, const std::string& command, std::vector<uint8_t> bytes);
  // Starts a call without waiting; the answer lands in the returned slot.
  std::shared_ptr<std::optional<InvokeAnswer>> invoke_async(const std::string& label, const std::string& command,
                                                            Json args = Json::object(), bool local_origin = true);
  std::shared_ptr<std::optional<InvokeAnswer>> invoke_async(InvokeRequest request);
  // The web process of window `label` ends (a crash): its listeners go and the page reloads.
  void end_web_content(const std::string& label);
  // The page of window `label` navigates or reloads: the listeners it registered go with it.
  void replace_page(const std::string& label);
  // The process receives a termination signal.
  void signal(int number) { host_->on_quit_signal(number); }
  // The user asks to close a window; returns whether it closed.
  bool request_close(const std::string& label);
  // The user moves or resizes a window (logical pixels); the framework hears of it as from a
  // window manager.
  void move_window(const std::string& label, LogicalPoint position);
  void resize_window(const std::string& label, LogicalSize size);

  // The user acts on tray icon `id`: chooses a menu item, or the pointer does something.
  void choose_tray_item(const std::string& id, const std::string& item);
  void tray_icon_event(const std::string& id, TrayIconEvent event);

  // Fault injection: the next `operation` ("show", "hide", "unminimize", "set_focus",
  // "set_always_on_top", "set_skip_taskbar", "set_position", "set_size", "is_visible",
  // "primary_monitor", "emit", "create", "create_tray") on `label` (the icon's id for
  // "create_tray") fails with `text`.
  void fail_next(const std::string& label, const std::string& operation, const std::string& text);
  void set_primary_monitor(std::optional<Monitor> monitor);
  // The display's monitors besides the primary one (every monitor when no primary is set).
  void set_other_monitors(std::vector<Monitor> monitors) { other_monitors_ = std::move(monitors); }
  void set_cursor(PhysicalPosition p) { cursor_ = p; }
  void set_theme(std::optional<Theme> theme) { theme_ = theme; }

  // Observation (event-loop thread).
  WindowRecord* window(const std::string& label);
  TrayRecord* tray(const std::string& id);
  std::vector<EmittedEvent> events_for(const std::string& label) const;  // delivered to that label
  std::vector<EmittedEvent> events_named(const std::string& label, const std::string& event) const;
  const std::vector<EmittedEvent>& all_events() const { return events_; }
  // The page callbacks registered for `event` in window `label`, by listener id.
  std::map<uint64_t, uint64_t> listeners(const std::string& label, const std::string& event) const;
  void clear_events() { events_.clear(); }
  std::optional<int> exit_code() const { return exit_code_; }
  size_t windows_created() const { return windows_created_; }
  // The executables that restarts asked to start, in order (any thread).
  std::vector<std::string> restarts() const;
  // The exit codes that restarts ended with, in order (any thread).
  std::vector<int> restart_ends() const;

  // Internal: the user changes a window's geometry (`apply`), then the framework hears `kind`.
  void reshape_window(const std::string& label, WindowEvent::Kind kind,
                      const std::function<void(WindowRecord&)>& apply);
  // Internal: fault check for the window records.
  std::optional<Error> take_fault(const std::string& label, const std::string& operation);
  std::optional<Monitor> primary_monitor() const { return monitor_; }
  std::vector<Monitor> monitors() const;
  PhysicalPosition cursor() const { return cursor_; }
  std::optional<Theme> theme() const { return theme_; }

 private:
  BackendHost* host_ = nullptr;
  const Context* context_ = nullptr;
  std::thread::id loop_thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::optional<int> exit_code_;
  std::map<std::string, std::shared_ptr<WindowRecord>> windows_;
  std::map<std::string, std::shared_ptr<TrayRecord>> trays_;
  std::vector<EmittedEvent> events_;
  std::map<std::pair<std::string, std::string>, std::deque<std::string>> faults_;
  std::optional<Monitor> monitor_;
  std::vector<Monitor> other_monitors_;
  PhysicalPosition cursor_;
  std::optional<Theme> theme_ = Theme::Light;
  uint64_t next_event_id_ = 1;
  std::map<std::pair<std::string, std::string>, std::map<uint64_t, uint64_t>> listeners_;
  size_t windows_created_ = 0;
  std::vector<std::string> restarts_;  // guarded by mutex_
  std::vector<int> restart_ends_;      // guarded by mutex_
};

}  // namespace harvelo::fw::test
