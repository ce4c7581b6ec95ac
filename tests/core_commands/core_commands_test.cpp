// The framework's own command groups on the test backend, as a page calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "harvelo/version.hpp"
#include "tests/support/test_app.hpp"

namespace harvelo::fw {
namespace {

// Fixture that starts one test app with two windows, "main" and "pip", and drives the framework's
// built-in command groups through the test backend's invoke path, the way a page's script would.
class CoreCommands : public ::testing::Test {
 protected:
  // Builds the app context before each test. The "pip" window differs from "main" in size and in
  // its maximizable, decorations and visible flags, so tests can check that a command reads the
  // flags of the window it addresses.
  void SetUp() override {
    Context context;
    context.identifier = "com.harvelo.commands";
    context.package.product_name = "Harvelo";
    context.package.version = std::string(kVersion);
    // The access check grants a command exactly when its third argument is true and ignores the
    // first two, so every window in these tests holds the same grants.
    context.acl = [](std::string_view, std::string_view, bool local) { return local; };
    WindowConfig main;
    main.label = "main";
    main.title = "Harvelo";
    main.width = 1280;
    main.height = 800;
    main.x = 10;
    main.y = 20;
    WindowConfig pip;
    pip.label = "pip";
    pip.title = "Compact";
    pip.width = 360;
    pip.height = 540;
    pip.maximizable = false;
    pip.decorations = false;
    pip.visible = false;
    context.windows = {main, pip};
    // start_test_app fills app_ and backend_. ASSERT_TRUE stops the test here if the start fails,
    // so no test body runs with a null backend_.
    ASSERT_TRUE(testing::start_test_app(
        std::move(context), [](fw::Builder&) {}, app_, backend_));
  }

  void TearDown() override {
    // Shuts the runtime down only when SetUp managed to create the app.
    if (app_) app_->handle().runtime().shutdown();
  }

