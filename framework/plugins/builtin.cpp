#include "framework/plugins/builtin.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "framework/app.hpp"
#include "framework/log.hpp"

namespace harvelo::fw {
namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(const AppHandle&, std::vector<std::string>, std::string)>;
  explicit SingleInstancePlugin(Callback cb) : callback_(std::move(cb)) {}
  std::string_view name() const override { return "single-instance"; }

  Status setup(const AppHandle& app) override {
    std::error_code ec;
    HandOver self{process_arguments(), std::filesystem::current_path(ec).string()};
    auto instance =
        SingleInstance::acquire(app.context().identifier, self, [weak = app.downgrade(), cb = callback_](HandOver h) {
          auto core = weak.lock();
          if (!core) return;
          AppHandle handle(core);
          (void)handle.run_on_main_thread(
              [handle, cb, h = std::move(h)]() mutable { cb(handle, std::move(h.args), std::move(h.cwd)); });
        });
    if (!instance) return instance.error();
    if (instance.value()->handed_over()) std::exit(0);
    instance_ = std::move(instance.value());
    return {};
  }

 private:
  Callback callback_;
  std::unique_ptr<SingleInstance> instance_;
};

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(logplugin::LogSettings settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "log"; }

  Status setup(const AppHandle& app) override {
    if (settings_.directory.empty()) settings_.directory = logplugin::app_log_dir(app.context().identifier);
    // The emitter must not log: a failed delivery is dropped.
    return logplugin::install_log_targets(settings_, [weak = app.downgrade()](const log::Record& record) {
      if (auto core = weak.lock()) AppHandle(core).emit_detached("log://log", logplugin::log_event_payload(record));
    });
  }

  // A page's own log record.
  bool handle(const AppHandle&, const std::string& command, const InvokeRequest& request,
              const Responder& responder) override {
    if (command != "log") return false;
    const Json* body = request.json();
    if (!body || !body->is_object() || !body->contains("message") || !(*body)["message"].is_string()) {
      responder.reject("invalid args `message` for command `log`: command log missing required key message");
      return true;
    }
    int level = body->value("level", 3);
    if (level < 1 || level > 5) level = 3;
    std::string target = "webview";
    if (auto it = body->find("location"); it != body->end() && it->is_string()) target += ":" + it->get<std::string>();
    log::write(static_cast<log::Level>(level), target, (*body)["message"].get<std::string>());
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
      locale = locale.substr(0, locale.find('.'));
      for (char& c : locale)
        if (c == '_') c = '-';
      return responder.resolve(locale.empty() || locale == "C" || locale == "POSIX" ? Json(nullptr) : Json(locale)),
             true;
    }
    return false;
  }
};

// A plugin whose set-up has nothing to do on this platform and which offers no commands.
class PassivePlugin final : public Plugin {
 public:
  explicit PassivePlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  Status setup(const AppHandle&) override { return {}; }

 private:
  std::string name_;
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
std::unique_ptr<Plugin> updater_plugin() {
  return std::make_unique<PassivePlugin>("updater");
}

}  // namespace harvelo::fw
