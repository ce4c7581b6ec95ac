/*
 * Turns the single-instance guard into a plugin of the application. setup either holds the
 * SingleInstance for this process, or exits with code 0 when acquire reports that another process
 * already runs and was handed this launch's arguments and working directory. The held
 * SingleInstance is dropped before a restart and at exit, and taken back if the restart fails.
 * Later launches reach the stored callback on the main thread, through a weak application handle.
 * A hand-over that arrives after the application is gone is dropped.
 */
#include "framework/plugins/single_instance/single_instance_plugin.hpp"

#include <cstdlib>
#include <filesystem>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/plugins/single_instance/single_instance.hpp"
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
    // handed_over() means the running instance already has this launch, so the launch ends as a
    // success; std::exit does not destroy objects on this stack.
    if (instance.value()->handed_over()) std::exit(0);
    instance_ = std::move(instance.value());
    return {};
  }

  // The restarted program must find the lock free and the socket gone.
  void release_for_restart() override { instance_.reset(); }
  // This process stays the running instance.
  void restart_failed(const AppHandle& app) override {
    // Between release_for_restart and this call another launch may have taken the lock, which is
    // the handed_over() case below.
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
    // With the error_code overload, a failing current_path yields an empty path, so the hand-over
    // carries an empty cwd instead of failing.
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
  // Empty between release_for_restart and a successful restart_failed, and after on_exit.
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(
    std::function<void(const AppHandle&, std::vector<std::string>, std::string)> on_second_instance) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}

}  // namespace harvelo::fw
