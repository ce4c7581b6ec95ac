/*
 * Implements the application core that every handle shares, the handles' operations on it, and the
 * builder that creates it. build puts the framework's core plugins before the application's own,
 * creates the AppCore, attaches it to the backend as its host, and sets the plugins up in order.
 * App::run then runs the backend's loop and, once it ends, calls each plugin's on_exit in reverse
 * order. Work that handles ask for from other threads reaches the event-loop thread through
 * on_loop and run_and_wait, which post a closure to the backend. The window list is guarded by a
 * mutex, while tray icons are touched only on the loop thread.
 */
#include "framework/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <mutex>

#include "framework/log.hpp"
#include "framework/plugins/core/core_plugins.hpp"
#include "framework/process.hpp"

namespace harvelo::fw {
namespace {

// Log target of every message this file writes.
constexpr std::string_view kTarget = "harvelo::app";

}  // namespace

// Shared by every handle of one application.
class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::unique_ptr<Backend> backend, Context context, unsigned runtime_threads, AppParts parts);
  ~AppCore() override;

  Backend& backend() { return *backend_; }
  Runtime& runtime() { return *runtime_; }
  const Context& context() const { return context_; }
  std::vector<std::unique_ptr<Plugin>>& plugins() { return parts_.plugins; }
  std::unordered_map<std::type_index, std::shared_ptr<void>>& states() { return parts_.states; }

  // Runs `fn` on the event-loop thread and waits for it; inline when already there.
  Status run_and_wait(std::function<void()> fn);
  // Keeps a tray icon until the application ends; an error when one with its id exists.
  // Event-loop thread only.
  Status keep_tray(std::shared_ptr<TrayIcon> icon);

  WindowPtr find_window(std::string_view label);
  std::vector<WindowPtr> all_windows();
  Result<WindowPtr> create_window_on_loop(const WindowConfig& config);

  // BackendHost
  Status on_loop_ready() override;
  void on_invoke(InvokeRequest request, Responder responder) override;
  void on_window_event(const std::string& label, WindowEvent& event) override;
  void on_quit_signal(int signal_number) override;
  std::optional<Asset> serve(std::string_view path) override;
  // The loop has ended: every plugin's on_exit, in the reverse order of their set-up.
  void finish_plugins();

 private:
  AppHandle handle() { return AppHandle(shared_from_this()); }
  void handle_plugin_command(const InvokeRequest& request, const Responder& responder);
  void tell_page_of_move_or_resize(Window& window, WindowEvent::Kind kind);

  std::unique_ptr<Backend> backend_;
  Context context_;
  std::unique_ptr<Runtime> runtime_;
  AppParts parts_;

  std::mutex windows_mutex_;
  struct Entry {
    std::shared_ptr<WindowOps> ops;
    WindowPtr handle;
  };
  std::vector<std::pair<std::string, Entry>> windows_;
  std::vector<std::shared_ptr<TrayIcon>> trays_;  // event-loop thread only
};

// A thread count of 0 is raised to 1, so the runtime always has a worker.
AppCore::AppCore(std::unique_ptr<Backend> backend, Context context, unsigned runtime_threads, AppParts parts)
    : backend_(std::move(backend)),
      context_(std::move(context)),
      runtime_(std::make_unique<Runtime>(std::max(runtime_threads, 1u))),
      parts_(std::move(parts)) {}

// The body runs before any member is destroyed, so the runtime is shut down while the backend,
// context and parts still exist.
AppCore::~AppCore() {
  runtime_->shutdown();
}

// Windows from the context are created in their listed order, and the first failure is returned
// without running the setup hook. The hook runs after them, so it can find those windows by label.
Status AppCore::on_loop_ready() {
  for (const auto& config : context_.windows) {
    auto created = create_window_on_loop(config);
    if (!created) return created.error();
  }
  if (parts_.setup) return parts_.setup(handle());
  return {};
}

// Ids are compared against every kept icon; on a duplicate the new icon is not kept.
Status AppCore::keep_tray(std::shared_ptr<TrayIcon> icon) {
  for (const auto& kept : trays_)
    if (kept->id() == icon->id()) return Error{fmt::format("a tray icon with id `{}` already exists", icon->id())};
  trays_.push_back(std::move(icon));
  return {};
}

