// The application: a builder that collects plugins, managed state and the shell's handlers,
// and a handle that every command, handler and task uses to reach state, windows, events,
// the event loop and the asynchronous runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "framework/backend.hpp"
#include "framework/context.hpp"
#include "framework/invoke.hpp"
#include "framework/plugin.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace harvelo::fw {

class AppHandle;

// Runs one command body: an exception escaping it rejects that call with its text and is logged
// once as an error; nothing else is affected. Every entry of a call from a page goes through it.
void guard_call(std::string_view command, const Responder& responder, const std::function<void()>& body);
// What guard_call does with a caught exception's text: log it once and reject the call with it
// (unless the body answered before it threw). For bodies that run as tasks.
void fail_call(std::string_view command, const Responder& responder, std::string failure);

// Returns true when it handled the call (and answers through the responder by itself).
using CommandDispatcher = std::function<bool(const AppHandle&, const InvokeRequest&, const Responder&)>;
using SetupHook = std::function<Status(const AppHandle&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// Sent to a window's own page when the window moves (payload {x, y}: the frame's top-left
// corner) or is resized (payload {width, height}: the inner size), in physical pixels.
inline constexpr std::string_view kWindowMovedEvent = "window://moved";
inline constexpr std::string_view kWindowResizedEvent = "window://resized";

// What a termination signal does; without one the event loop ends with exit code 0.
using QuitSignalHandler = std::function<void(const AppHandle&, int signal_number)>;

class AppCore;  // the application's implementation, private to the framework

// What the builder collects and the application keeps: its plugins (in their set-up order), its
// managed state and the shell's handlers.
struct AppParts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  CommandDispatcher dispatcher;
  SetupHook setup;
  std::vector<WindowEventHandler> window_event_handlers;
  QuitSignalHandler quit_signal_handler;
};

// A handle that does not keep the application alive: for what the application itself owns (its
// plugins, the log sinks, the tray icons' handlers), where a full handle would keep it forever.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  // An empty handle once the application is gone.
  AppHandle lock() const;

 private:
  friend class AppHandle;
  explicit WeakAppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

  std::weak_ptr<AppCore> core_;
};

class AppHandle {
 public:
  AppHandle() = default;

  // The state of type T that the builder or a plugin registered; std::logic_error when none is.
  template <class T>
  T& state() const {
    void* found = find_state(std::type_index(typeid(T)));
    if (found == nullptr) throw std::logic_error("state not managed");
    return *static_cast<T*>(found);
  }
  // Registers a shared state object of type T from a plugin's set-up (the only time it may be
  // called); false, and `state` is released, when one of that type is already registered.
  template <class T>
  bool manage_if_absent(std::shared_ptr<T> state) const {
    return add_state(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
  }
  template <class T>
  bool has_state() const {
    return find_state(std::type_index(typeid(T))) != nullptr;
  }

  // nullptr when no window has that label.
  WindowPtr get_window(std::string_view label) const;
  std::vector<WindowPtr> windows() const;
  // Builds a window (from any thread).
  Result<WindowPtr> create_window(const WindowConfig& config) const;

  // Builds a tray icon (from any thread) and keeps it until the application ends; an error when
  // one with its id exists.
  Result<std::shared_ptr<TrayIcon>> create_tray(const TrayDescription& description, TrayCallbacks callbacks) const;

  // A page's event listeners in the views of window `label` (event-loop thread): a listener
  // calls page callback `handler` with each event of that name that reaches the view.
  Result<uint64_t> listen(const std::string& label, const std::string& event, uint64_t handler) const;
  Status unlisten(const std::string& label, const std::string& event, uint64_t event_id) const;
  // Removes every listener of `event` in the views of `label` that calls page callback `handler`.
  Status unlisten_handler(const std::string& label, const std::string& event, uint64_t handler) const;

  // Events with a JSON payload to the windows of one label, or to every window. From another
  // thread the delivery is carried out on the event-loop thread and its result returned.
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) const;
  Status emit(std::string_view event, const Json& payload) const;
  // To the windows of one label, the payload's object keys in their order.
  Status emit_ordered_to(std::string_view label, std::string_view event, const OrderedJson& payload) const;
  // To every window without waiting for the delivery, for callers that must never wait for
  // the event loop (a log sink: the loop thread may itself be waiting to log).
  void emit_detached(std::string_view event, const Json& payload) const;

  // Runs `f` on the event-loop thread and returns its result; inline when already there. An
  // error when the loop does not run it (it is not running, or the application is ending).
  template <class R>
  R on_loop(std::function<R()> f) const;
  // Queues `fn` for the event-loop thread.
  Status run_on_main_thread(std::function<void()> fn) const;
  bool is_loop_thread() const;
  void spawn(Task<> task) const;
  Runtime& runtime() const;
  const Context& context() const;

  // Asks the event loop to end; the process then exits with `code`.
  Status exit(int code) const;
  // Restarts the application: the plugins let go of what they hold for this process (the
  // single-instance lock and socket), the program's executable (as it is on disk now) starts
  // with this process's arguments, and only once it runs does this process end, with exit
  // code 0. When it cannot be started this process goes on (the plugins take back what they
  // let go), logs the error and returns it. Returns success only on the test backend, which
  // records the request instead of ending.
  Status restart() const;
  // The plugin of that name, or nullptr.
  Plugin* plugin(std::string_view name) const;

  WeakAppHandle downgrade() const { return WeakAppHandle(core_); }
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  friend class AppCore;
  friend class App;
  friend class Window;
  friend class WeakAppHandle;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  void* find_state(std::type_index type) const;
  bool add_state(std::type_index type, std::shared_ptr<void> state) const;
  // Runs `fn` on the event-loop thread and waits for it; inline when already there.
  Status run_and_wait_on_loop(std::function<void()> fn) const;
  using Payload = std::variant<const Json*, const OrderedJson*>;
  Status deliver(std::optional<std::string> label, std::string_view event, Payload payload) const;

  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on the calling thread, then lets the plugins finish (Plugin::on_exit);
  // returns the requested exit code.
  int run();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend);

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // A second registration of one type is a fatal error (std::logic_error).
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    auto [it, inserted] = parts_.states.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
    if (!inserted) throw std::logic_error("state for this type is already managed");
    return *this;
  }
  Builder& invoke_handler(CommandDispatcher dispatcher);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_quit_signal(QuitSignalHandler handler);
  // Worker threads of the asynchronous runtime (2 unless told; at least 1).
  Builder& runtime_threads(unsigned threads);

  // Names of the plugins in the order added (their set-up order).
  std::vector<std::string> plugin_names() const;

  // Builds the application: the plugins are set up in the order added.
  Result<App> build(Context context);

 private:
  std::unique_ptr<Backend> backend_;
  AppParts parts_;
  unsigned runtime_threads_ = 2;
};

template <class R>
R AppHandle::on_loop(std::function<R()> f) const {
  // The closure owns the result's slot: a loop that runs it after the caller gave up writes
  // into nothing the caller still reads.
  auto result = std::make_shared<std::optional<R>>();
  if (auto ran = run_and_wait_on_loop([result, f = std::move(f)] { result->emplace(f()); }); !ran) return ran.error();
  return std::move(**result);
}

template <class R>
R Window::run(std::function<R(WindowOps&)> f) {
  AppHandle app = app_handle();
  if (!app) return Error{"the application is gone"};
  return app.on_loop<R>([ops = ops_, f = std::move(f)]() -> R {
    auto o = ops.lock();
    if (!o) return Error{"window not found"};
    return f(*o);
  });
}

}  // namespace harvelo::fw