  // Core commands are named "group|name" and reached under the "plugin:" prefix. The label chooses
  // the calling window, which is also the window a command acts on when its arguments carry no
  // "label".
  InvokeAnswer call(const std::string& command, Json args = Json::object(), const std::string& label = "main") {
    return backend_->invoke(label, "plugin:" + command, std::move(args));
  }
  // Records a failure, with the answer's JSON, when the command does not succeed, and still
  // returns the value so later assertions can report what came back.
  Json ok(const std::string& command, Json args = Json::object(), const std::string& label = "main") {
    auto answer = call(command, std::move(args), label);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
  // Returns the error text as is when it is a JSON string and as dumped JSON otherwise, so tests
  // can compare plain messages.
  std::string err(const std::string& command, Json args = Json::object(), const std::string& label = "main") {
    auto answer = call(command, std::move(args), label);
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.value.dump();
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }

  // A 3840 x 2160 screen at the default origin. Its work area starts 60 pixels down and is 2100
  // high (2160 − 60). Only the scale factor varies between tests.
  static Monitor monitor(double scale) {
    Monitor m;
    m.name = "screen";
    m.width = 3840;
    m.height = 2160;
    m.work_y = 60;
    m.work_width = 3840;
    m.work_height = 2100;
    m.scale_factor = scale;
    return m;
  }

  // Set by start_test_app in SetUp; every test reaches the windows, monitors and events through
  // it.
  test::TestBackend* backend_ = nullptr;
  std::optional<App> app_;
};

// ---- window ----------------------------------------------------------------------------------

TEST_F(CoreCommands, QueriesAnswerPhysicalPixels) {
  // With scale 2, each answer below is a logical value from SetUp doubled: 1280 x 800 becomes 2560
  // x 1600, and the position 10, 20 becomes 20, 40.
  backend_->set_primary_monitor(monitor(2.0));
  EXPECT_EQ(ok("window|scale_factor"), Json(2.0));
  EXPECT_EQ(ok("window|inner_size"), (Json{{"width", 2560}, {"height", 1600}}));
  EXPECT_EQ(ok("window|outer_size"), (Json{{"width", 2560}, {"height", 1600}}));
  // On the test backend the outer and inner geometries agree, so both pairs of queries give the
  // same answer.
  EXPECT_EQ(ok("window|outer_position"), (Json{{"x", 20}, {"y", 40}}));
  EXPECT_EQ(ok("window|inner_position"), (Json{{"x", 20}, {"y", 40}}));
  // A "label" argument redirects the query to another window: pip's 360 x 540 doubles to 720 x
  // 1080.
  EXPECT_EQ(ok("window|inner_size", {{"label", "pip"}}), (Json{{"width", 720}, {"height", 1080}}));
}

TEST_F(CoreCommands, SetSizeAndPositionInEitherUnit) {
  backend_->set_primary_monitor(monitor(2.0));
  // With no "unit" the size is taken as logical: it is stored as 400, and the physical query
  // answers 800 x 600.
  ok("window|set_size", {{"width", 400}, {"height", 300}});
  EXPECT_DOUBLE_EQ(backend_->window("main")->size.width, 400);
  EXPECT_EQ(ok("window|inner_size"), (Json{{"width", 800}, {"height", 600}}));
  ok("window|set_size", {{"width", 400}, {"height", 300}, {"unit", "physical"}});
  // A physical size is divided by the scale factor before it is stored: 400 / 2 = 200 and 300 / 2
  // = 150.
  EXPECT_DOUBLE_EQ(backend_->window("main")->size.width, 200);
  EXPECT_DOUBLE_EQ(backend_->window("main")->size.height, 150);
  ok("window|set_position", {{"x", 100}, {"y", -50}, {"unit", "logical"}});
  // A logical position of 100, −50 is stored unchanged and read back doubled as 200, −100. The
  // sign survives the conversion in both directions.
  EXPECT_EQ(ok("window|outer_position"), (Json{{"x", 200}, {"y", -100}}));
  ok("window|set_position", {{"x", 100}, {"y", -50}, {"unit", "physical"}});
  EXPECT_DOUBLE_EQ(backend_->window("main")->position.x, 50);
  EXPECT_DOUBLE_EQ(backend_->window("main")->position.y, -25);
  // Only "pip" moves; without a unit 7 is logical and is stored as it stands.
  ok("window|set_position", {{"label", "pip"}, {"x", 7}, {"y", 8}});
  EXPECT_DOUBLE_EQ(backend_->window("pip")->position.x, 7);
}

TEST(WindowBounds, FollowTheLargestMonitorAndTheToolkitsLimit) {
  // Builds a monitor from its physical origin, size and scale factor.
  auto screen = [](int32_t x, int32_t y, uint32_t w, uint32_t h, double scale) {
    Monitor m;
    m.x = x, m.y = y, m.width = w, m.height = h, m.scale_factor = scale;
    return m;
  };
  struct Case {
    std::vector<Monitor> monitors;
    double max_width, max_height, min_x, max_x, min_y, max_y;
  };
  // The toolkit's own limits. They apply when there is no monitor at all, and they cap any value
  // that the desktop would push past them.
  const double e = kMaxWindowExtent, xy = kMaxWindowCoordinate;
  // Bounds are four logical sides of the largest monitor, extending beyond the desktop's edges by
  // one such side. For 1920 x 1080: width 4 × 1920 = 7680, x from −7680 to 1920 + 7680 = 9600. The
  // 3840 x 2160 monitor at scale 2 is 1920 x 1080 logical and gives the same bounds. With two
  // monitors, 4 × 2560 = 10240 and 4 × 1440 = 5760. The desktop then spans x 0 to 4480 and y −200
  // to 1240, giving −10240..14720 and −5960..7000. At 7680 x 4320 the results are the toolkit
  // limits.
  const Case cases[] = {
      {{}, e, e, -xy, xy, -xy, xy},
      {{screen(0, 0, 1920, 1080, 1.0)}, 7680, 4320, -7680, 9600, -4320, 5400},
      {{screen(0, 0, 3840, 2160, 2.0)}, 7680, 4320, -7680, 9600, -4320, 5400},
      {{screen(0, 0, 1920, 1080, 1.0), screen(1920, -200, 2560, 1440, 1.0)}, 10240, 5760, -10240, 14720, -5960, 7000},
      {{screen(0, 0, 7680, 4320, 1.0)}, e, e, -xy, xy, -xy, xy},
  };
  for (const auto& c : cases) {
    auto b = window_bounds(c.monitors);
    // The monitor count labels a failing case; the second and third cases both have one monitor,
    // so their failures print the same label.
    EXPECT_DOUBLE_EQ(b.max_width, c.max_width) << c.monitors.size();
    EXPECT_DOUBLE_EQ(b.max_height, c.max_height) << c.monitors.size();
    EXPECT_DOUBLE_EQ(b.min_x, c.min_x) << c.monitors.size();
    EXPECT_DOUBLE_EQ(b.max_x, c.max_x) << c.monitors.size();
    EXPECT_DOUBLE_EQ(b.min_y, c.min_y) << c.monitors.size();
    EXPECT_DOUBLE_EQ(b.max_y, c.max_y) << c.monitors.size();
  }
}

TEST_F(CoreCommands, PageGeometryIsClampedToTheDesktop) {
  backend_->set_primary_monitor(monitor(1.0));  // 3840 x 2160: sides up to 15360 x 8640
  struct Case {
    double width, height;  // asked, logical
    double want_width, want_height;
  };
  // Fractions are kept, and huge, overflowing or near-int32 sizes clamp to 15360 x 8640 one side
  // at a time (the largest double width still keeps height 10). Zero, fractions below 1 and
  // negative values, even below int32's range, become 1.
  const Case sizes[] = {
      {400, 300, 400, 300},
      {400.5, 300.25, 400.5, 300.25},
      {1e9, 1e9, 15360, 8640},
      {2147483647.6, 2147483647.6, 15360, 8640},
      {32767, 32767, 15360, 8640},
      {1.7976931348623157e308, 10, 15360, 10},
      {0.4, -5, 1, 1},
      {-2147483649.0, 0, 1, 1},
  };
  for (const auto& c : sizes) {
    ok("window|set_size", {{"width", c.width}, {"height", c.height}});
    EXPECT_DOUBLE_EQ(backend_->window("main")->size.width, c.want_width) << c.width;
    EXPECT_DOUBLE_EQ(backend_->window("main")->size.height, c.want_height) << c.height;
  }
  // Positions: at most one largest window's side outside the desktop.
  ok("window|set_position", {{"x", 1e9}, {"y", -1e9}});
  EXPECT_DOUBLE_EQ(backend_->window("main")->position.x, kMaxWindowCoordinate);
  // The desktop's top edge is 0, so a far negative y stops one largest height above it: 0 − 8640.
  // The far positive x stops at the toolkit's coordinate limit.
  EXPECT_DOUBLE_EQ(backend_->window("main")->position.y, -8640);
  // At scale 1, physical and logical coordinates are equal. x stops at 0 − 15360, and y stops one
  // largest height below the bottom edge: 2160 + 8640 = 10800.
  ok("window|set_position", {{"x", -2147483648.7}, {"y", 2147483647.6}, {"unit", "physical"}});
  EXPECT_DOUBLE_EQ(backend_->window("main")->position.x, -15360);
  EXPECT_DOUBLE_EQ(backend_->window("main")->position.y, 2160 + 8640);

  // A page-made window gets the same clamping of its size and position as set_size and
  // set_position.
  ok("webview|create_webview_window",
     {{"label", "huge"}, {"width", 1e9}, {"height", 2147483647.6}, {"x", 1e12}, {"y", -1e12}});
  const auto& config = backend_->window("huge")->config;
  EXPECT_DOUBLE_EQ(config.width, 15360);
  EXPECT_DOUBLE_EQ(config.height, 8640);
  EXPECT_DOUBLE_EQ(*config.x, kMaxWindowCoordinate);
  EXPECT_DOUBLE_EQ(*config.y, -8640);
}

TEST_F(CoreCommands, OperationsReachTheAddressedWindow) {
  // "show" acts on the window named in its arguments, while the call comes from "main".
  ok("window|show", {{"label", "pip"}});
  EXPECT_TRUE(backend_->window("pip")->visible);
  EXPECT_EQ(ok("window|is_visible", {{"label", "pip"}}), Json(true));
  // Without a "label" argument the command acts on the calling window, here "pip".
  ok("window|hide", Json::object(), "pip");
  EXPECT_FALSE(backend_->window("pip")->visible);
  ok("window|set_always_on_top", {{"value", true}});
  EXPECT_TRUE(backend_->window("main")->always_on_top);
  EXPECT_EQ(ok("window|is_always_on_top"), Json(true));
  ok("window|set_focus");
  EXPECT_EQ(ok("window|is_focused"), Json(true));
  // The minimized flag is set directly on the backend's record, because no command minimizes in
  // this test.
  backend_->window("main")->minimized = true;
  EXPECT_EQ(ok("window|is_minimized"), Json(true));
  ok("window|unminimize");
  EXPECT_FALSE(backend_->window("main")->minimized);
  ok("window|start_dragging");
  // The backend logs each operation it performs on a window; start_dragging leaves only that entry
  // behind.
  EXPECT_EQ(backend_->window("main")->operations.back(), "start_dragging");
}

TEST_F(CoreCommands, FlagsTitleAndMaximize) {
  EXPECT_EQ(ok("window|title"), Json("Harvelo"));
  EXPECT_EQ(ok("window|title", {{"label", "pip"}}), Json("Compact"));
  EXPECT_EQ(ok("window|is_decorated", {{"label", "pip"}}), Json(false));
  EXPECT_EQ(ok("window|is_decorated"), Json(true));
  EXPECT_EQ(ok("window|is_maximizable", {{"label", "pip"}}), Json(false));
  EXPECT_EQ(ok("window|is_resizable"), Json(true));
  EXPECT_EQ(ok("window|is_minimizable"), Json(true));
  EXPECT_EQ(ok("window|is_closable"), Json(true));
  EXPECT_EQ(ok("window|is_enabled"), Json(true));
  EXPECT_EQ(ok("window|is_fullscreen"), Json(false));
  // The test backend reports a light theme until set_theme changes it; an unset theme is answered
  // as JSON null.
  EXPECT_EQ(ok("window|theme"), Json("light"));
  backend_->set_theme(Theme::Dark);
  EXPECT_EQ(ok("window|theme"), Json("dark"));
  backend_->set_theme(std::nullopt);
  EXPECT_EQ(ok("window|theme"), Json(nullptr));

  EXPECT_EQ(ok("window|is_maximized"), Json(false));
  ok("window|internal_toggle_maximize");
  EXPECT_EQ(ok("window|is_maximized"), Json(true));
  ok("window|internal_toggle_maximize");
  EXPECT_EQ(ok("window|is_maximized"), Json(false));
  // Toggling a window configured as not maximizable still succeeds, but its state stays as it was.
  ok("window|internal_toggle_maximize", Json::object(), "pip");
  EXPECT_FALSE(backend_->window("pip")->maximized) << "a window that cannot be maximized stays as it is";
}

TEST_F(CoreCommands, MonitorsAndCursor) {
  // With no monitors set, the list is empty and the single-monitor queries answer null rather than
  // an error.
  EXPECT_EQ(ok("window|available_monitors"), Json::array());
  EXPECT_EQ(ok("window|primary_monitor"), Json(nullptr));
  EXPECT_EQ(ok("window|current_monitor"), Json(nullptr));

  backend_->set_primary_monitor(monitor(1.5));
  Monitor right = monitor(1.0);
  right.name = "right";
  right.x = 3840;
  right.width = 1920;
  right.height = 1080;
  // The monitor to the right is placed at physical x 3840, directly after the primary screen's
  // width. Its work-area fields are the ones copied from monitor().
  backend_->set_other_monitors({right});
  const Json primary = {
      {"name", "screen"},
      {"position", {{"x", 0}, {"y", 0}}},
      {"size", {{"width", 3840}, {"height", 2160}}},
      {"workArea", {{"position", {{"x", 0}, {"y", 60}}}, {"size", {{"width", 3840}, {"height", 2100}}}}},
      {"scaleFactor", 1.5}};
  Json all = ok("window|available_monitors");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], primary);
  EXPECT_EQ(all[1]["name"], "right");
  EXPECT_EQ(ok("window|primary_monitor"), primary);
  // "main" sits at 10, 20, inside the primary screen, so its current monitor is that screen.
  EXPECT_EQ(ok("window|current_monitor"), primary);
  EXPECT_EQ(ok("window|monitor_from_point", {{"x", 4000}, {"y", 10}})["name"], "right");
  // The upper edges are exclusive: 3839.5 lies inside the primary screen's width of 3840.
  EXPECT_EQ(ok("window|monitor_from_point", {{"x", 3839.5}, {"y", 2159}})["name"], "screen");
  EXPECT_EQ(ok("window|monitor_from_point", {{"x", -1}, {"y", 10}}), Json(nullptr));
  // y 1080 equals the right monitor's height, so the point falls just below it and no monitor
  // contains it.
  EXPECT_EQ(ok("window|monitor_from_point", {{"x", 4000}, {"y", 1080}}), Json(nullptr));