void AppCore::on_invoke(InvokeRequest request, Responder responder) {
  // Only the application's own pages reach any command; the views never navigate elsewhere,
  // so a foreign caller is a page that should not be there.
  if (!request.local_origin) {
    responder.reject(fmt::format("Command {} not allowed by ACL", request.command));
    return;
  }
  // A "plugin:" command goes only to the plugins and never to the application's dispatcher; any
  // other command tries the dispatcher, and "not found" follows when it declines.
  guard_call(request.command, responder, [&] {
    if (request.command.starts_with("plugin:")) {
      handle_plugin_command(request, responder);
      return;
    }
    if (parts_.dispatcher && parts_.dispatcher(handle(), request, responder)) return;
    responder.reject(fmt::format("Command {} not found", request.command));
  });
}

// On success it returns at once; a caught exception's text, or "unknown error" for non-standard
// exceptions, is passed on to fail_call after the handler has ended.
void guard_call(std::string_view command, const Responder& responder, const std::function<void()>& body) {
  std::string failure;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  fail_call(command, responder, std::move(failure));
}

void fail_call(std::string_view command, const Responder& responder, std::string failure) {
  log::error(kTarget, "command {} failed: {}", command, failure);
  // A body that answered and then threw is only logged, because a call is answered at most once.
  if (!responder.answered()) responder.reject(std::move(failure));
}

// The expected form is "plugin:<name>|<command>", and substr(7) skips the seven characters of
// "plugin:". For example, "plugin:log|write" selects plugin "log" with command "write".
void AppCore::handle_plugin_command(const InvokeRequest& request, const Responder& responder) {
  std::string_view rest = std::string_view(request.command).substr(7);
  auto bar = rest.find('|');
  // Without a permission check nothing is granted.
  if (!context_.acl || !context_.acl(request.command, request.window_label, request.local_origin)) {
    responder.reject(fmt::format("Command {} not allowed by ACL", request.command));
    return;
  }
  if (bar == std::string_view::npos) {
    responder.reject(fmt::format("Command {} not found", request.command));
    return;
  }
  std::string plugin(rest.substr(0, bar));
  std::string command(rest.substr(bar + 1));
  AppHandle app = handle();
  // Plugins are tried in their set-up order; one of the right name that returns false lets the
  // next plugin of that name try.
  for (auto& p : parts_.plugins) {
    if (p->name() == plugin && p->handle(app, command, request, responder)) return;
  }
  // The grants name every command of the plugins' manifests; some have no meaning here.
  responder.reject(fmt::format("Command {} is not available on this platform", request.command));
}

// Events for a label not in the list are dropped. Handlers run in registration order, then the
// page is told of moves and resizes, and only after that is a destroyed window removed from the
// list.
void AppCore::on_window_event(const std::string& label, WindowEvent& event) {
  WindowPtr window = find_window(label);
  if (!window) return;
  for (auto& handler : parts_.window_event_handlers) handler(*window, event);
  tell_page_of_move_or_resize(*window, event.kind);
  if (event.kind == WindowEvent::Kind::Destroyed) {
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [&](const auto& e) { return e.first == label; });
  }
}

// A page learns of its own window's moves and resizes (a page has no event for moves).
void AppCore::tell_page_of_move_or_resize(Window& window, WindowEvent::Kind kind) {
  // When the position or size cannot be read, nothing is sent; other event kinds send nothing
  // either. The emit's result is discarded.
  Json payload;
  std::string_view name;
  if (kind == WindowEvent::Kind::Moved) {
    auto position = window.outer_position();
    if (!position) return;
    name = kWindowMovedEvent;
    payload = Json{{"x", position.value().x}, {"y", position.value().y}};
  } else if (kind == WindowEvent::Kind::Resized) {
    auto size = window.inner_size();
    if (!size) return;
    name = kWindowResizedEvent;
    payload = Json{{"width", size.value().width}, {"height", size.value().height}};
  } else {
    return;
  }
  (void)handle().emit_to(window.label(), name, payload);
}

