#include "framework/app.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "framework/log.hpp"
#include "framework/plugins/core/core_plugins.hpp"

namespace harvelo::fw {
namespace {

constexpr std::string_view kTarget = "harvelo::app";

}  // namespace

AppCore::AppCore(std::unique_ptr<Backend> backend, Context context, unsigned runtime_threads)
    : backend_(std::move(backend)),
      context_(std::move(context)),
      runtime_(std::make_unique<Runtime>(std::max(runtime_threads, 1u))) {}

AppCore::~AppCore() {
  runtime_->shutdown();
}

Status AppCore::on_loop_ready() {
  for (const auto& config : context_.windows) {
    auto created = create_window_on_loop(config);
    if (!created) return created.error();
  }
  if (setup_) return setup_(AppHandle(shared_from_this()));
  return {};
}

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
  guard_call(request.command, responder, [&] {
    if (request.command.starts_with("plugin:")) {
      handle_plugin_command(request, responder);
      return;
    }
    if (dispatcher_ && dispatcher_(AppHandle(shared_from_this()), request, responder)) return;
    responder.reject(fmt::format("Command {} not found", request.command));
  });
}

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
  if (!responder.answered()) responder.reject(std::move(failure));
}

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
  AppHandle app(shared_from_this());
  for (auto& p : plugins_) {
    if (p->name() == plugin && p->handle(app, command, request, responder)) return;
  }
  // The grants name every command of the plugins' manifests; some have no meaning here.
  responder.reject(fmt::format("Command {} is not available on this platform", request.command));
}

void AppCore::on_window_event(const std::string& label, WindowEvent& event) {
  WindowPtr window = find_window(label);
  if (!window) return;
  for (auto& handler : window_event_handlers_) handler(*window, event);
  tell_page_of_move_or_resize(*window, event.kind);
  if (event.kind == WindowEvent::Kind::Destroyed) {
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [&](const auto& e) { return e.first == label; });
  }
}

// A page learns of its own window's moves and resizes (a page has no event for moves).
void AppCore::tell_page_of_move_or_resize(Window& window, WindowEvent::Kind kind) {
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
  (void)AppHandle(shared_from_this()).emit_to(window.label(), name, payload);
}

void AppCore::on_quit_signal(int signal_number) {
  log::info(kTarget, "quit requested by signal {} ({})", signal_number, strsignal(signal_number));
  if (quit_signal_handler_) {
    quit_signal_handler_(AppHandle(shared_from_this()), signal_number);
  } else {
    backend_->quit(0);
  }
}

void AppCore::finish_plugins() {
  AppHandle app(shared_from_this());
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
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
  if (!context_.assets) return std::nullopt;
  return context_.assets(path);
}

WindowPtr AppCore::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& [l, entry] : windows_)
    if (l == label) return entry.handle;
  return nullptr;
}

Result<WindowPtr> AppCore::create_window_on_loop(const WindowConfig& asked) {
  if (find_window(asked.label)) return Error{fmt::format("a window with label `{}` already exists", asked.label)};
  // The desktop's monitors, as any open window sees them.
  std::vector<Monitor> monitors;
  {
    std::lock_guard lock(windows_mutex_);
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
  for (auto [width, height] :
       {std::pair{&config.min_width, &config.min_height}, std::pair{&config.max_width, &config.max_height}}) {
    if (!*width && !*height) continue;
    auto limit = clamp_size({width->value_or(1), height->value_or(1)}, bounds);
    if (*width) *width = limit.width;
    if (*height) *height = limit.height;
  }
  if (config.x && config.y) {
    auto at = clamp_position({*config.x, *config.y}, bounds);
    config.x = at.x, config.y = at.y;
  }
  auto ops = backend_->create_window(config);
  if (!ops) return ops.error();
  auto handle = std::make_shared<Window>(weak_from_this(), config.label, ops.value());
  std::lock_guard lock(windows_mutex_);
  windows_.emplace_back(config.label, Entry{ops.value(), handle});
  return handle;
}

WindowPtr AppHandle::get_window(std::string_view label) const {
  return core_->find_window(label);
}

std::vector<WindowPtr> AppHandle::windows() const {
  std::lock_guard lock(core_->windows_mutex_);
  std::vector<WindowPtr> out;
  for (auto& [label, entry] : core_->windows_) out.push_back(entry.handle);
  return out;
}

Result<WindowPtr> AppHandle::create_window(const WindowConfig& config) const {
  auto core = core_;
  return core->on_loop<Result<WindowPtr>>([core, config] { return core->create_window_on_loop(config); });
}

Status AppHandle::deliver(std::optional<std::string> label, std::string_view event, const Json& payload) const {
  Backend* backend = &core_->backend();
  return core_->on_loop<Status>([backend, label = std::move(label), event = std::string(event), &payload] {
    return backend->emit(label, event, payload);
  });
}

Status AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  return deliver(std::string(label), event, payload);
}