  backend_->set_cursor({321, -4});
  EXPECT_EQ(ok("window|cursor_position"), (Json{{"x", 321}, {"y", -4}}));
}

TEST_F(CoreCommands, WindowListAndDesktopAbsentFeatures) {
  EXPECT_EQ(ok("window|get_all_windows"), (Json{"main", "pip"}));
  // These queries have no desktop counterpart and answer null; an unknown label is still reported
  // as an error.
  EXPECT_EQ(ok("window|activity_name"), Json(nullptr));
  EXPECT_EQ(ok("window|scene_identifier", Json::object(), "pip"), Json(nullptr));
  EXPECT_EQ(err("window|activity_name", {{"label", "nope"}}), "window not found: nope");
}

TEST_F(CoreCommands, ArgumentErrors) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Errors for malformed arguments read "invalid args `key` for command `name`: detail", where the
  // name has no group. A label that names no window, as with "settings", gives the plain "window
  // not found" text instead. Sequences of strings are capped at 4096, so 4097 is refused;
  // "Downloads" is not one of the known folder names.
  const Case cases[] = {
      {"window|set_size",
       {{"width", "400"}, {"height", 300}},
       "invalid args `width` for command `set_size`: invalid type: string \"400\", expected f64"},
      {"window|set_size",
       {{"width", 400}},
       "invalid args `height` for command `set_size`: command set_size missing required key height"},
      {"window|set_size",
       {{"width", 400}, {"height", 300}, {"unit", "inches"}},
       "invalid args `unit` for command `set_size`: unknown unit \"inches\", expected \"logical\" or \"physical\""},
      {"window|set_size",
       {{"width", 400}, {"height", 300}, {"unit", 2}},
       "invalid args `unit` for command `set_size`: invalid type: integer `2`, expected a string"},
      {"window|set_position",
       {{"x", nullptr}, {"y", 1}},
       "invalid args `x` for command `set_position`: invalid type: null, expected f64"},
      {"window|set_always_on_top", Json::object(),
       "invalid args `value` for command `set_always_on_top`: command set_always_on_top missing required key value"},
      {"window|set_always_on_top",
       {{"value", 1}},
       "invalid args `value` for command `set_always_on_top`: invalid type: integer `1`, expected a boolean"},
      {"window|show",
       {{"label", 5}},
       "invalid args `label` for command `show`: invalid type: integer `5`, expected a string"},
      {"window|show", {{"label", "settings"}}, "window not found: settings"},
      {"window|monitor_from_point",
       {{"x", 1}},
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required key y"},
      {"webview|webview_show",
       {{"label", true}},
       "invalid args `label` for command `webview_show`: invalid type: boolean `true`, expected a string"},
      {"event|listen",
       {{"event", "a b"}, {"handler", 1}},
       "invalid args `event` for command `listen`: event name must be a non-empty string of alphanumeric characters, "
       "`-`, `/`, `:` and `_`"},
      {"event|listen",
       {{"event", "x"}, {"handler", -1}},
       "invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u64"},
      {"event|unlisten",
       {{"event", "x"}, {"eventId", "1"}},
       "invalid args `eventId` for command `unlisten`: invalid type: string \"1\", expected u64"},
      {"event|emit_to",
       {{"target", {{"kind", "WebviewWindow"}}}, {"event", "x"}},
       "invalid args `target` for command `emit_to`: invalid type: map, expected a window label or {kind: "
       "\"WebviewWindow\", label}"},
      {"app|register_listener",
       {{"event", "back"}},
       "invalid args `handler` for command `register_listener`: command register_listener missing required key "
       "handler"},
      {"path|join",
       {{"paths", "a/b"}},
       "invalid args `paths` for command `join`: invalid type: string \"a/b\", expected a sequence of strings"},
      {"path|join",
       {{"paths", {"a", 1}}},
       "invalid args `paths` for command `join`: invalid type: integer `1`, expected a string in the sequence"},
      {"path|resolve",
       {{"paths", Json(std::vector<std::string>(4097, "a"))}},
       "invalid args `paths` for command `resolve`: a sequence of 4097 strings, expected at most 4096"},
      {"path|basename",
       {{"path", "a"}, {"ext", false}},
       "invalid args `ext` for command `basename`: invalid type: boolean `false`, expected a string"},
      {"path|resolve_directory",
       {{"directory", "Downloads"}},
       "invalid args `directory` for command `resolve_directory`: unknown folder \"Downloads\""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  // Arguments that are not an object are as good as none.
  EXPECT_EQ(err("window|set_size", Json::array({400, 300})),
            "invalid args `width` for command `set_size`: command set_size missing required key width");
  // A raw bytes payload cannot supply named keys, so a command that reads "path" refuses it.
  auto bytes = backend_->invoke_bytes("main", "plugin:path|normalize", {1, 2});
  EXPECT_FALSE(bytes.ok);
  EXPECT_EQ(bytes.value,
            "invalid args `path` for command `normalize`: command normalize expected a value for key path "
            "but the IPC call used a bytes payload");
}

TEST_F(CoreCommands, FailingOperationAnswersItsText) {
  // fail_next makes the next call of that operation on that window fail. The command answers the
  // backend's text unchanged, without the "invalid args" prefix.
  backend_->fail_next("main", "set_size", "the window manager refused");
  EXPECT_EQ(err("window|set_size", {{"width", 1}, {"height", 1}}), "the window manager refused");
  backend_->fail_next("pip", "is_visible", "gone away");
  EXPECT_EQ(err("window|is_visible", {{"label", "pip"}}), "gone away");
}

// ---- web view -----------------------------------------------------------------------------------

TEST_F(CoreCommands, WebviewQueriesAndVisibility) {
  EXPECT_EQ(ok("webview|get_all_webviews"),
            (Json{{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "pip"}, {"windowLabel", "pip"}}}));
  // No monitor is set here, and the web view's geometry equals the logical values "main" was
  // configured with.
  EXPECT_EQ(ok("webview|webview_size"), (Json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(ok("webview|webview_position"), (Json{{"x", 10}, {"y", 20}}));
  // With no label argument, the calling window's web view is hidden; the next call names "pip"
  // explicitly.
  ok("webview|webview_hide", Json::object(), "pip");
  EXPECT_FALSE(backend_->window("pip")->webview_visible);
  ok("webview|webview_show", {{"label", "pip"}});
  EXPECT_TRUE(backend_->window("pip")->webview_visible);
  ok("webview|internal_toggle_devtools");
  EXPECT_TRUE(backend_->window("main")->devtools_open);
}

TEST_F(CoreCommands, CreateWebviewWindow) {
  ok("webview|create_webview_window", {{"label", "extra"},
                                       {"url", "feed/compact?x=1"},
                                       {"title", "Extra"},
                                       {"width", 300},
                                       {"height", 200},
                                       {"x", 5},
                                       {"y", 6},
                                       {"visible", false},
                                       {"alwaysOnTop", true},
                                       {"decorations", false}});
  auto* record = backend_->window("extra");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->config.url, "feed/compact?x=1");
  EXPECT_EQ(record->config.title, "Extra");
  EXPECT_DOUBLE_EQ(record->config.width, 300);
  EXPECT_DOUBLE_EQ(*record->config.x, 5);
  EXPECT_FALSE(record->config.visible);
  EXPECT_TRUE(record->config.always_on_top);
  EXPECT_FALSE(record->config.decorations);
  // Options the page left out keep their defaults, so the window stays resizable.
  EXPECT_TRUE(record->config.resizable);
  EXPECT_EQ(ok("window|get_all_windows"), (Json{"main", "pip", "extra"}));

  ok("webview|create_webview_window", {{"label", "plain"}});
  // Only a label is required; the URL defaults to "index.html" and the width to 800.
  EXPECT_EQ(backend_->window("plain")->config.url, "index.html");
  EXPECT_DOUBLE_EQ(backend_->window("plain")->config.width, 800);

  // The new window has the grants of its label, whatever the caller's are.
  EXPECT_EQ(ok("window|title", Json::object(), "extra"), Json("Extra"));

  struct Case {
    Json args;
    const char* error;
  };
  // Labels of the configured windows are reserved, and labels use the same alphabet as event
  // names. A URL must be a page of the application: absolute, scheme-relative and "javascript:"
  // URLs and backslashes are refused, the backslash showing doubled in the quoted text. A width of
  // 0 is an error here, whereas set_size raises it to 1. A position needs both coordinates.
  const Case cases[] = {
      {{{"label", "main"}},
       "invalid args `label` for command `create_webview_window`: the label `main` is reserved for the application's "
       "own window"},
      {{{"label", "pip"}},
       "invalid args `label` for command `create_webview_window`: the label `pip` is reserved for the application's "
       "own window"},
      {{{"label", "a b"}},
       "invalid args `label` for command `create_webview_window`: a label is a non-empty string of alphanumeric "
       "characters, `-`, `/`, `:` and `_`"},
      {{{"label", ""}},
       "invalid args `label` for command `create_webview_window`: a label is a non-empty string of alphanumeric "
       "characters, `-`, `/`, `:` and `_`"},
      {{{"url", "index.html"}},
       "invalid args `label` for command `create_webview_window`: command create_webview_window missing required key "
       "label"},
      {{{"label", "w"}, {"url", "https://example.com/"}},
       "invalid args `url` for command `create_webview_window`: \"https://example.com/\" is not a page of the "
       "application"},
      {{{"label", "w"}, {"url", "//example.com/x"}},
       "invalid args `url` for command `create_webview_window`: \"//example.com/x\" is not a page of the application"},
      {{{"label", "w"}, {"url", "javascript:alert(1)"}},
       "invalid args `url` for command `create_webview_window`: \"javascript:alert(1)\" is not a page of the "
       "application"},
      {{{"label", "w"}, {"url", "a\\b"}},
       "invalid args `url` for command `create_webview_window`: \"a\\\\b\" is not a page of the application"},
      {{{"label", "w"}, {"width", 0}},
       "invalid args `width` for command `create_webview_window`: invalid value: 0, expected at least 1"},
      {{{"label", "w"}, {"x", 3}},
       "invalid args `y` for command `create_webview_window`: a position needs both `x` and `y`"},
      {{{"label", "w"}, {"visible", "yes"}},
       "invalid args `visible` for command `create_webview_window`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("webview|create_webview_window", c.args), c.error) << c.args.dump();
  // None of the refused calls left a window behind.
  EXPECT_EQ(backend_->window("w"), nullptr);
  // A path with a colon after its first slash is still a page of the application.
  ok("webview|create_webview_window", {{"label", "w"}, {"url", "/docs/a:b"}});
}

TEST_F(CoreCommands, PagesOpenAFewWindowsAtMostAndNeverTheShells) {
  // Four page-made windows reach the limit.
  for (int i = 0; i < 4; ++i) ok("webview|create_webview_window", {{"label", "w" + std::to_string(i)}});
  EXPECT_EQ(err("webview|create_webview_window", {{"label", "w4"}}),
            "at most 4 windows made by pages may be open at once");
  EXPECT_EQ(backend_->window("w4"), nullptr);
  // With the limit already reached, a duplicate label is reported as a duplicate, and a reserved
  // label as a label error. So both checks run before the limit is counted.
  EXPECT_EQ(err("webview|create_webview_window", {{"label", "w0"}}), "a window with label `w0` already exists");
  EXPECT_EQ(err("webview|create_webview_window", {{"label", "pip"}}),
            "invalid args `label` for command `create_webview_window`: the label `pip` is reserved for the "
            "application's own window");
}

// ---- app ----------------------------------------------------------------------------------------

TEST_F(CoreCommands, AppIdentity) {
  EXPECT_EQ(ok("app|version"), Json(kVersion));
  EXPECT_EQ(ok("app|name"), Json("Harvelo"));
  EXPECT_EQ(ok("app|identifier"), Json("com.harvelo.commands"));
  Json framework = ok("app|framework_version");
  ASSERT_TRUE(framework.is_string());
  EXPECT_FALSE(framework.get<std::string>().empty());
  // The framework version reported equals the app's kVersion.
  EXPECT_EQ(framework, Json(kVersion));
  // The test app has no bundle type, and the answer is null.
  EXPECT_EQ(ok("app|bundle_type"), Json(nullptr));
  EXPECT_EQ(ok("app|supports_multiple_windows"), Json(true));
}

TEST_F(CoreCommands, AppListenersUseTheViewsRegistry) {
  ok("app|register_listener", {{"event", "back-button"}, {"handler", 7}});
  ok("app|register_listener", {{"event", "back-button"}, {"handler", 8}}, "pip");
  // listeners() maps a listener id to its handler. Each window keeps its own registry, so pip's
  // registration of handler 8 does not appear under "main".
  auto main_listeners = backend_->listeners("main", "back-button");
  ASSERT_EQ(main_listeners.size(), 1u);
  EXPECT_EQ(main_listeners.begin()->second, 7u);
  // Registered again (after a reload of the page): still one entry.
  ok("app|register_listener", {{"event", "back-button"}, {"handler", 7}});
  EXPECT_EQ(backend_->listeners("main", "back-button").size(), 1u);

  ok("app|remove_listener", {{"event", "back-button"}, {"handler", 7}});
  EXPECT_TRUE(backend_->listeners("main", "back-button").empty());
  EXPECT_EQ(backend_->listeners("pip", "back-button").size(), 1u);
  // Removing a listener that is no longer registered still answers success.
  ok("app|remove_listener", {{"event", "back-button"}, {"handler", 7}});  // already gone: nothing to do
}

// A page that navigates, reloads or loses its web process takes its listeners with it, whichever
// way it registered them; those of the other window stay.
TEST_F(CoreCommands, ListenersGoWithThePageThatRegisteredThem) {
  // The first pass replaces the page, the second ends its web process; both must clear main's
  // listeners the same way.
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "web process ended" : "page replaced");
    for (uint64_t handler = 1; handler <= 3; ++handler) {
      ok("app|register_listener", {{"event", "back-button"}, {"handler", handler}});
      ok("event|listen", {{"event", "tick"}, {"handler", handler}, {"target", {{"kind", "Any"}}}});
    }
    // Handler 9 on "pip" checks that only the affected window loses its listeners.
    ok("event|listen", {{"event", "tick"}, {"handler", 9}, {"target", {{"kind", "Any"}}}}, "pip");
    if (crash) {
      backend_->end_web_content("main");
    } else {
      backend_->replace_page("main");
    }
    EXPECT_TRUE(backend_->listeners("main", "back-button").empty());
    EXPECT_TRUE(backend_->listeners("main", "tick").empty());
    EXPECT_EQ(backend_->listeners("pip", "tick").size(), 1u);
    // Clears pip's listener so that the next pass starts from the same state; without it, pip
    // would hold two listeners there and the size check would fail.
    backend_->replace_page("pip");

    // The new page registers what it needs, once per event and callback.
    ok("app|register_listener", {{"event", "back-button"}, {"handler", 2}});
    // Registering the same event and handler twice still leaves one entry.
    ok("app|register_listener", {{"event", "back-button"}, {"handler", 2}});
    auto listeners = backend_->listeners("main", "back-button");
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners.begin()->second, 2u);
    ok("app|remove_listener", {{"event", "back-button"}, {"handler", 2}});
    EXPECT_TRUE(backend_->listeners("main", "back-button").empty());
  }
}

// ---- event --------------------------------------------------------------------------------------

TEST_F(CoreCommands, EventListenEmit) {
  Json id = ok("event|listen", {{"event", "log://log"}, {"handler", 3}, {"target", {{"kind", "Any"}}}});
  // listen answers the new listener's id as an unsigned number; unlisten takes that id as
  // "eventId".
  ASSERT_TRUE(id.is_number_unsigned());
  EXPECT_EQ(backend_->listeners("main", "log://log").at(id.get<uint64_t>()), 3u);
  ok("event|unlisten", {{"event", "log://log"}, {"eventId", id}});
  EXPECT_TRUE(backend_->listeners("main", "log://log").empty());

  // emit has no target, so the event is recorded with an empty target. A missing payload is
  // recorded as JSON null.
  ok("event|emit", {{"event", "harvelo://user-changed"}, {"payload", {{"id", "u1"}}}});
  ok("event|emit", {{"event", "ping"}});
  ok("event|emit_to", {{"target", "pip"}, {"event", "to-pip"}, {"payload", 1}});
  ok("event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "to-main"}});
  // emit_to accepts a plain label or a {kind: "WebviewWindow", label} object, and both record the
  // label as the target.
  const auto& events = backend_->all_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].payload, (Json{{"id", "u1"}}));
  EXPECT_EQ(events[1].payload, Json(nullptr));
  EXPECT_EQ(events[2].target, "pip");
  EXPECT_EQ(events[2].event, "to-pip");
  EXPECT_EQ(events[3].target, "main");

  // Payloads are bounded: one byte over the cap of the JSON text is refused, and nothing is sent.
  const std::string fits(256 * 1024 - 2, 'p');  // with its quotes: exactly the cap
  // 262142 characters plus two quotes make 262144 bytes of JSON, which is accepted.
  ok("event|emit", {{"event", "big"}, {"payload", fits}});
  for (const char* command : {"event|emit", "event|emit_to"}) {
    Json args = {{"event", "big"}, {"payload", {fits + "p"}}};
    if (std::string_view(command) == "event|emit_to") args["target"] = "pip";
    // Adding 6 skips "event|", leaving the bare command name that the message quotes.
    EXPECT_EQ(err(command, args), std::string("invalid args `payload` for command `") + (command + 6) +
                                      "`: the payload is larger than 262144 bytes as JSON");
  }
  // Four earlier events plus the accepted large one; neither refused call recorded an event.
  EXPECT_EQ(backend_->all_events().size(), 5u);
}

TEST_F(CoreCommands, MovesAndResizesReachTheWindowsOwnPageInPhysicalPixels) {
  backend_->set_primary_monitor(monitor(2.0));
  // Moves and resizes arrive in logical units and are sent to the moved window's own page in
  // physical pixels: 100, 50 becomes 200, 100 and 400 x 300 becomes 800 x 600 at scale 2.
  backend_->move_window("pip", {100, 50});
  backend_->resize_window("pip", {400, 300});
  // A window whose geometry cannot be read tells its page nothing.
  backend_->fail_next("main", "outer_position", "no display");
  // The armed failure of outer_position makes this move produce no event, so only pip's two events
  // are recorded.
  backend_->move_window("main", {1, 1});
  const auto& events = backend_->all_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "pip");
  EXPECT_EQ(events[0].event, "window://moved");
  EXPECT_EQ(events[0].payload, (Json{{"x", 200}, {"y", 100}}));
  EXPECT_EQ(events[1].target, "pip");
  EXPECT_EQ(events[1].event, "window://resized");
  EXPECT_EQ(events[1].payload, (Json{{"width", 800}, {"height", 600}}));
}

