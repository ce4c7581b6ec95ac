/*
 * Tests the command dispatcher through the shell fixture: exact name lookup, argument decoding
 * errors, bytes payloads, the answers of simple commands, and plugin commands that skip the
 * shell's own handlers. Each test calls a command as a page in a labelled window would, then
 * checks the JSON answer and the application state, so a refused call is also shown to have
 * changed nothing. A second suite builds an application with no managed state. There, a command
 * body that throws costs one error answer and one error log record, and later calls are still
 * served.
 */
#include "src/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include "harvelo/version.hpp"
#include "tests/shell/fixture.hpp"

namespace harvelo {
namespace {

using testing::ShellFixture;
using Dispatcher = ShellFixture;

TEST_F(Dispatcher, NamesAreComparedExactly) {
  // Each name differs from quit_app only in case or surrounding spaces, so lookup neither trims
  // nor folds case.
  for (std::string name : {"Quit_app", "quit_app ", "QUIT_APP", " quit_app", "nope"}) {
    auto answer = call(name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, fw::Json("Command " + name + " not found"));
  }
  // The quit flag is unset, so none of these names reached the quit handler.
  EXPECT_FALSE(state().quit_requested.load());
}

TEST_F(Dispatcher, ArgumentErrors) {
  struct Case {
    std::string command;
    fw::Json args;
    std::string error;
  };
  // Only the first bad key is reported. In the second case both x ("10") and y ("oops") are wrong,
  // but the message names only x. An empty array is reported like an empty object, as a missing
  // alert key.
  const std::vector<Case> cases{
      {"set_pip_geometry",
       {{"x", 10}, {"y", 20}, {"width", 300}},
       "invalid args `height` for command `set_pip_geometry`: command set_pip_geometry missing required key height"},
      {"set_pip_geometry",
       {{"x", "10"}, {"y", "oops"}},
       "invalid args `x` for command `set_pip_geometry`: invalid type: string \"10\", expected f64"},
      {"set_pip_geometry",
       {{"x", 1}, {"y", nullptr}, {"width", 1}, {"height", 1}},
       "invalid args `y` for command `set_pip_geometry`: invalid type: null, expected f64"},
      {"broadcast_alert", fw::Json::object(),
       "invalid args `alert` for command `broadcast_alert`: command broadcast_alert missing required key alert"},
      {"broadcast_alert", fw::Json::array(),
       "invalid args `alert` for command `broadcast_alert`: command broadcast_alert missing required key alert"},
      {"set_connection_state",
       {{"state", 3}},
       "invalid args `state` for command `set_connection_state`: invalid type: integer `3`, expected a string"},
      {"set_connection_state",
       {{"state", true}},
       "invalid args `state` for command `set_connection_state`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, fw::Json(c.error));
  }
  // The state still holds its starting value "connecting", so none of the refused
  // set_connection_state calls stored anything.
  EXPECT_EQ(*state().connection_state.lock(), "connecting");
}

TEST_F(Dispatcher, BytesPayloadIsRefusedForArguments) {
  // A bytes payload cannot provide a named key, so the refusal names the key it expected.
  auto answer = backend_->invoke_bytes("main", "set_connection_state", {1, 2, 3});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, fw::Json("invalid args `state` for command `set_connection_state`: command "
                                   "set_connection_state expected a value for key state but the IPC call used a "
                                   "bytes payload"));
  // A command without arguments ignores the payload.
  EXPECT_TRUE(backend_->invoke_bytes("main", "is_pip_open", {1}).ok);
}

TEST_F(Dispatcher, GeometryIntegersArriveAsFloats) {
  open_pip();
  // Integers are accepted where f64 is expected, and the unknown "extra" key is ignored.
  auto answer = call("set_pip_geometry", {{"x", 10}, {"y", 20.5}, {"width", 300}, {"height", 400}, {"extra", "x"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // A successful geometry change answers null.
  EXPECT_EQ(answer.value, nullptr);
  auto* pip = backend_->window("pip");
  EXPECT_EQ(pip->position.x, 10.0);
  EXPECT_EQ(pip->position.y, 20.5);
  EXPECT_EQ(pip->size.width, 300.0);
  EXPECT_EQ(pip->size.height, 400.0);
}

TEST_F(Dispatcher, MissingHeightLeavesTheWindowAlone) {
  open_pip();
  auto* pip = backend_->window("pip");
  auto before = pip->position;
  // With height missing the call is refused before any part of the geometry is applied.
  EXPECT_FALSE(call("set_pip_geometry", {{"x", 1}, {"y", 2}, {"width", 3}}).ok);
  EXPECT_EQ(pip->position.x, before.x);
  EXPECT_EQ(pip->position.y, before.y);
}

TEST_F(Dispatcher, NullAlertIsAccepted) {
  open_pip();
  // Null counts as a value for the required alert key. With the window open but its page not
  // ready, the alert is buffered.
  auto answer = call("broadcast_alert", {{"alert", nullptr}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(state().alert_buffer.lock()->size(), 1u);
}

TEST_F(Dispatcher, AnswersOfSimpleCommands) {
  EXPECT_EQ(call("is_pip_open").value, false);
  EXPECT_EQ(call("is_pip_visible").value, false);
  EXPECT_EQ(call("get_pending_update").value, nullptr);
  EXPECT_EQ(call("play_alert_sound", {{"ignored", 1}}).value, nullptr);
  auto install = call("install_update");
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.value, fw::Json("no pending update"));
  *state().pending_update.lock() = PendingUpdate{"0.2.0", "0.1.13", true, "boot"};
  // The keys appear in this order in the serialized answer, and the ordered form is checked below
  // through its dump.
  auto pending = call("get_pending_update");
  EXPECT_EQ(pending.value,
            (fw::Json{{"version", "0.2.0"}, {"currentVersion", "0.1.13"}, {"mandatory", true}, {"source", "boot"}}));
  // The page receives the keys in this order.
  ASSERT_TRUE(pending.ordered);
  EXPECT_EQ(pending.ordered->dump(),
            R"({"version":"0.2.0","currentVersion":"0.1.13","mandatory":true,"source":"boot"})");
}

TEST_F(Dispatcher, IsPipOpenStaysTrueWhileHidden) {
  open_pip();
  EXPECT_EQ(call("is_pip_open").value, true);
  EXPECT_TRUE(call("hide_pip_window").ok);
  // request_close returning false means the close of the hidden window was refused, so
  // is_pip_open, which reports that the window exists, stays true.
  EXPECT_FALSE(backend_->request_close("pip"));
  EXPECT_EQ(call("is_pip_open").value, true);
}

TEST_F(Dispatcher, QuitFromPipEndsTheApplication) {
  // quit_app is served from the "pip" window as well as from "main".
  EXPECT_EQ(call("quit_app", fw::Json::object(), "pip").value, nullptr);
  EXPECT_TRUE(state().quit_requested.load());
  // Pumping runs the event loop, which carries out the requested exit with code 0.
  backend_->pump();
  EXPECT_EQ(backend_->exit_code(), 0);
  // Once a quit is requested, closing "main" is allowed through.
  EXPECT_TRUE(backend_->request_close("main"));  // no longer turned into a hide
}

TEST_F(Dispatcher, PluginCommandsBypassTheShell) {
  // An unknown plugin command is refused by the ACL rather than reported as not found.
  EXPECT_EQ(call("plugin:app|version").value, kVersion);
  EXPECT_EQ(call("plugin:app|name").value, "Harvelo");
  auto answer = call("plugin:nothing|here");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Command plugin:nothing|here not allowed by ACL");
}

}  // namespace
}  // namespace harvelo

namespace harvelo {
namespace {

// A body that throws, inline or as a task, is answered with the exception's text and logged
// once; the next call is served as usual. (Without the managed state every body that reaches
// for it throws.)
TEST(DispatcherGuard, AThrowingBodyCostsOneCall) {
  // Collects the log records written during this test.
  log::Capture logs;
  auto backend = std::make_unique<fw::test::TestBackend>();
  auto* tb = backend.get();
  fw::Builder builder(std::move(backend));
  builder.invoke_handler(invoke_handler);
  // No state is managed, so every body that reaches for AppState throws "state not managed".
  fw::Context context;
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(tb->start().ok());
  // pip_ready appears both first and last, showing that earlier failures left the dispatcher able
  // to serve it again.
  for (const char* command : {"pip_ready", "quit_app", "open_pip_window", "install_update", "pip_ready"}) {
    size_t before = logs.records().size();
    auto answer = tb->invoke("main", command);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, "state not managed") << command;
    auto records = logs.records();
    // Exactly one error record is written per failed call.
    ASSERT_EQ(records.size(), before + 1) << command;
    EXPECT_EQ(records.back().level, log::Level::Error);
    EXPECT_EQ(records.back().message, std::string("command ") + command + " failed: state not managed");
  }
  // is_pip_open still answers normally after the failures.
  EXPECT_EQ(tb->invoke("main", "is_pip_open").value, false);
  // The failed quit_app did not end the application.
  EXPECT_FALSE(tb->exit_code().has_value());
  // Shut down explicitly, since this test has no fixture TearDown to do it.
  app.value().handle().runtime().shutdown();
}

}  // namespace
}  // namespace harvelo
