#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/commands/pip.hpp"
#include "tests/shell/fixture.hpp"

namespace harvelo {
namespace {

using PipWindow = testing::ShellFixture;
using log::Level;

// Only size and scale are set; the other monitor fields keep their defaults.
fw::Monitor monitor(uint32_t w, uint32_t h, double scale) {
  fw::Monitor m;
  m.width = w;
  m.height = h;
  m.scale_factor = scale;
  return m;
}

TEST_F(PipWindow, FirstOpenCreatesItHiddenAtTheDefaultPosition) {
  backend_->set_primary_monitor(monitor(1920, 1080, 1.0));
  open_pip();
  auto* pip = backend_->window("pip");
  const auto& c = pip->config;
  EXPECT_EQ(c.url, "feed/compact");
  EXPECT_EQ(c.title, "Harvelo \u2014 Compact");
  EXPECT_EQ(c.width, 360);
  EXPECT_EQ(c.height, 540);
  EXPECT_EQ(c.min_width, 280);
  EXPECT_EQ(c.min_height, 360);
  EXPECT_FALSE(c.maximizable);
  EXPECT_TRUE(c.resizable);
  EXPECT_FALSE(c.decorations);
  EXPECT_EQ(c.additional_browser_args, "--autoplay-policy=no-user-gesture-required");
  EXPECT_FALSE(pip->visible);
  EXPECT_TRUE(pip->skip_taskbar);
  EXPECT_TRUE(pip->always_on_top);
  // After creation only these two operations run, and there is no show, so the window stays
  // hidden.
  EXPECT_EQ(pip->operations, (std::vector<std::string>{"set_skip_taskbar", "set_always_on_top"}));
  // With a 1920 by 1080 monitor at scale 1.0 and a 360 by 540 window, the expected spot is 1528,
  // 444.
  EXPECT_EQ(pip->position.x, 1528);
  EXPECT_EQ(pip->position.y, 444);
  // No visibility event is sent while the new window is still hidden.
  EXPECT_TRUE(pip_events("pip://visibility").empty());

  ASSERT_TRUE(call("show_pip_window", fw::Json::object(), "pip").ok);
  ASSERT_EQ(pip_events("pip://visibility").size(), 1u);
  // The first show changes the flag to true and emits exactly one event.
  EXPECT_EQ(pip_events("pip://visibility")[0].payload, true);
}

TEST_F(PipWindow, OpenBringsAnExistingWindowForward) {
  open_pip();
  auto* pip = backend_->window("pip");
  pip->operations.clear();
  pip->minimized = true;
  open_pip();
  // An existing window gets show, unminimize, set_focus and set_always_on_top in that order. Only
  // the first bring-forward changes the flag, so it alone emits.
  EXPECT_EQ(pip->operations, (std::vector<std::string>{"show", "unminimize", "set_focus", "set_always_on_top"}));
  EXPECT_EQ(pip_events("pip://visibility").size(), 1u);
  open_pip();  // already shown: the same four, no event
  EXPECT_EQ(pip_events("pip://visibility").size(), 1u);
  // The count includes "main", so 2 means a single "pip" was ever created.
  EXPECT_EQ(backend_->windows_created(), 2u);  // "main" and one "pip"
}

TEST_F(PipWindow, BringForwardStopsAtTheFirstFailure) {
  open_pip();
  auto* pip = backend_->window("pip");
  pip->operations.clear();
  // The next unminimize on "pip" fails with this text. The sequence stops after show, and neither
  // the flag nor an event changes.
  backend_->fail_next("pip", "unminimize", "cannot unminimize");
  auto answer = call("open_pip_window");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "cannot unminimize");
  EXPECT_EQ(pip->operations, std::vector<std::string>{"show"});
  EXPECT_FALSE(state().pip_is_visible.load());
  EXPECT_TRUE(pip_events("pip://visibility").empty());
}

TEST_F(PipWindow, BringForwardGoesOnWhereTheDesktopKeepsNoWindowOnTop) {
  struct Case {
    std::string error;
    bool opens;
  };
  for (const Case& c :
       {Case{"always on top is not supported on this desktop", true}, Case{"always on top refused", false}}) {
    // Of the two set_always_on_top errors, the "not supported" one is logged as a warning and
    // opening goes on. The "refused" one becomes the answer and leaves the flag false.
    SCOPED_TRACE(c.error);
    open_pip();
    ASSERT_TRUE(call("hide_pip_window").ok);
    backend_->clear_events();
    auto* pip = backend_->window("pip");
    pip->operations.clear();
    backend_->fail_next("pip", "set_always_on_top", c.error);
    auto answer = call("open_pip_window");
    EXPECT_EQ(answer.ok, c.opens);
    // A failed operation is not added to the operations list.
    EXPECT_EQ(pip->operations,
              (std::vector<std::string>{"show", "unminimize", "set_focus"}));  // the failed one left out
    EXPECT_EQ(state().pip_is_visible.load(), c.opens);
    EXPECT_EQ(pip_events("pip://visibility").size(), c.opens ? 1u : 0u);
    EXPECT_EQ(logs_.contains(Level::Warn, "[open_pip_window] set_always_on_top failed: " + c.error), c.opens);
    EXPECT_EQ(answer.value, c.opens ? fw::Json(nullptr) : fw::Json(c.error));
  }
}

TEST_F(PipWindow, ConcurrentOpensCreateOneWindow) {
  // Three opens are queued before any pumping, yet only one window is created and pip_create_lock
  // is free afterwards.
  auto first = backend_->invoke_async("main", "open_pip_window");
  auto second = backend_->invoke_async("main", "open_pip_window");
  auto third = backend_->invoke_async("main", "open_pip_window");
  ASSERT_TRUE(backend_->pump_until([&] { return first->has_value() && second->has_value() && third->has_value(); }));
  EXPECT_TRUE((*first)->ok && (*second)->ok && (*third)->ok);
  EXPECT_EQ(backend_->windows_created(), 2u);
  EXPECT_FALSE(state().pip_create_lock.is_locked());
}

TEST_F(PipWindow, CreationFailures) {
  // A creation failure is answered with a prefix, frees the lock and leaves no window.
  backend_->fail_next("pip", "create", "no web view runtime");
  auto answer = call("open_pip_window");
  EXPECT_EQ(answer.value, "Failed to create PiP window: no web view runtime");
  EXPECT_FALSE(state().pip_create_lock.is_locked());
  EXPECT_EQ(app().get_window("pip"), nullptr);

  // Failures of the operations that follow creation are only logged, and the window still opens.
  backend_->fail_next("pip", "set_skip_taskbar", "no taskbar");
  backend_->fail_next("pip", "set_always_on_top", "no stacking");
  open_pip();
  EXPECT_TRUE(logs_.contains(Level::Warn, "[open_pip_window] set_skip_taskbar failed: no taskbar"));
  EXPECT_TRUE(logs_.contains(Level::Warn, "[open_pip_window] set_always_on_top failed: no stacking"));
}

TEST_F(PipWindow, CommandsWithoutAWindow) {
  // Show and geometry need the window. Hide without one succeeds and emits nothing.
  EXPECT_EQ(call("show_pip_window").value, "PiP window not found");
  EXPECT_EQ(call("set_pip_geometry", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}).value, "PiP window not found");
  EXPECT_TRUE(call("hide_pip_window").ok);
  EXPECT_TRUE(pip_events("pip://visibility").empty());
}

