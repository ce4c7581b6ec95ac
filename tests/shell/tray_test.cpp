/*
 * Checks the tray icon that the application's setup hook builds, using the shell fixture and its
 * test backend. It covers the tooltip, the image and the four menu items, what choosing each item
 * does to the main window, the quit flag and the update checks, and that only a left-button
 * release click toggles main. Failures injected with `fail_next` show that a failed step is
 * skipped or logged while startup and the other windows carry on. TrayFailure skips the fixture's
 * setup so it can build an application whose tray cannot be created.
 */
#include "src/tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/app_config.hpp"
#include "src/lib.hpp"
#include "tests/shell/fixture.hpp"

namespace harvelo {
namespace {

using Tray = testing::ShellFixture;
using E = fw::TrayIconEvent;

// Builds a Click event with the given button and state; every other field keeps its default.
// Callers overwrite `kind` to make non-click events with a left release.
E click(E::Button button, E::State state) {
  E e;
  e.kind = E::Kind::Click;
  e.button = button;
  e.state = state;
  return e;
}

TEST_F(Tray, SetupBuildsTheIconWithFourItems) {
  auto* tray = backend_->tray("main-tray");
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(tray->alive);  // kept by the application after setup let go of its handle
  EXPECT_EQ(tray->description.tooltip, "Harvelo");
  EXPECT_FALSE(tray->description.show_menu_on_left_click);
  auto icon = config::default_window_icon();
  EXPECT_EQ(tray->description.icon.width, 32u);
  EXPECT_EQ(tray->description.icon.height, 32u);
  // The tray image is the application's default window icon, 32 by 32 pixels, compared byte for
  // byte.
  EXPECT_EQ(tray->description.icon.rgba, icon.rgba);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : tray->description.menu.items) {
    items.emplace_back(item.id, item.text);
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator);
  }
  EXPECT_EQ(items,
            (std::vector<std::pair<std::string, std::string>>{
                {"open", "Open Harvelo"}, {"check-updates", "Check for updates"}, {"hide", "Hide"}, {"quit", "Quit"}}));
  // Setup must log nothing; `logged()` prints any record that sneaks in.
  EXPECT_TRUE(logs_.records().empty()) << logged();
}

TEST_F(Tray, SecondBuildWithTheSameIdFails) {
  // The fixture has already run setup, so this second build collides with the icon it left alive.
  auto again = setup_tray(app());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "a tray icon with id `main-tray` already exists");
}

TEST_F(Tray, FailureAfterTheBuildIsLoggedAsAFailedBuild) {
  auto* tray = backend_->tray("main-tray");
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(tray->callbacks.failed);
  // The backend's failure callback is fired by hand after a successful build; it must only be
  // logged, leaving main shown and no quit requested.
  tray->callbacks.failed("Could not connect: No such file or directory");
  EXPECT_TRUE(
      logs_.contains(log::Level::Error, "[setup] tray build failed: Could not connect: No such file or directory"))
      << logged();
  EXPECT_TRUE(backend_->window("main")->visible);
  EXPECT_FALSE(state().quit_requested.load());
}

TEST_F(Tray, MenuItems) {
  auto* main = backend_->window("main");
  // Main starts hidden and minimized so that `open` has to undo both and then focus it.
  main->visible = false;
  main->minimized = true;
  backend_->choose_tray_item("main-tray", "open");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);

  backend_->choose_tray_item("main-tray", "hide");
  EXPECT_FALSE(main->visible);
  backend_->choose_tray_item("main-tray", "hide");  // already hidden: nothing, no log
  backend_->fail_next("main", "hide", "cannot");
  main->visible = true;
  backend_->choose_tray_item("main-tray", "hide");  // a failed hide is ignored
  // Item ids match exactly: other letter case, an empty id, a trailing space and an unknown id all
  // do nothing, so main stays visible after the ignored hide.
  for (const char* other : {"Open", "OPEN", "", "quit ", "unknown"}) backend_->choose_tray_item("main-tray", other);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(state().quit_requested.load());

  // Each choice starts a manual check; without an updater (none in this fixture) each one
  // says so.
  auto unavailable = [&] {
    auto records = logs_.records();
    return std::count_if(records.begin(), records.end(),
                         [](const log::Record& r) { return r.message.starts_with("[updater] updater unavailable:"); });
  };
  // Showing main during setup already started one check, so the count is 1 before any menu choice;
  // the two check-updates choices below bring it to 3.
  ASSERT_TRUE(backend_->pump_until([&] { return unavailable() == 1; })) << "the check on showing main" << logged();
  backend_->choose_tray_item("main-tray", "check-updates");
  backend_->choose_tray_item("main-tray", "check-updates");
  EXPECT_TRUE(backend_->pump_until([&] { return unavailable() == 3; })) << logged();
  // The three records are the three unavailable messages, so open, hide and the ignored ids added
  // none.
  EXPECT_EQ(logs_.records().size(), 3u) << "the other items log nothing\n" << logged();

  // Quit sets the flag, the pumped loop then exits with code 0, and from then on a close request
  // really closes main.
  backend_->choose_tray_item("main-tray", "quit");
  EXPECT_TRUE(state().quit_requested.load());
  backend_->pump();
  EXPECT_EQ(backend_->exit_code(), 0);
  EXPECT_TRUE(backend_->request_close("main"));  // no longer turned into a hide
}

