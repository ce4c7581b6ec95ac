// The notification plugin and the update-status notification against a real notification
// service (python3-dbusmock's notification template) on a private session bus.
#include <fmt/format.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "framework/log.hpp"
#include "framework/plugins/notification/notification_plugin.hpp"
#include "src/updater/notify.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/text_file.hpp"

// Each test starts a private dbus-daemon and a mock notification service as child processes,
// points DBUS_SESSION_BUS_ADDRESS at that bus, and builds a test app with only the notification
// plugin added. Commands go through the test backend as asynchronous invokes. settle drives both
// the GLib default main context and the backend's queue on the test thread until an answer
// arrives, because D-Bus replies are only handled there. What reached the service is read back
// from its log file. environ is handed to posix_spawnp so every child inherits the bus address set
// in SetUp.
extern char** environ;

namespace harvelo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::read_text;

// A child process that is ended when the object goes.
class Child {
 public:
  // args holds pointers into the strings of the by-value argv, which stays alive until the spawn
  // returns. args[0] is searched on PATH. A failed spawn leaves pid_ at -1, so running() reports
  // false and stop() does nothing.
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0; }
  // SIGTERM is followed by a blocking waitpid that reaps the child. Resetting pid_ makes a second
  // stop, for example an explicit one followed by the destructor, a no-op.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Polls every 20 ms without running any event loop, so it only suits conditions changed by other
