#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "framework/log.hpp"
#include "src/state.hpp"

namespace harvelo::testing {

// A started application on the test backend with the shell's state, dispatcher, setup hook and
// window-event handler; the test thread is the event-loop thread.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fw::AppHandle app() const { return app_->handle(); }
  AppState& state() const { return app().state<AppState>(); }
  fw::InvokeAnswer call(const std::string& command, fw::Json args = fw::Json::object(),
                        const std::string& label = "main") {
    return backend_->invoke(label, command, std::move(args));
  }
  // Creates "pip" through the command and waits for it.
  void open_pip();
  std::vector<fw::test::EmittedEvent> pip_events(const std::string& name) const {
    return backend_->events_named("pip", name);
  }

  // The records captured so far, one per line, for failure messages.
  std::string logged() const {
    std::string text;
    for (const auto& r : logs_.records()) text += r.target + ": " + r.message + "\n";
    return text;
  }

  // The same, without what the update check started by bringing "main" forward says (this
  // fixture has no updater).
  std::string logged_besides_update_checks() const {
    std::string text;
    for (const auto& r : logs_.records())
      if (!r.message.starts_with("[updater] updater unavailable:")) text += r.target + ": " + r.message + "\n";
    return text;
  }

  log::Capture logs_;
  fw::test::TestBackend* backend_ = nullptr;
  std::optional<fw::App> app_;
};

}  // namespace harvelo::testing
