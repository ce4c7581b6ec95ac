/*
 * Assembles and starts the application. build_context_on_own_thread builds the framework context
 * on a thread with an 8 MiB stack and waits for it, exiting with 101 on failure. assemble_app
 * registers plugins, shared state and handlers. The AppThreads mode decides whether a keepalive
 * object is managed, whether single-instance is used, and the worker count. setup_app then shows
 * the main window, builds the tray, and starts the keepalive and update loop unless the app is
 * Fleeting. Close requests hide windows until a quit is requested.
 */
#include "src/lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "framework/log.hpp"
#include "framework/plugins/autostart/autostart_plugin.hpp"
#include "framework/plugins/log/log_plugin.hpp"
#include "framework/plugins/notification/notification_plugin.hpp"
#include "framework/plugins/os/os_plugin.hpp"
#include "framework/plugins/single_instance/single_instance_plugin.hpp"
#include "framework/plugins/store/store_plugin.hpp"
#include "framework/plugins/updater/updater.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/pip.hpp"
#include "src/fatal.hpp"
#include "src/state.hpp"
#include "src/tray.hpp"
#include "src/updater/updater.hpp"
#include "src/ws_keepalive.hpp"

namespace harvelo {
namespace {

// Marks an application assembled with AppThreads::Fleeting.
struct Fleeting {};

// 8 MiB, the stack size of the thread that builds the context.
constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<fw::Context()>* make;
  std::optional<fw::Context> result;
  bool failed = false;
};

// A failure is caught here and marked in the job, so no exception escapes the thread's start
// routine.
void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->result = (*job->make)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal error while building the application context: %s\n", e.what());
    job->failed = true;
  } catch (...) {
    std::fprintf(stderr, "fatal error while building the application context\n");
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

fw::Context build_context_on_own_thread(const std::function<fw::Context()>& make) {
  ContextJob job{&make, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  // When setting the stack size fails, no thread is created and rc carries that error.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  // The job lives on this stack, so the thread must be joined before returning.
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(101);
  }
  return std::move(*job.result);
}

fw::Builder assemble_app(std::unique_ptr<fw::Backend> backend, const crash::Client* crash_client, AppThreads threads) {
  fw::Builder builder(std::move(backend));
  // Detached keeps the runtime's default worker count; the other two modes use one worker.
  if (threads != AppThreads::Detached) {
    if (threads == AppThreads::Joinable) builder.manage(std::make_shared<JoinableKeepalive>());
    if (threads == AppThreads::Fleeting) builder.manage(std::make_shared<Fleeting>());
    // One task worker is enough for an application that lives for a few calls, and each thread
    // it does not start is one fewer to start and join per input.
    builder.runtime_threads(1);
  }
  if (crash_client) builder.plugin(crash_report_bridge(*crash_client));
  // A Fleeting application skips the single-instance plugin.
  if (threads != AppThreads::Fleeting) builder.plugin(fw::single_instance_plugin(on_second_instance));
  builder.plugin(fw::log_plugin({}));
  builder.plugin(fw::os_plugin());
  builder.plugin(fw::store_plugin());
  builder.plugin(fw::notification_plugin());
  builder.plugin(fw::autostart_plugin(0, {}));
  builder.plugin(fw::updater_plugin());
  builder.manage(std::make_shared<AppState>());
  builder.invoke_handler(invoke_handler);
  builder.setup(setup_app);
  builder.on_window_event(on_window_event);
  // A quit signal runs the same quit sequence as the tray and the quit_app command.
  builder.on_quit_signal([](const fw::AppHandle& app, int) { request_quit(app); });
  return builder;
}

fw::Status setup_app(const fw::AppHandle& app) {
  // A tray that fails to build is logged, and start-up goes on.
  if (auto tray = setup_tray(app); !tray) log_tray_build_failure(tray.error().text);
  if (auto main = app.get_window("main")) (void)main->show();
  // A Fleeting application starts neither the keepalive nor the update loop.
  if (app.has_state<Fleeting>()) return {};
  if (app.has_state<JoinableKeepalive>()) {
    app.state<JoinableKeepalive>().start(app);
  } else {
    (void)start_keepalive(app);  // detached: it runs until the process ends
  }
  spawn_update_task(app, updater_loop(app));
  return {};
}

void end_app_threads(const fw::AppHandle& app) {
  // The keepalive is stopped before the runtime shuts down.
  if (app.has_state<JoinableKeepalive>()) app.state<JoinableKeepalive>().stop();
  app.runtime().shutdown();
}

void on_window_event(fw::Window& window, fw::WindowEvent& event) {
  fw::AppHandle app = window.app_handle();
  // The compact page is gone with its web process and did not close itself: it is no longer
  // ready, but the alerts held for it stay and go to its reloaded page at its pip_ready.
  if (event.kind == fw::WindowEvent::Kind::WebContentEnded && window.label() == kPipLabel && app) {
    app.state<AppState>().pip_is_ready.store(false);
    return;
  }
  if (event.kind != fw::WindowEvent::Kind::CloseRequested) return;
  // Without an app, or once a quit is requested, the close goes ahead.
  if (!app || app.state<AppState>().quit_requested.load()) return;
  // Any other close becomes a hide, and the compact window's visibility flag is lowered to match.
  event.prevent_close();
  (void)window.hide();
  if (window.label() == kPipLabel) set_pip_visible(app, false);
}

void show_main_window(const fw::AppHandle& app) {
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
  // Runs even when there is no main window.
  maybe_check_on_show(app);
}

void on_second_instance(const fw::AppHandle& app, std::vector<std::string>, std::string) {
  // The second instance's arguments are ignored; it only brings the main window forward.
  show_main_window(app);
}

}  // namespace harvelo