// processes, such as a socket file appearing. It returns false only once the deadline has passed
// and the last check still failed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is keyed by this process id, and remove_all clears whatever an earlier run
    // with the same id left behind.
    dir_ = fs::temp_directory_path() / ("harvelo-notify-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string address = "unix:path=" + (dir_ / "bus").string();
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" HARVELO_BUS_CONFIG, "--address=" + address,
                                          "--nofork", "--nopidfile"});
    ASSERT_TRUE(bus_->running());
    // dbus-daemon creates its socket some time after it starts, so the test waits for the file
    // before anything connects to it.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "bus"); }));
    // This is set before start_service, so the spawned service and the app both use this bus and
    // not the user's session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    start_service();

    fw::Context context;
    context.identifier = "com.harvelo.app";
    context.package = config::package_info();
    // Every permission check passes, so the tests see the plugin's own answers and never a refusal
    // from the access list.
    context.acl = [](std::string_view, std::string_view, bool) { return true; };
    std::string icon = read_text(HARVELO_ICON_FILE);
    // favicon-32x32.png serves real image bytes, and notes.txt exists but is not an image.
    // Together they let the icon test tell "missing" apart from "not an image".
    context.assets = [icon](std::string_view path) -> std::optional<fw::Asset> {
      if (path == "/favicon-32x32.png") return fw::Asset{{icon.begin(), icon.end()}, "image/png", ""};
      if (path == "/notes.txt") return fw::Asset{{'h', 'i'}, "text/plain", ""};
      return fw::Asset{{'<', 'p', '>'}, "text/html", ""};  // every other path answers the start page
    };
    // start_test_app fills app_ and backend_, and the builder callback adds the notification
    // plugin before the app starts.
    ASSERT_TRUE(testing::start_test_app(
        std::move(context), [&](fw::Builder& builder) { builder.plugin(fw::notification_plugin()); }, app_, backend_));
  }

  void TearDown() override {
    // The app is destroyed first, then the service, then the bus, so no D-Bus client outlives the
    // daemon it talks to.
    app_.reset();
    service_.reset();
    bus_.reset();
    fs::remove_all(dir_);
  }

  // Runs the loop (its queue and the GLib sources the D-Bus replies arrive on) until `done`.
  bool settle(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      // A non-blocking iteration dispatches any ready GLib source, and pump() returns how many
      // queued items it ran. The thread sleeps 1 ms only when neither did any work, which avoids
      // both spinning and added delay.
      bool ran = g_main_context_iteration(nullptr, FALSE);
      ran = backend_->pump() > 0 || ran;
      // At the deadline the result is one last check of done(), so a condition met by the final
      // iteration still counts as success.
      if (std::chrono::steady_clock::now() > deadline) return done();
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void start_service() {
    // dbusmock's notification_daemon template records every method call in service.log, which
    // notify_calls reads back.
    service_.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
                                              "-l", (dir_ / "service.log").string()});
    ASSERT_TRUE(service_->running());
    // gdbus wait blocks for up to 20 s until the name is owned on the bus. A non-zero exit status
    // means the service never registered.
    ASSERT_EQ(std::system("gdbus wait --session --timeout 20 org.freedesktop.Notifications"), 0);
  }

  // The Notify calls the service received, one line each.
  std::vector<std::string> notify_calls() const {
    std::vector<std::string> out;
    // The whole log is re-read on each call. For each line containing " Notify ", the text from
    // "Notify" onward is kept, and the +1 drops the leading space.
    std::istringstream in(read_text(dir_ / "service.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find(" Notify ") != std::string::npos) out.push_back(line.substr(line.find(" Notify ") + 1));
    return out;
  }

  fw::InvokeAnswer call(const std::string& command, fw::Json args = fw::Json::object()) {
    // The slot is filled once the command answers. It is read through two dereferences: first the
    // slot, then the optional answer inside it.
    auto slot = backend_->invoke_async("main", "plugin:notification|" + command, std::move(args));
    // An unanswered call becomes a failure answer instead of hanging, so the test's own assertions
    // report the problem.
    if (!settle([&] { return slot->has_value(); })) return fw::InvokeAnswer::failure("test: no answer");
    return **slot;
  }

  // Waits for the service's log to list `count` Notify calls.
  std::vector<std::string> notify_calls_after(size_t count) {
    // The settle result is ignored. The caller gets whatever calls are logged, and its size
    // assertion reports any shortfall.
    settle([&] { return notify_calls().size() >= count; });
    return notify_calls();
  }

  fs::path dir_;
  std::optional<Child> bus_;
  std::optional<Child> service_;
  // This pointer does not own the backend. It is set by start_test_app and is valid only while
  // app_ exists.
  fw::test::TestBackend* backend_ = nullptr;
  // app_ is optional so that TearDown can destroy it before the service and the bus.
  std::optional<fw::App> app_;
};

TEST_F(Notifications, UpdateStatusShowsTitleAndBody) {
  // Capture collects log records while it lives. A successful notification must log nothing at
  // all.
  log::Capture logs;
  notify_update_status(app_->handle(), "Harvelo est à jour (Harvelo is up to date)");
  auto calls = notify_calls_after(1);
  ASSERT_EQ(calls.size(), 1u);
  // app name, replaces id, icon, summary, body, actions, hints, timeout
  EXPECT_THAT(calls[0],
              HasSubstr(R"t(Notify "Harvelo" 0 "" "Harvelo" "Harvelo est à jour (Harvelo is up to date)" [])t"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(Notifications, UpdateStatusFromAnotherThreadRunsOnTheLoop) {
  // The worker may still be running while settle drives the loop on this thread. join comes only
  // afterwards, so the test never waits on the worker while the loop is idle.
  std::thread worker([&] { notify_update_status(app_->handle(), "from a task"); });
  ASSERT_TRUE(settle([&] { return notify_calls().size() == 1; }));
  worker.join();
  EXPECT_THAT(notify_calls()[0], HasSubstr(R"t("Harvelo" "from a task")t"));
}

TEST_F(Notifications, NoServiceGivesTheWarningWithTheServicesText) {
  // With the service gone the name has no owner, and the bus answers with ServiceUnknown, which
  // the expected warning quotes word for word.
  service_->stop();
  log::Capture logs;
  notify_update_status(app_->handle(), "Vérification échouée (Check failed)");
  ASSERT_TRUE(settle([&] { return !logs.records().empty(); }));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "app_lib::updater");
  EXPECT_EQ(records[0].message,
            "[updater] notification failed: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
            "org.freedesktop.Notifications was not provided by any .service files");
  // The page sees the same text, and the permission follows the service.
  auto answer = call("notify", {{"options", {{"title", "t"}}}});
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.value.get<std::string>(), HasSubstr("ServiceUnknown"));
  // While the service is absent, every permission query reports denied or false.
  EXPECT_EQ(call("is_permission_granted").value, false);
  EXPECT_EQ(call("permission_state").value, "denied");
  EXPECT_EQ(call("request_permission").value, "denied");
  EXPECT_EQ(call("check_permissions").value, (fw::Json{{"display", "denied"}}));

  start_service();  // a service that comes back is used again
  EXPECT_EQ(call("is_permission_granted").value, true);
  EXPECT_EQ(call("permission_state").value, "granted");
  ASSERT_TRUE(call("notify", {{"options", {{"title", "back"}}}}).ok);
  // Exactly one Notify is expected because every earlier attempt in this test failed before
  // reaching a service.
  EXPECT_EQ(notify_calls().size(), 1u);
}

TEST_F(Notifications, PageNotifyListCancel) {
  auto first = call("notify", {{"options", {{"title", "Alerte NQ"}, {"body", "Prix 18000"}}}});
  ASSERT_TRUE(first.ok) << first.value;
  // An explicit id is sent and returned as is. The first call's id is whatever the service
  // assigned.
  auto second = call("show", {{"options", {{"title", "Two"}, {"id", 77}}}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value, 77);
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], HasSubstr(R"t("Harvelo" 0 "" "Alerte NQ" "Prix 18000")t"));
  // The second notification had no body, so an empty string follows its title.
  EXPECT_THAT(calls[1], HasSubstr(R"t("Two" "")t"));

  // get_active lists notifications in the order they were sent, with their ids and titles.
  auto active = call("get_active").value;
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["id"], first.value);
  EXPECT_EQ(active[0]["title"], "Alerte NQ");
  EXPECT_EQ(active[1]["id"], 77);

  ASSERT_TRUE(call("cancel", {{"notifications", {77}}}).ok);
  // cancel takes bare ids, while remove_active takes objects carrying an id. Both remove entries
  // from the active list.
  ASSERT_TRUE(call("remove_active", {{"notifications", {{{"id", first.value}}}}}).ok);
  EXPECT_TRUE(call("get_active").value.empty());
  EXPECT_THAT(read_text(dir_ / "service.log"), HasSubstr("CloseNotification"));
  EXPECT_TRUE(call("cancel", {{"notifications", {12345}}}).ok);  // not ours: nothing to do
}