TEST_F(PipWindow, ShowHideAndGeometryFailures) {
  open_pip();
  backend_->fail_next("pip", "set_focus", "focus refused");
  // show fails at set_focus after the window has become visible, yet the flag stays false, so it
  // is set only once the whole sequence succeeds.
  EXPECT_EQ(call("show_pip_window").value, "focus refused");
  EXPECT_TRUE(backend_->window("pip")->visible);
  EXPECT_FALSE(state().pip_is_visible.load());

  ASSERT_TRUE(call("show_pip_window").ok);
  backend_->fail_next("pip", "hide", "hide refused");
  // A failed hide leaves the flag true.
  EXPECT_EQ(call("hide_pip_window").value, "hide refused");
  EXPECT_TRUE(state().pip_is_visible.load());

  backend_->fail_next("pip", "set_position", "off limits");
  // When set_position fails the size is not changed either; the width stays 360.
  EXPECT_EQ(call("set_pip_geometry", {{"x", -5000}, {"y", 1}, {"width", 1}, {"height", 1}}).value, "off limits");
  EXPECT_EQ(backend_->window("pip")->size.width, 360);
  // Off-screen values are applied unchanged.
  ASSERT_TRUE(call("set_pip_geometry", {{"x", -5000}, {"y", 99999}, {"width", 1}, {"height", 2}}).ok);
  EXPECT_EQ(backend_->window("pip")->position.x, -5000);
}

TEST_F(PipWindow, DefaultPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<fw::Monitor> monitor;
    double x, y;
  };
  // The expected values fit this rule: physical size divided by scale, minus 392 across and 636
  // down, floored at zero. At scale 1.5, 1920 by 1080 becomes 1280 by 720, giving 888 and 84. A
  // 300-wide monitor gives 300 - 392 < 0, so 0. A zero or NaN scale gives 0, 0, and no monitor
  // gives 100, 100.
  for (const Case& c :
       {Case{monitor(1920, 1080, 1.0), 1528, 444}, Case{monitor(1920, 1080, 1.5), 888, 84},
        Case{monitor(2560, 1440, 2.0), 888, 84}, Case{monitor(300, 2000, 1.0), 0, 1364}, Case{monitor(0, 0, 0.0), 0, 0},
        Case{monitor(1920, 1080, nan), 0, 0}, Case{std::nullopt, 100, 100}}) {
    backend_->set_primary_monitor(c.monitor);
    auto [x, y] = default_pip_position(app());
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
  backend_->set_primary_monitor(monitor(1920, 1080, 1.0));
  // A failed monitor query falls back to 100, 100.
  backend_->fail_next("main", "primary_monitor", "no display");
  EXPECT_EQ(default_pip_position(app()), std::make_pair(100.0, 100.0));
  state().quit_requested = true;
  ASSERT_TRUE(backend_->request_close("main"));
  // With "main" closed after a quit request, the position also falls back to 100, 100.
  EXPECT_EQ(default_pip_position(app()), std::make_pair(100.0, 100.0));
}

}  // namespace
}  // namespace harvelo