TEST_F(Tray, HideLeavesPipAlone) {
  open_pip();
  ASSERT_TRUE(call("show_pip_window", fw::Json::object(), "pip").ok);
  // Events from opening and showing pip are dropped, so the last check sees only what the tray's
  // hide emits.
  backend_->clear_events();
  backend_->choose_tray_item("main-tray", "hide");
  EXPECT_FALSE(backend_->window("main")->visible);
  EXPECT_TRUE(backend_->window("pip")->visible);
  EXPECT_TRUE(state().pip_is_visible.load());
  // Hiding main through the tray sends no event, so nothing tells pip listeners of any change.
  EXPECT_TRUE(backend_->all_events().empty());
}

TEST_F(Tray, OnlyALeftReleaseTogglesMain) {
  auto* main = backend_->window("main");
  ASSERT_TRUE(main->visible);
  // Presses, and any right or middle button, must not toggle main.
  std::vector<E> ignored = {click(E::Button::Left, E::State::Down), click(E::Button::Right, E::State::Up),
                            click(E::Button::Right, E::State::Down), click(E::Button::Middle, E::State::Up)};
  // A left release is ignored too when the kind is anything but Click.
  for (auto kind : {E::Kind::DoubleClick, E::Kind::Enter, E::Kind::Move, E::Kind::Leave}) {
    E e = click(E::Button::Left, E::State::Up);
    e.kind = kind;
    ignored.push_back(e);
  }
  for (const auto& e : ignored) backend_->tray_icon_event("main-tray", e);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->operations, std::vector<std::string>{"show"});  // only the setup's show

  // The first left release hides the visible main; the second shows it, unminimizes it and focuses
  // it.
  backend_->tray_icon_event("main-tray", click(E::Button::Left, E::State::Up));
  EXPECT_FALSE(main->visible);
  main->minimized = true;
  backend_->tray_icon_event("main-tray", click(E::Button::Left, E::State::Up));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
}

TEST_F(Tray, UnreadableVisibilityShowsMain) {
  auto* main = backend_->window("main");
  main->operations.clear();
  // When `is_visible` fails, the toggle treats main as hidden and takes the show path.
  backend_->fail_next("main", "is_visible", "no answer");
  backend_->tray_icon_event("main-tray", click(E::Button::Left, E::State::Up));
  EXPECT_EQ(main->operations, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  // The failed read leaves no log line apart from update-check ones.
  EXPECT_EQ(logged_besides_update_checks(), "");
}

TEST_F(Tray, WithoutMainTheIconDoesNothingAndOpenStillRuns) {
  // Quit must be requested for the close to destroy main rather than hide it; the flag is cleared
  // again so the icon click and menu choices below run as usual.
  state().quit_requested = true;
  ASSERT_TRUE(backend_->request_close("main"));
  state().quit_requested = false;
  backend_->tray_icon_event("main-tray", click(E::Button::Left, E::State::Up));
  backend_->choose_tray_item("main-tray", "hide");
  backend_->choose_tray_item("main-tray", "open");
  EXPECT_EQ(app().get_window("main"), nullptr);
  EXPECT_EQ(logged_besides_update_checks(), "");
}

// The setup hook on an application whose tray cannot be built.
class TrayFailure : public testing::ShellFixture {
 protected:
  // Left empty so the fixture builds no application; the test assembles its own with a failing
  // tray.
  void SetUp() override {}
};

TEST_F(TrayFailure, FailedBuildIsLoggedAndStartUpGoesOn) {
  auto backend = std::make_unique<fw::test::TestBackend>();
  backend_ = backend.get();
  // The next `create_tray` for id `main-tray` fails with this text.
  backend_->fail_next("main-tray", "create_tray", "no session bus");
  fw::Builder builder(std::move(backend));
  builder.manage(std::make_shared<AppState>());
  builder.setup(setup_app);
  fw::Context context;
  context.package = config::package_info();
  context.windows = {config::main_window_config()};
  context.default_window_icon = config::default_window_icon();
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built.ok());
  // Handed to the fixture's `app_`, as the fixture holds its own application in the other tests.
  app_.emplace(std::move(built.value()));
  // Starting runs the setup hook: the failed tray build is logged, and setup still goes on to show
  // main.
  ASSERT_TRUE(backend_->start().ok());
  EXPECT_TRUE(logs_.contains(log::Level::Error, "[setup] tray build failed: no session bus"));
  EXPECT_EQ(backend_->tray("main-tray"), nullptr);
  EXPECT_TRUE(backend_->window("main")->visible);
}

}  // namespace
}  // namespace harvelo