TEST_F(Notifications, PageTextIsNotMarkupAndIconComesFromTheAppsFiles) {
  ASSERT_TRUE(call("notify", {{"options", {{"title", "a<b"}, {"body", "1 < 2 & <a href='x'>link</a>"}}}}).ok);
  ASSERT_TRUE(call("notify", {{"options", {{"title", "icon"}, {"icon", "favicon-32x32.png"}}}}).ok);
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The title is passed through unchanged and only the body is escaped. The notification
  // specification lets servers interpret markup only in the body.
  EXPECT_THAT(calls[0], HasSubstr(R"t("a<b" "1 &lt; 2 &amp; &lt;a href=&apos;x&apos;&gt;link&lt;/a&gt;")t"));
  // (width, height, row stride, alpha, bits per sample, channels, pixels): exactly 32 rows of 96 bytes.
  EXPECT_THAT(calls[1], HasSubstr("\"image-data\": dbus.Struct((dbus.Int32(32), dbus.Int32(32), dbus.Int32(96), "
                                  "dbus.Boolean(False), dbus.Int32(8), dbus.Int32(3), dbus.Array(["));
  auto pixels = calls[1].substr(calls[1].find("dbus.Array(["));
  // Each pixel byte is logged as one dbus.Byte, each containing one 'B', so a 32×32 RGB image
  // gives 32 × 96 = 3072.
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 'B'), 32 * 96) << "one dbus.Byte per byte";

  // These cover a path with no asset, an asset that is not an image, and a path leaving the asset
  // root. All three are refused before any Notify is sent, as the count check below confirms.
  for (const char* icon : {"missing.png", "notes.txt", "../../etc/passwd"}) {
    auto answer = call("notify", {{"options", {{"title", "x"}, {"icon", icon}}}});
    EXPECT_FALSE(answer.ok) << icon;
  }
  EXPECT_EQ(notify_calls().size(), 2u);
}