// ---- path ---------------------------------------------------------------------------------------

TEST_F(CoreCommands, PathCommands) {
  // Saves the variable so that it can be restored afterwards. The checks in between use EXPECT,
  // which does not return early, so the restore always runs.
  const char* old = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "/srv/xdg-data", 1);
  // appData is the data home followed by the app identifier.
  EXPECT_EQ(ok("path|resolve_directory", {{"directory", "appData"}}), Json("/srv/xdg-data/com.harvelo.commands"));
  // The extra path is normalized before it is appended: "a//b/../harvelo.log" becomes
  // "a/harvelo.log", under appData's "logs" folder.
  EXPECT_EQ(ok("path|resolve_directory", {{"directory", "appLog"}, {"path", "a//b/../harvelo.log"}}),
            Json("/srv/xdg-data/com.harvelo.commands/logs/a/harvelo.log"));
  // A null path counts as no path, and the bare folder is answered.
  EXPECT_EQ(ok("path|resolve_directory", {{"directory", "data"}, {"path", nullptr}}), Json("/srv/xdg-data"));
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  // Repeated slashes and ".." are resolved, and the trailing slash is kept.
  EXPECT_EQ(ok("path|normalize", {{"path", "/a//b/../c/"}}), Json("/a/c/"));
  // The empty segment is dropped, and "../b" cancels "a", leaving "b/c".
  EXPECT_EQ(ok("path|join", {{"paths", {"a", "", "../b", "c"}}}), Json("b/c"));
  EXPECT_EQ(ok("path|resolve", {{"paths", {"/x", "y"}}}), Json("/x/y"));
  // A trailing slash is ignored, so the parent of "/a/b/" is "/a".
  EXPECT_EQ(ok("path|dirname", {{"path", "/a/b/"}}), Json("/a"));
  EXPECT_EQ(ok("path|basename", {{"path", "/a/b.log"}, {"ext", ".log"}}), Json("b"));
  EXPECT_EQ(ok("path|extname", {{"path", "b.tar.gz"}}), Json(".gz"));
  EXPECT_EQ(ok("path|is_absolute", {{"path", "a"}}), Json(false));
}

// ---- routing ------------------------------------------------------------------------------------

TEST_F(CoreCommands, OnlyTheGroupsCommandsAreTheirs) {
  // Unknown commands in a known group and commands in an unknown group give the same "not
  // available on this platform" answer.
  EXPECT_EQ(err("window|teleport"), "Command plugin:window|teleport is not available on this platform");
  EXPECT_EQ(err("menu|new"), "Command plugin:menu|new is not available on this platform");
}

}  // namespace
}  // namespace harvelo::fw
