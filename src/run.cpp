#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "config/app_config.hpp"
#include "framework/platform.hpp"
#include "src/fatal.hpp"
#include "src/lib.hpp"

namespace harvelo {

void run() {
  mark_event_loop_thread();  // the main thread becomes the event-loop thread
  install_fatal_error_handler();
  auto crash_client = init_crash_reporting();
  fw::Builder builder = assemble_app(make_platform_backend(), crash_client ? crash_client->client().get() : nullptr);
  fw::Context context = build_context_on_own_thread([] {
    auto built = config::build_app_context(config::embedded_asset_table());
    if (!built) throw std::runtime_error(built.error().text);
    return std::move(built.value());
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().text.c_str());
    std::exit(101);
  }
  // Every plugin is set up: a second launch has handed over and ended by now, so only the
  // running instance has a session and closes what earlier runs left open.
  if (crash_client) crash_client->start();
  int code = app.value().run();
  // The session ends as exited and what is queued goes out, within the shutdown timeout.
  crash_client.reset();
  // The process ends with the loop: no global destructors while other threads still run.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace harvelo