TEST_F(Notifications, BadArgumentsAreRefusedAndMobileOnlyCommandsSaySo) {
  struct Case {
    fw::Json args;
    const char* text;
  };
  // Each case pairs arguments with the exact error text. 70000 bytes is over the 65536 limit, and
  // 1 << 40 does not fit in 32 bits.
  const std::vector<Case> cases = {
      {fw::Json::object(), "invalid args `options` for command `notify`: command notify missing required key options"},
      {{{"options", "text"}}, "invalid args `options` for command `notify`: expected an object"},
      {{{"options", fw::Json::object()}},
       "invalid args `options` for command `notify`: command notify missing "
       "required key title"},
      {{{"options", {{"title", 5}}}}, "invalid args `options` for command `notify`: `title` must be a string"},
      {{{"options", {{"title", std::string(70000, 'x')}}}},
       "invalid args `options` for command `notify`: `title` is longer than 65536 bytes"},
      {{{"options", {{"title", "t"}, {"id", 1LL << 40}}}},
       "invalid args `options` for command `notify`: a notification id must be a 32-bit integer"},
  };
  for (const auto& c : cases) {
    auto answer = call("notify", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.text) << c.args.dump();
  }
  EXPECT_TRUE(notify_calls().empty());
  // The string "all" is not accepted as a list of ids.
  EXPECT_FALSE(call("cancel", {{"notifications", "all"}}).ok);
  EXPECT_EQ(call("get_pending").value, fw::Json::array());
  EXPECT_EQ(call("list_channels").value, fw::Json::array());
  // These commands exist only on mobile platforms and report that they are unavailable here.
  for (const char* command : {"batch", "create_channel", "delete_channel"}) {
    auto answer = call(command);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value,
              std::string("Command plugin:notification|") + command + " is not available on this platform");
  }
}

TEST_F(Notifications, ActionTypesAddActionsToTheNotification) {
  ASSERT_TRUE(call("register_action_types",
                   {{"types", {{{"id", "alert"}, {"actions", {{{"id", "open"}, {"title", "Ouvrir"}}}}}}}})
                  .ok);
  // Only the actionPerformed event can be listened to. Any other event name is refused.
  auto listener = call("register_listener", {{"event", "actionPerformed"}, {"handler", 3}});
  EXPECT_TRUE(listener.ok) << listener.value;
  EXPECT_FALSE(call("register_listener", {{"event", "other"}, {"handler", 3}}).ok);
  // actionTypeId pulls in the registered type, so the action's id and title reach the service as a
  // pair.
  ASSERT_TRUE(call("notify", {{"options", {{"title", "with action"}, {"actionTypeId", "alert"}}}}).ok);
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], HasSubstr(R"t(["open", "Ouvrir"])t"));
}