Status AppHandle::emit_ordered_to(std::string_view label, std::string_view event, const OrderedJson& payload) const {
  Backend* backend = &core_->backend();
  return core_->on_loop<Status>([backend, label = std::string(label), event = std::string(event), &payload] {
    return backend->emit_ordered(label, event, payload);
  });
}

Status AppHandle::emit(std::string_view event, const Json& payload) const {
  return deliver(std::nullopt, event, payload);
}

void AppHandle::emit_detached(std::string_view event, const Json& payload) const {
  Backend* backend = &core_->backend();
  if (backend->is_loop_thread()) {
    (void)backend->emit(std::nullopt, std::string(event), payload);
    return;
  }
  (void)backend->post(
      [backend, event = std::string(event), payload] { (void)backend->emit(std::nullopt, event, payload); });
}

Status AppHandle::run_on_main_thread(std::function<void()> fn) const {
  if (!core_->backend().post(std::move(fn))) return Error{"the event loop is not running"};
  return {};
}

void AppHandle::spawn(Task<> task) const {
  core_->runtime().spawn(std::move(task));
}

Status AppHandle::exit(int code) const {
  Backend* backend = &core_->backend();
  if (!backend->post([backend, code] { backend->quit(code); })) return Error{"the event loop is not running"};
  return {};
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string without_deleted_suffix(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

const std::string& executable_path() {
  static const std::string path = [] {
    std::error_code ec;
    return without_deleted_suffix(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  }();
  return path;
}

Result<int> start_process(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(executable);
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The calling thread may block signals (the runtime's workers do): the new process starts
  // with none blocked and every signal at its default action. Descriptors that libraries
  // opened without close-on-exec stay with this process.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // glibc reports a failed exec here, so success means the new program runs.
  int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{fmt::format("cannot start {}: {}", executable, std::strerror(rc))};
  return static_cast<int>(pid);
}

Status Backend::start_process(const std::string& executable, const std::vector<std::string>& args) {
  auto started = fw::start_process(executable, args);
  if (!started) return started.error();
  return {};
}

void Backend::end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

Status AppHandle::restart() const {
  for (auto& p : core_->plugins_) p->release_for_restart();
  if (auto started = core_->backend().start_process(executable_path(), process_arguments()); !started) {
    log::error(kTarget, "restart failed: {}", started.error().text);
    for (auto& p : core_->plugins_) p->restart_failed(*this);
    return started.error();
  }
  for (auto& p : core_->plugins_) p->restarted();
  // What a quit would finish (requests still running) is finished before the end.
  core_->finish_plugins();
  core_->backend().end_process(0);
  return {};
}

Plugin* AppHandle::plugin(std::string_view name) const {
  for (auto& p : core_->plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

int App::run() {
  int code = core_->backend().run();
  core_->finish_plugins();
  return code;
}

Builder::Builder(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_quit_signal(QuitSignalHandler handler) {
  quit_signal_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handlers_.push_back(std::move(handler));
  return *this;
}

Builder& Builder::runtime_threads(unsigned threads) {
  runtime_threads_ = threads;
  return *this;
}

std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> names;
  for (auto& p : plugins_) names.emplace_back(p->name());
  return names;
}

Result<App> Builder::build(Context context) {
  (void)executable_path();  // before anything can replace the file
  auto core = std::make_shared<AppCore>(std::move(backend_), std::move(context), runtime_threads_);
  // The framework's own command groups first, then the application's plugins in their order.
  core->plugins_ = core_plugins();
  for (auto& p : plugins_) core->plugins_.push_back(std::move(p));
  core->states_ = std::move(states_);
  core->dispatcher_ = std::move(dispatcher_);
  core->setup_ = std::move(setup_);
  core->window_event_handlers_ = std::move(window_event_handlers_);
  core->quit_signal_handler_ = std::move(quit_signal_handler_);
  core->backend_->attach(core.get(), &core->context_);
  AppHandle handle(core);
  for (auto& p : core->plugins_) {
    if (auto status = p->setup(handle); !status)
      return Error{fmt::format("plugin {} failed to set up: {}", p->name(), status.error().text)};
  }
  return App(core);
}

}  // namespace harvelo::fw
