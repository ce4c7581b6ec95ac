#include "framework/plugins/builtin.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework/log.hpp"
#include "framework/process.hpp"

namespace harvelo::fw {
namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(const AppHandle&, std::vector<std::string>, std::string)>;
  explicit SingleInstancePlugin(Callback cb) : callback_(std::move(cb)) {}
  std::string_view name() const override { return "single-instance"; }

  Status setup(const AppHandle& app) override {
    auto instance = acquire(app);
    if (!instance) return instance.error();
    // Exiting here ends this launch at once, so no plugin after this one is set up.
    if (instance.value()->handed_over()) std::exit(0);
    instance_ = std::move(instance.value());
    return {};
  }

  // The restarted program must find the lock free and the socket gone.
  void release_for_restart() override { instance_.reset(); }
  // This process stays the running instance.
  void restart_failed(const AppHandle& app) override {
    auto instance = acquire(app);
    if (!instance) {
      log::error("single-instance", "cannot take the single-instance lock back: {}", instance.error().text);
    } else if (instance.value()->handed_over()) {
      log::warn("single-instance", "another instance started while the restart failed; this one goes on");
    } else {
      instance_ = std::move(instance.value());
    }
  }
  // The socket goes with the process; the next launch becomes the running instance at once.
  void on_exit(const AppHandle&) override { instance_.reset(); }

 private:
  Result<std::unique_ptr<SingleInstance>> acquire(const AppHandle& app) const {
    std::error_code ec;
    // A failed current_path sets ec and gives an empty folder instead of throwing.
    HandOver self{process_arguments(), std::filesystem::current_path(ec).string()};
    return SingleInstance::acquire(
        app.context().identifier, self, [weak = app.downgrade(), cb = callback_](HandOver h) {
          auto handle = weak.lock();
          if (!handle) return;
          (void)handle.run_on_main_thread(
              [handle, cb, h = std::move(h)]() mutable { cb(handle, std::move(h.args), std::move(h.cwd)); });
        });
  }

  Callback callback_;
  std::unique_ptr<SingleInstance> instance_;
};

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(logplugin::LogSettings settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "log"; }

  Status setup(const AppHandle& app) override {
    // An empty directory falls back to the application's default log folder for its identifier.
    if (settings_.directory.empty()) settings_.directory = logplugin::app_log_dir(app.context().identifier);
    // The emitter must not log: a failed delivery is dropped.
    return logplugin::install_log_targets(settings_, [weak = app.downgrade()](const log::Record& record) {
      // Sinks run under the dispatcher's mutex, which is not recursive, so logging from here would
      // block on the lock this thread already holds.
      if (auto live = weak.lock()) live.emit_detached("log://log", logplugin::log_event_payload(record));
    });
  }

  // A page's own log record: {message, level?: 1 error .. 5 trace, location?}.
  bool handle(const AppHandle&, const std::string& command, const InvokeRequest& request,
              const Responder& responder) override {
    if (command != "log") return false;
    Args args(command, request);
    auto message = args.string("message");
    // Each argument error rejects the call yet returns true, since the command was recognised and
    // has been answered.
    if (!message) return responder.reject(message.error().text), true;
    auto level = args.optional_integer("level", 1, 5, "a log level from 1 to 5");
    if (!level) return responder.reject(level.error().text), true;
    auto location = args.optional_string("location");
    if (!location) return responder.reject(location.error().text), true;
    std::string target = "webview";
    // Example: location app.js:10 gives the target webview:app.js:10; location and message are
    // both cut to their byte limits.
    if (location.value()) target += ":" + logplugin::cut_text(*location.value(), logplugin::kMaxPageLocationBytes);
    // A missing level becomes 3, Info; the 1 to 5 range checked above matches the Level values, so
    // the cast always names a level.
    log::write(static_cast<log::Level>(level.value().value_or(3)), target,
               logplugin::cut_text(std::move(message).value(), logplugin::kMaxPageMessageBytes));
    responder.resolve(nullptr);
    return true;
  }

 private:
  logplugin::LogSettings settings_;
};

class OsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  Status setup(const AppHandle&) override { return {}; }
  bool handle(const AppHandle&, const std::string& command, const InvokeRequest&, const Responder& responder) override {
    // u starts zeroed, so the machine, release and nodename fields read as empty text if uname
    // fails.
    utsname u{};
    uname(&u);
    if (command == "platform") return responder.resolve("linux"), true;
    if (command == "family") return responder.resolve("unix"), true;
    if (command == "os_type") return responder.resolve("linux"), true;
    if (command == "arch") return responder.resolve(u.machine), true;
    if (command == "version") return responder.resolve(u.release), true;
    if (command == "exe_extension") return responder.resolve(""), true;
    if (command == "hostname") return responder.resolve(u.nodename), true;
    if (command == "locale") {
      const char* lang = std::getenv("LANG");
      std::string locale = lang ? lang : "";
      // Example: LANG en_US.UTF-8 gives en-US; unset, C or POSIX gives null.
      locale = locale.substr(0, locale.find('.'));
      for (char& c : locale)
        if (c == '_') c = '-';
      return responder.resolve(locale.empty() || locale == "C" || locale == "POSIX" ? Json(nullptr) : Json(locale)),
             true;
    }
    // False tells the caller this plugin has no such command.
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(
    std::function<void(const AppHandle&, std::vector<std::string>, std::string)> on_second_instance) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}
std::unique_ptr<Plugin> log_plugin(logplugin::LogSettings settings) {
  return std::make_unique<LogPlugin>(std::move(settings));
}
std::unique_ptr<Plugin> os_plugin() {
  return std::make_unique<OsPlugin>();
}

}  // namespace harvelo::fw
