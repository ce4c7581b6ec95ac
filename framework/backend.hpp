// The platform side of the framework. A backend owns the event loop and the native windows
// with their web views; the platform-neutral core (app.hpp) drives it. Only backend
// implementations include platform headers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/context.hpp"
#include "framework/invoke.hpp"
#include "framework/result.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace harvelo::fw {

// What the core offers the backend; called on the event-loop thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The loop is running: create the configured windows and run the setup hook. An error ends
  // the process with exit code 101.
  virtual Status on_loop_ready() = 0;
  virtual void on_invoke(InvokeRequest request, Responder responder) = 0;
  virtual void on_window_event(const std::string& label, WindowEvent& event) = 0;
  // The process was asked to end by a signal (SIGTERM, SIGINT, SIGHUP); event-loop thread.
  virtual void on_quit_signal(int signal_number) = 0;
  // A file of the application's origin; nullopt when there is none.
  virtual std::optional<Asset> serve(std::string_view path) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual void attach(BackendHost* host, const Context* context) = 0;
  // Runs the event loop on the calling thread until quit(); calls host->on_loop_ready() once
  // the loop runs. Returns the exit code given to quit().
  virtual int run() = 0;
  // Queues `fn` for the event-loop thread. False when the loop is gone; `fn` is then dropped.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_loop_thread() const = 0;
  // Ends the loop with `code` (event-loop thread).
  virtual void quit(int code) = 0;

  // Event-loop thread only.
  virtual Result<std::shared_ptr<WindowOps>> create_window(const WindowConfig& config) = 0;
  // Delivers an event to the web views of `label` (every web view when unset).
  virtual Status emit(const std::optional<std::string>& label, const std::string& event, const Json& payload) = 0;
  // The same, with the payload's object keys reaching the page in their order.
  virtual Status emit_ordered(const std::optional<std::string>& label, const std::string& event,
                              const OrderedJson& payload) = 0;
  // Event listeners registered by a page ("plugin:event|listen"); the registry belongs to the
  // web view and is dropped when its page is replaced.
  virtual Result<uint64_t> listen(const std::string& label, const std::string& event, uint64_t handler) = 0;
  virtual Status unlisten(const std::string& label, const std::string& event, uint64_t event_id) = 0;
  // Removes every listener of `event` in the views of `label` that calls page callback `handler`.
  virtual Status unlisten_handler(const std::string& label, const std::string& event, uint64_t handler) = 0;

  // Starts `executable` with `args` (the program name first) as a new process (start_process
  // of framework/process.hpp): success once it runs, or the system's error.
  virtual Status start_process(const std::string& executable, const std::vector<std::string>& args);
  // Ends this process at once with `code`, the new one being started; returns only when a test
  // backend records the request instead.
  virtual void end_process(int code);

  // Event-loop thread only. Shows a tray icon until the returned object goes; the user's
  // actions on it are reported through `callbacks` on the event-loop thread.
  virtual Result<std::shared_ptr<TrayOps>> create_tray(const TrayDescription& description, TrayCallbacks callbacks) = 0;
};

}  // namespace harvelo::fw
