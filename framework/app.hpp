// The application: a builder that collects plugins, managed state and the shell's handlers,
// and a handle that every command, handler and task uses to reach state, windows, events,
// the event loop and the asynchronous runtime.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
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

// Shared by every handle of one application.
class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::unique_ptr<Backend> backend, Context context, unsigned runtime_threads = 2);
  ~AppCore() override;

  Backend& backend() { return *backend_; }
  Runtime& runtime() { return *runtime_; }
  const Context& context() const { return context_; }

  // Runs `f` on the event-loop thread and returns its result; inline when already there.
  template <class R>
  R on_loop(std::function<R()> f);

  // Keeps a tray icon until the application ends; an error when one with its id exists.
  // Event-loop thread only.
  Status keep_tray(std::shared_ptr<TrayIcon> icon);

  // BackendHost
  Status on_loop_ready() override;
  void on_invoke(InvokeRequest request, Responder responder) override;
  void on_window_event(const std::string& label, WindowEvent& event) override;
  void on_quit_signal(int signal_number) override;
  std::optional<Asset> serve(std::string_view path) override;
  // The loop has ended: every plugin's on_exit, in the reverse order of their set-up.
  void finish_plugins();

 private:
  friend class Builder;
  friend class AppHandle;
  friend class App;

  WindowPtr find_window(std::string_view label);
  Result<WindowPtr> create_window_on_loop(const WindowConfig& config);
  void handle_plugin_command(const InvokeRequest& request, const Responder& responder);
  void tell_page_of_move_or_resize(Window& window, WindowEvent::Kind kind);

  std::unique_ptr<Backend> backend_;
  Context context_;
  std::unique_ptr<Runtime> runtime_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  CommandDispatcher dispatcher_;
  SetupHook setup_;
  std::vector<WindowEventHandler> window_event_handlers_;
  QuitSignalHandler quit_signal_handler_;

  std::mutex windows_mutex_;
  struct Entry {
    std::shared_ptr<WindowOps> ops;
    WindowPtr handle;
  };
  std::vector<std::pair<std::string, Entry>> windows_;
  std::vector<std::shared_ptr<TrayIcon>> trays_;  // event-loop thread only
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  template <class T>
  T& state() const {
    auto it = core_->states_.find(std::type_index(typeid(T)));
    if (it == core_->states_.end()) throw std::logic_error("state not managed");
    return *static_cast<T*>(it->second.get());
  }

  // Registers a shared state object of type T from a plugin's set-up (the only time it may be
  // called); false, and `state` is released, when one of that type is already registered.
  template <class T>
  bool manage_if_absent(std::shared_ptr<T> state) const {
    return core_->states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }
  template <class T>
  bool has_state() const {
    return core_->states_.contains(std::type_index(typeid(T)));
  }

  // nullptr when no window has that label.
  WindowPtr get_window(std::string_view label) const;
  std::vector<WindowPtr> windows() const;
  // Builds a window (from any thread).
  Result<WindowPtr> create_window(const WindowConfig& config) const;

  // Events with a JSON payload to the windows of one label, or to every window. From another
  // thread the delivery is carried out on the event-loop thread and its result returned.
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) const;
  Status emit(std::string_view event, const Json& payload) const;
  // To the windows of one label, the payload's object keys in their order.
  Status emit_ordered_to(std::string_view label, std::string_view event, const OrderedJson& payload) const;
  // To every window without waiting for the delivery, for callers that must never wait for
  // the event loop (a log sink: the loop thread may itself be waiting to log).
  void emit_detached(std::string_view event, const Json& payload) const;

  // Queues `fn` for the event-loop thread.
  Status run_on_main_thread(std::function<void()> fn) const;
  void spawn(Task<> task) const;
  Runtime& runtime() const { return core_->runtime(); }
  const Context& context() const { return core_->context(); }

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

  AppCore* core() const { return core_.get(); }
  // For what the application itself owns (its plugins, the log sinks): holding a full handle
  // there would keep the application alive forever.
  std::weak_ptr<AppCore> downgrade() const { return core_; }
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  Status deliver(std::optional<std::string> label, std::string_view event, const Json& payload) const;

  std::shared_ptr<AppCore> core_;
};

// This process's command line, the program name first.
std::vector<std::string> process_arguments();
// The file this process was started from, resolved once (at the first call, which building an
// application makes): a later replacement of the file does not change the answer.
const std::string& executable_path();
// The file a link to an executable names: "<path> (deleted)", as the kernel reads it once the
// file was replaced, names <path>.
std::string without_deleted_suffix(std::string path);
// Starts `executable` with `args` (the program name first, the environment of this process)
// in a new process with no signal blocked, every signal at its default action, and none of
// this process's descriptors besides standard input, output and error. Its id once the
// program runs, or the system's error.
Result<int> start_process(const std::string& executable, const std::vector<std::string>& args);

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on the calling thread, then lets the plugins finish (Plugin::on_exit);
  // returns the requested exit code.
  int run();

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend);

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // A second registration of one type is a fatal error (std::logic_error).
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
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
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  CommandDispatcher dispatcher_;
  SetupHook setup_;
  std::vector<WindowEventHandler> window_event_handlers_;
  QuitSignalHandler quit_signal_handler_;
  unsigned runtime_threads_ = 2;
};

template <class R>
R AppCore::on_loop(std::function<R()> f) {
  if (backend_->is_loop_thread()) return f();
  auto future = [&] {
    // The closure holds the only reference to the promise: one dropped unrun at shutdown
    // breaks it, which wakes the waiter below.
    auto promise = std::make_shared<std::promise<R>>();
    auto waiting = promise->get_future();
    if (!backend_->post([promise = std::move(promise), f = std::move(f)]() mutable { promise->set_value(f()); }))
      return std::optional<std::future<R>>();
    return std::optional<std::future<R>>(std::move(waiting));
  }();
  if (!future) return Error{"the event loop is not running"};
  try {
    // A loop that is not served any more (its thread is busy joining the task pool) never
    // answers: the task gives up once the runtime shuts down.
    while (future->wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (runtime_->stopping()) return Error{"the event loop is not running"};
    return future->get();
  } catch (const std::future_error&) {  // dropped unrun at shutdown
    return Error{"the event loop is not running"};
  }
}

template <class R>
R Window::run(std::function<R(WindowOps&)> f) {
  auto core = core_.lock();
  if (!core) return Error{"the application is gone"};
  return core->on_loop<R>([ops = ops_, f = std::move(f)]() -> R {
    auto o = ops.lock();
    if (!o) return Error{"window not found"};
    return f(*o);
  });
}

}  // namespace harvelo::fw