void AppCore::on_quit_signal(int signal_number) {
  log::info(kTarget, "quit requested by signal {} ({})", signal_number, strsignal(signal_number));
  // A registered handler replaces the default quit entirely, so it decides whether and when the
  // loop ends.
  if (parts_.quit_signal_handler) {
    parts_.quit_signal_handler(handle(), signal_number);
  } else {
    backend_->quit(0);
  }
}

// An exception from one plugin's on_exit is logged, and the plugins set up before it still get
// theirs.
void AppCore::finish_plugins() {
  AppHandle app = handle();
  for (auto it = parts_.plugins.rbegin(); it != parts_.plugins.rend(); ++it) {
    try {
      (*it)->on_exit(app);
    } catch (const std::exception& e) {
      log::error(kTarget, "plugin {} failed at exit: {}", (*it)->name(), e.what());
    } catch (...) {
      log::error(kTarget, "plugin {} failed at exit", (*it)->name());
    }
  }
}

std::optional<Asset> AppCore::serve(std::string_view path) {
  // Without an assets provider no path is served.
  if (!context_.assets) return std::nullopt;
  return context_.assets(path);
}

WindowPtr AppCore::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& [l, entry] : windows_)
    if (l == label) return entry.handle;
  return nullptr;
}

// Runs on the event-loop thread; a label already in the list is refused before anything is
// created.
Result<WindowPtr> AppCore::create_window_on_loop(const WindowConfig& asked) {
  if (find_window(asked.label)) return Error{fmt::format("a window with label `{}` already exists", asked.label)};
  // The desktop's monitors, as any open window sees them.
  std::vector<Monitor> monitors;
  {
    std::lock_guard lock(windows_mutex_);
    // Monitors come from the first listed window whose ops report a non-empty list; with no such
    // window the list stays empty.
    for (auto& [label, entry] : windows_) {
      if (!entry.ops) continue;
      if (auto found = entry.ops->available_monitors(); found && !found.value().empty()) {
        monitors = found.value();
        break;
      }
    }
  }
  const WindowBounds bounds = window_bounds(monitors);
  WindowConfig config = asked;
  auto size = clamp_size({config.width, config.height}, bounds);
  config.width = size.width, config.height = size.height;
  // Only the limits that are set are clamped; an unset partner is clamped as 1 and never written.
  // For example, a min_width of 5000 with no min_height clamps {5000, 1} and writes back only the
  // width.
  for (auto [width, height] :
       {std::pair{&config.min_width, &config.min_height}, std::pair{&config.max_width, &config.max_height}}) {
    if (!*width && !*height) continue;
    auto limit = clamp_size({width->value_or(1), height->value_or(1)}, bounds);
    if (*width) *width = limit.width;
    if (*height) *height = limit.height;
  }
  // A position is clamped only when both coordinates are given; a lone x or y is passed on
  // unchanged.
  if (config.x && config.y) {
    auto at = clamp_position({*config.x, *config.y}, bounds);
    config.x = at.x, config.y = at.y;
  }
  auto ops = backend_->create_window(config);
  if (!ops) return ops.error();
  // The window holds only a weak reference to the core, so an open window does not keep the
  // application alive.
  auto handle = std::make_shared<Window>(weak_from_this(), config.label, ops.value());
  std::lock_guard lock(windows_mutex_);
  windows_.emplace_back(config.label, Entry{ops.value(), handle});
  return handle;
}

std::vector<WindowPtr> AppCore::all_windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<WindowPtr> out;
  for (auto& [label, entry] : windows_) out.push_back(entry.handle);
  return out;
}

