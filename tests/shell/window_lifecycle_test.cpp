/*
 * Checks how the main and pip windows behave through the shell fixture. Setup shows main once. A
 * close request hides a window until quit has been requested, and only then really closes it.
 * `show_main_window`, the second-instance handler and the focus command each run show, unminimize
 * and set_focus, going on even when one step fails. The second group checks the default AppState
 * values and that a task command answers only once the pumped loop has finished it.
 */
#include <gtest/gtest.h>

#include "src/lib.hpp"
#include "tests/shell/fixture.hpp"

namespace harvelo {
namespace {

using WindowLifecycle = testing::ShellFixture;

TEST_F(WindowLifecycle, SetupShowsMainOnceWithoutFocusing) {
  auto* main = backend_->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->config.visible);  // created hidden
  EXPECT_TRUE(main->visible);
  // Setup shows main once and does not focus it, unlike the show path used by the tray, the
  // second-instance handler and the focus command.
  EXPECT_EQ(main->operations, std::vector<std::string>{"show"});
  EXPECT_EQ(main->config.title, "Harvelo");
  EXPECT_EQ(main->size.width, 1280);
  EXPECT_EQ(main->size.height, 800);
}

TEST_F(WindowLifecycle, CloseHidesUntilQuit) {
  // Without a quit request the close is refused (false) and main is only hidden.
  EXPECT_FALSE(backend_->request_close("main"));
  EXPECT_FALSE(backend_->window("main")->visible);
  EXPECT_FALSE(backend_->window("main")->closed);
  // Once quit is requested the same close goes through and main is destroyed.
  state().quit_requested = true;
  EXPECT_TRUE(backend_->request_close("main"));
  EXPECT_EQ(app().get_window("main"), nullptr);
}

TEST_F(WindowLifecycle, ClosingPipRecordsItHiddenOnce) {
  open_pip();
  ASSERT_TRUE(call("show_pip_window", fw::Json::object(), "pip").ok);
  backend_->clear_events();
  // The second close of a pip window that is already hidden emits nothing, so exactly one `false`
  // visibility event is recorded.
  EXPECT_FALSE(backend_->request_close("pip"));
  EXPECT_FALSE(backend_->request_close("pip"));
  auto events = pip_events("pip://visibility");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, false);
  EXPECT_FALSE(state().pip_is_visible.load());
}

TEST_F(WindowLifecycle, FailedHideOnCloseIsIgnored) {
  // The hide on close fails: the close is still refused, main stays visible and nothing is logged.
  backend_->fail_next("main", "hide", "cannot hide");
  EXPECT_FALSE(backend_->request_close("main"));
  EXPECT_TRUE(backend_->window("main")->visible);
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(WindowLifecycle, SecondInstanceBringsMainForwardEvenIfStepsFail) {
  auto* main = backend_->window("main");
  main->visible = false;
  main->minimized = true;
  // Show fails, yet unminimize and focus still run: a failed step does not stop the later ones.
  backend_->fail_next("main", "show", "no show");
  on_second_instance(app(), {"--flag", "value with space"}, "/tmp");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  // And the ordinary path.
  main->operations.clear();
  // With no failure, the three steps run in this order.
  show_main_window(app());
  EXPECT_EQ(main->operations, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST_F(WindowLifecycle, ShowMainWindowWithoutMainDoesNothing) {
  state().quit_requested = true;
  ASSERT_TRUE(backend_->request_close("main"));
  show_main_window(app());  // must not crash
  EXPECT_EQ(app().get_window("main"), nullptr);
}

TEST_F(WindowLifecycle, FocusMainWindowCommand) {
  auto* main = backend_->window("main");
  main->visible = false;
  main->minimized = true;
  // The command answers null and performs the same three steps as `show_main_window`.
  EXPECT_EQ(call("focus_main_window", fw::Json::object(), "pip").value, nullptr);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
}

}  // namespace
}  // namespace harvelo

namespace harvelo {
namespace {

using WindowLifecycle = testing::ShellFixture;

TEST_F(WindowLifecycle, InitialState) {
  // The fixture's setup hook has only shown "main".
  EXPECT_TRUE(state().alert_buffer.lock()->empty());
  EXPECT_EQ(*state().connection_state.lock(), "connecting");
  EXPECT_FALSE(state().pending_update_handle.lock()->has_value());
  EXPECT_FALSE(state().predownloaded_bytes.lock()->has_value());
  EXPECT_FALSE(state().pending_update.lock()->has_value());
  EXPECT_FALSE(state().last_seen_version.lock()->has_value());
  EXPECT_FALSE(state().last_update_check.lock()->has_value());
  EXPECT_FALSE(state().quit_requested.load());
  EXPECT_FALSE(state().pip_is_ready.load());
  EXPECT_FALSE(state().pip_is_visible.load());
  EXPECT_FALSE(state().pip_create_lock.is_locked());
}

TEST_F(WindowLifecycle, TaskCommandsAnswerWhenTheirTaskEnds) {
  auto answer = backend_->invoke_async("main", "open_pip_window");
  EXPECT_FALSE(answer->has_value());  // the window is built on this (the loop) thread, later
  ASSERT_TRUE(backend_->pump_until([&] { return answer->has_value(); }));
  EXPECT_TRUE((*answer)->ok);
}

TEST_F(WindowLifecycle, AfterQuitPipClosesToo) {
  open_pip();
  // After `quit_app` has set the quit flag, closing pip is no longer turned into a hide.
  EXPECT_TRUE(call("quit_app").ok);
  EXPECT_TRUE(backend_->request_close("pip"));
  EXPECT_EQ(app().get_window("pip"), nullptr);
}

}  // namespace
}  // namespace harvelo
