/*
 * Starts and stops the shell test application. SetUp fixes the updater to a manual clock and
 * builds a context from the app config with the compiled ACL and the main window. It then starts
 * the app with the shell's state, dispatcher, setup hook and window-event handler. TearDown stops
 * the app first and only then removes the clock.
 */
#include "tests/shell/fixture.hpp"

#include "config/acl.hpp"
#include "config/app_config.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/lib.hpp"
#include "src/updater/updater.hpp"
#include "tests/support/test_app.hpp"

namespace harvelo::testing {

void ShellFixture::SetUp() {
  // The update schedule stands still: no periodic check starts in the middle of a test.
  set_update_clock(std::make_shared<fw::ManualClock>());
  fw::Context context;
  context.identifier = "com.harvelo.app";
  context.package = config::package_info();
  context.windows = {config::main_window_config()};
  context.default_window_icon = config::default_window_icon();
  context.acl = config::compiled_acl_check();
  ASSERT_TRUE(start_test_app(
      std::move(context),
      [&](fw::Builder& builder) {
        builder.manage(std::make_shared<AppState>());
        builder.invoke_handler(invoke_handler);
        builder.setup(setup_app);
        builder.on_window_event(on_window_event);
      },
      app_, backend_));
  // Events emitted while starting up are cleared, so each test sees only its own.
  backend_->clear_events();
}

void ShellFixture::TearDown() {
  stop_test_app(app_);
  // The clock is reset only after the app has stopped.
  set_update_clock(nullptr);
}

void ShellFixture::open_pip() {
  auto answer = call("open_pip_window");
  ASSERT_TRUE(answer.ok) << answer.value;
  // A successful answer must leave a "pip" window in the backend.
  ASSERT_NE(backend_->window("pip"), nullptr);
}

}  // namespace harvelo::testing