// On the loop thread fn runs inline, since waiting for a task that only this thread could run
// would never end.
Status AppCore::run_and_wait(std::function<void()> fn) {
  if (backend_->is_loop_thread()) {
    fn();
    return {};
  }
  // The closure holds the only reference to the promise: one dropped unrun at shutdown
  // breaks it, which wakes the waiter below.
  auto promise = std::make_shared<std::promise<void>>();
  auto done = promise->get_future();
  if (!backend_->post([promise = std::move(promise), fn = std::move(fn)] {
        fn();
        promise->set_value();
      }))
    return Error{"the event loop is not running"};
  try {
    // A loop that is not served any more (its thread is busy joining the task pool) never
    // answers: the task gives up once the runtime shuts down.
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (runtime_->stopping()) return Error{"the event loop is not running"};
    done.get();
    return {};
  } catch (const std::future_error&) {  // dropped unrun at shutdown
    return Error{"the event loop is not running"};
  }
}

AppHandle WeakAppHandle::lock() const {
  return AppHandle(core_.lock());
}

// Returns nullptr when no state of that type is registered.
void* AppHandle::find_state(std::type_index type) const {
  auto& states = core_->states();
  auto it = states.find(type);
  return it == states.end() ? nullptr : it->second.get();
}

// emplace never replaces an existing entry, so the first registration of a type stays and false is
// returned.
bool AppHandle::add_state(std::type_index type, std::shared_ptr<void> state) const {
  return core_->states().emplace(type, std::move(state)).second;
}

Status AppHandle::run_and_wait_on_loop(std::function<void()> fn) const {
  return core_->run_and_wait(std::move(fn));
}

WindowPtr AppHandle::get_window(std::string_view label) const {
  return core_->find_window(label);
}

std::vector<WindowPtr> AppHandle::windows() const {
  return core_->all_windows();
}

Result<WindowPtr> AppHandle::create_window(const WindowConfig& config) const {
  // The closure holds the core and its own copy of the config, so it needs nothing from the
  // caller's frame.
  return on_loop<Result<WindowPtr>>([core = core_, config] { return core->create_window_on_loop(config); });
}

Result<std::shared_ptr<TrayIcon>> AppHandle::create_tray(const TrayDescription& description,
                                                         TrayCallbacks callbacks) const {
  // The duplicate-id check comes after the backend has built the tray; on a duplicate the new icon
  // is dropped and the error returned.
  return on_loop<Result<std::shared_ptr<TrayIcon>>>(
      [core = core_, description, callbacks = std::move(callbacks)]() -> Result<std::shared_ptr<TrayIcon>> {
        auto ops = core->backend().create_tray(description, callbacks);
        if (!ops) return ops.error();
        auto icon = std::make_shared<TrayIcon>(description.id, std::move(ops.value()));
        if (auto kept = core->keep_tray(icon); !kept) return kept.error();
        return icon;
      });
}

Result<uint64_t> AppHandle::listen(const std::string& label, const std::string& event, uint64_t handler) const {
  return core_->backend().listen(label, event, handler);
}

Status AppHandle::unlisten(const std::string& label, const std::string& event, uint64_t event_id) const {
  return core_->backend().unlisten(label, event, event_id);
}

Status AppHandle::unlisten_handler(const std::string& label, const std::string& event, uint64_t handler) const {
  return core_->backend().unlisten_handler(label, event, handler);
}

// A missing label sends to every window; the variant's alternative picks plain or key-ordered
// emission.
Status AppHandle::deliver(std::optional<std::string> label, std::string_view event, Payload payload) const {
  Backend* backend = &core_->backend();
  return on_loop<Status>([backend, label = std::move(label), event = std::string(event), payload] {
    if (auto* json = std::get_if<const Json*>(&payload)) return backend->emit(label, event, **json);
    return backend->emit_ordered(label, event, *std::get<const OrderedJson*>(payload));
  });
}

Status AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  return deliver(std::string(label), event, &payload);
}

Status AppHandle::emit_ordered_to(std::string_view label, std::string_view event, const OrderedJson& payload) const {
  return deliver(std::string(label), event, &payload);
}

Status AppHandle::emit(std::string_view event, const Json& payload) const {
  return deliver(std::nullopt, event, &payload);
}

// The event name and payload are copied into the posted closure because the caller does not wait;
// a failed post or emit is ignored.
void AppHandle::emit_detached(std::string_view event, const Json& payload) const {
  Backend* backend = &core_->backend();
  if (backend->is_loop_thread()) {
    (void)backend->emit(std::nullopt, std::string(event), payload);
    return;
  }
  (void)backend->post(
      [backend, event = std::string(event), payload] { (void)backend->emit(std::nullopt, event, payload); });
}