// A service that owns the name but never answers costs the caller an error after the service
// timeout; the loop goes on meanwhile (other calls answer, the update status is not waited for).
TEST_F(Notifications, AServiceThatNeverAnswersNeverHoldsTheLoop) {
  service_.reset();
  // This service takes the name but never replies, so each call ends only when the client timeout
  // expires.
  service_.emplace(std::vector<std::string>{"/usr/bin/python3", HARVELO_STUCK_SERVICE});
  ASSERT_EQ(std::system("gdbus wait --session --timeout 20 org.freedesktop.Notifications"), 0);

  log::Capture logs;
  const auto start = std::chrono::steady_clock::now();
  auto notify = backend_->invoke_async("main", "plugin:notification|notify", {{"options", {{"title", "t"}}}});
  auto granted = backend_->invoke_async("main", "plugin:notification|is_permission_granted");
  notify_update_status(app_->handle(), "from the tray");
  const auto queued = std::chrono::steady_clock::now() - start;
  // Queueing all three requests must take well under the timeout, which shows that none of them
  // blocked on a reply.
  EXPECT_LT(queued, std::chrono::milliseconds(fw::kNotificationServiceTimeoutMs / 2)) << "nothing waited";
  EXPECT_FALSE(notify->has_value());

  // The loop answers other calls while the service is silent.
  auto active = backend_->invoke_async("main", "plugin:notification|get_active");
  // An answer to get_active within 500 ms shows the loop kept running while notify was still
  // pending.
  ASSERT_TRUE(settle([&] { return active->has_value(); }, std::chrono::milliseconds(500)));
  EXPECT_TRUE((*active)->ok);
  EXPECT_FALSE(notify->has_value());

  ASSERT_TRUE(settle([&] { return notify->has_value() && granted->has_value() && !logs.records().empty(); }));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The window allows 100 ms of early timer firing and 3 s of scheduling slack around the service
  // timeout.
  EXPECT_GE(waited, std::chrono::milliseconds(fw::kNotificationServiceTimeoutMs - 100));
  EXPECT_LT(waited, std::chrono::milliseconds(fw::kNotificationServiceTimeoutMs + 3000));
  const std::string timeout_text =
      fmt::format("the notification service did not answer within {} ms", fw::kNotificationServiceTimeoutMs);
  EXPECT_FALSE((*notify)->ok);
  EXPECT_EQ((*notify)->value, timeout_text);
  EXPECT_EQ((*granted)->value, false);
  ASSERT_EQ(logs.records().size(), 1u);
  // The update status reports the same timeout text, with the updater prefix in front.
  EXPECT_EQ(logs.records()[0].message, "[updater] notification failed: " + timeout_text);
}

// Without a bus address the session bus is found by running dbus-launch, which the loop must
// not wait for: here a dbus-launch that takes 3 s and fails.
TEST_F(Notifications, ABusFoundByALaunchNeverHoldsTheLoop) {
  const fs::path bin = dir_ / "bin";
  const fs::path run = dir_ / "run";  // no "bus" in it
  fs::create_directories(bin);
  fs::create_directories(run);
  {
    // The scope closes the stream, so the script is fully written before its mode changes and it
    // is run.
    std::ofstream script(bin / "dbus-launch");
    script << "#!/bin/sh\nsleep 3\nexit 1\n";
  }
  // Owner read, write and execute permissions make the fake dbus-launch runnable.
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  const char* old_display = getenv("DISPLAY");
  const std::string saved_display = old_display ? old_display : "";
  const char* old_runtime = getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = old_runtime ? old_runtime : "";
  // With no address set and no bus socket in the runtime directory, the launch path is the only
  // way left to find a session bus.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Prepending the directory makes this fake dbus-launch the one found first on PATH.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  setenv("DISPLAY", ":97", 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

  const auto start = std::chrono::steady_clock::now();
  auto notify = backend_->invoke_async("main", "plugin:notification|notify", {{"options", {{"title", "t"}}}});
  // The fake sleeps 3 s, so an invoke that returns within 1 s did not wait for the launch.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the call waited for dbus-launch";
  auto active = backend_->invoke_async("main", "plugin:notification|get_active");
  EXPECT_TRUE(settle([&] { return active->has_value(); }, std::chrono::milliseconds(500)));
  EXPECT_FALSE(notify->has_value());
  // notify answers only after the fake exits with status 1, well within the default 10 s.
  EXPECT_TRUE(settle([&] { return notify->has_value(); }));

  // The environment is restored before the ASSERT below, because a failing ASSERT returns early
  // and would otherwise leave PATH, DISPLAY and XDG_RUNTIME_DIR changed for later tests.
  setenv("PATH", old_path.c_str(), 1);
  if (old_display) {
    setenv("DISPLAY", saved_display.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  if (old_runtime) {
    setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(notify->has_value());
  EXPECT_FALSE((*notify)->ok);
  EXPECT_THAT((*notify)->value.get<std::string>(), HasSubstr("dbus-launch"));
}

}  // namespace
}  // namespace harvelo