// Queues even when called on the loop thread, so fn runs after the current work rather than
// inline.
Status AppHandle::run_on_main_thread(std::function<void()> fn) const {
  if (!core_->backend().post(std::move(fn))) return Error{"the event loop is not running"};
  return {};
}

bool AppHandle::is_loop_thread() const {
  return core_->backend().is_loop_thread();
}

void AppHandle::spawn(Task<> task) const {
  core_->runtime().spawn(std::move(task));
}

Runtime& AppHandle::runtime() const {
  return core_->runtime();
}

const Context& AppHandle::context() const {
  return core_->context();
}

// Quitting is queued rather than done inline, so the loop finishes its current task first.
Status AppHandle::exit(int code) const {
  Backend* backend = &core_->backend();
  if (!backend->post([backend, code] { backend->quit(code); })) return Error{"the event loop is not running"};
  return {};
}

// Order matters: plugins release what they hold before the new process starts, take it back
// through restart_failed if the start fails, and run finish_plugins only after the start succeeds.
Status AppHandle::restart() const {
  for (auto& p : core_->plugins()) p->release_for_restart();
  if (auto started = core_->backend().start_process(executable_path(), process_arguments()); !started) {
    log::error(kTarget, "restart failed: {}", started.error().text);
    for (auto& p : core_->plugins()) p->restart_failed(*this);
    return started.error();
  }
  for (auto& p : core_->plugins()) p->restarted();
  // What a quit would finish (requests still running) is finished before the end.
  core_->finish_plugins();
  core_->backend().end_process(0);
  return {};
}

// Returns the first plugin with that name in set-up order.
Plugin* AppHandle::plugin(std::string_view name) const {
  for (auto& p : core_->plugins())
    if (p->name() == name) return p.get();
  return nullptr;
}

// Plugins finish after the loop returns, and the code the backend reports is returned unchanged.
int App::run() {
  int code = core_->backend().run();
  core_->finish_plugins();
  return code;
}

Builder::Builder(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

// The order of these calls is the plugins' set-up order, after the framework's core plugins.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_.plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandDispatcher dispatcher) {
  parts_.dispatcher = std::move(dispatcher);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_.setup = std::move(hook);
  return *this;
}

Builder& Builder::on_quit_signal(QuitSignalHandler handler) {
  parts_.quit_signal_handler = std::move(handler);
  return *this;
}

// Handlers accumulate and are called in the order registered.
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_.window_event_handlers.push_back(std::move(handler));
  return *this;
}

// 0 is stored as given; AppCore raises it to 1.
Builder& Builder::runtime_threads(unsigned threads) {
  runtime_threads_ = threads;
  return *this;
}

std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> names;
  for (auto& p : parts_.plugins) names.emplace_back(p->name());
  return names;
}

Result<App> Builder::build(Context context) {
  (void)executable_path();  // before anything can replace the file
  // The framework's own command groups first, then the application's plugins in their order.
  auto plugins = core_plugins();
  std::move(parts_.plugins.begin(), parts_.plugins.end(), std::back_inserter(plugins));
  parts_.plugins = std::move(plugins);
  // Moving backend_ and parts_ out leaves this builder empty, so a second build would have neither
  // a backend nor parts.
  auto core = std::make_shared<AppCore>(std::move(backend_), std::move(context), runtime_threads_, std::move(parts_));
  // The backend receives raw pointers into the core, which owns the backend, so both live and end
  // together.
  core->backend().attach(core.get(), &core->context());
  App app(core);
  AppHandle handle = app.handle();
  // Set-up stops at the first plugin that fails; the later plugins are not set up, and the error
  // names the failing one.
  for (auto& p : core->plugins()) {
    if (auto status = p->setup(handle); !status)
      return Error{fmt::format("plugin {} failed to set up: {}", p->name(), status.error().text)};
  }
  return app;
}

}  // namespace harvelo::fw
