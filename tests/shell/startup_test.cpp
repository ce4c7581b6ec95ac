#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/app_config.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "harvelo/version.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/crash_report.hpp"
#include "src/fatal.hpp"
#include "src/lib.hpp"
#include "src/state.hpp"
#include "tests/shell/fixture.hpp"

namespace harvelo {
namespace {

using ::testing::ElementsAre;

CrashReportSettings offline_settings() {
  CrashReportSettings settings;
  settings.builtin_endpoint = "https://6b04a5927eda289309e9e98d8bfd0232@o1.ingest.example.io/42";
  settings.fatal_error_handlers = false;
  return settings;
}

TEST(Startup, PluginOrderFollowsCrashReporting) {
  struct Case {
    std::optional<std::string> dsn;
    bool bridge;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"", false}, Case{"not an endpoint", true},
                        Case{"https://0123456789abcdef@o1.ingest.example.io/42", true}}) {
    auto options = crash_report_options(c.dsn, offline_settings());
    EXPECT_EQ(options.has_value(), c.bridge) << c.dsn.value_or("<absent>");
    std::optional<crash::Client> client;
    if (options) {
      options->dsn.reset();  // nothing leaves this test
      client.emplace(*options);
    }
    auto builder = assemble_app(std::make_unique<fw::test::TestBackend>(), client ? &*client : nullptr);
    std::vector<std::string> expected{"single-instance", "log", "os", "store", "notification", "autostart", "updater"};
    if (c.bridge) expected.insert(expected.begin(), "sentry");
    EXPECT_EQ(builder.plugin_names(), expected) << c.dsn.value_or("<absent>");
  }
}

// The application's per-user folders under `root`: XDG_RUNTIME_DIR (private, as the system
// makes it) and XDG_DATA_HOME.
std::filesystem::path private_folders(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  return root;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
  return n;
}

// An application assembled to be ended (as the fuzzing harness does) starts its keep-alive
// thread with its windows, and ends with every thread it started joined: nothing of it is left,
// not even the application itself, which a running keep-alive thread would hold.
TEST(Startup, AJoinableApplicationEndsEveryThreadItStarted) {
  char tmpl[] = "/tmp/harvelo-joinable-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = private_folders(tmpl);
  const std::size_t before = thread_count();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fw::WeakAppHandle weak_app;
    {
      auto backend = std::make_unique<fw::test::TestBackend>();
      auto* tb = backend.get();
      auto builder = assemble_app(std::move(backend), nullptr, AppThreads::Joinable);
      auto context = config::build_app_context(config::embedded_asset_table());
      ASSERT_TRUE(context.ok());
      auto app = builder.build(std::move(context).value());
      ASSERT_TRUE(app.ok()) << app.error().text;
      ASSERT_TRUE(tb->start().ok());  // the windows and the setup hook: the keep-alive starts
      EXPECT_GT(thread_count(), before);
      weak_app = app.value().handle().downgrade();
      end_app_threads(app.value().handle());
      tb->pump();
    }
    log::uninstall();
    // Each round is the running instance again: the last one let go of its lock.
    EXPECT_FALSE(weak_app.lock());
    EXPECT_EQ(thread_count(), before);
  }
  std::filesystem::remove_all(root);
}

// An application assembled for one fuzzing input starts no thread of its own with its windows:
// not the keep-alive, the update schedule or the single-instance listener, which it never lives
// to use; its task worker starts with the first task a call spawns. Ended, it leaves no thread.
TEST(Startup, AFleetingApplicationStartsOnlyTheThreadsItsCallsNeed) {
  char tmpl[] = "/tmp/harvelo-fleeting-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = private_folders(tmpl);
  const std::size_t before = thread_count();
  fw::WeakAppHandle weak_app;
  {
    auto backend = std::make_unique<fw::test::TestBackend>();
    auto* tb = backend.get();
    auto builder = assemble_app(std::move(backend), nullptr, AppThreads::Fleeting);
    EXPECT_THAT(builder.plugin_names(), ElementsAre("log", "os", "store", "notification", "autostart", "updater"));
    auto context = config::build_app_context(config::embedded_asset_table());
    ASSERT_TRUE(context.ok());
    auto app = builder.build(std::move(context).value());
    ASSERT_TRUE(app.ok()) << app.error().text;
    ASSERT_TRUE(tb->start().ok());
    EXPECT_EQ(thread_count(), before);
    EXPECT_TRUE(tb->invoke("main", "open_pip_window", fw::Json::object()).ok);  // a task command
    EXPECT_GT(thread_count(), before);
    weak_app = app.value().handle().downgrade();
    end_app_threads(app.value().handle());
    tb->pump();
  }
  log::uninstall();
  EXPECT_FALSE(weak_app.lock());
  EXPECT_EQ(thread_count(), before);
  std::filesystem::remove_all(root);
}

TEST(Startup, CrashEndpointChoice) {
  auto settings = offline_settings();
  auto builtin = crash_report_options(std::nullopt, settings);
  ASSERT_TRUE(builtin && builtin->dsn);
  EXPECT_EQ(builtin->dsn->host, "o1.ingest.example.io");
  EXPECT_FALSE(crash_report_options(std::string("garbage"), settings)->dsn.has_value());
  // Not valid UTF-8: the built-in endpoint.
  auto invalid = crash_report_options(std::string("https://abc@sentry.example.com/7\xff"), settings);
  ASSERT_TRUE(invalid && invalid->dsn);
  EXPECT_EQ(invalid->dsn->host, "o1.ingest.example.io");
  auto custom = crash_report_options(std::string("https://abc@sentry.example.com/7"), settings);
  ASSERT_TRUE(custom && custom->dsn);
  EXPECT_EQ(custom->dsn->host, "sentry.example.com");
  EXPECT_EQ(custom->dsn->project_id, "7");
  EXPECT_EQ(custom->release, "harvelo@" + std::string(kVersion));
  EXPECT_EQ(&release_name(), &release_name());
  EXPECT_EQ(custom->sample_rate, 1.0);
  EXPECT_EQ(custom->traces_sample_rate, 0.0);
  EXPECT_EQ(custom->max_breadcrumbs, 100u);
  EXPECT_TRUE(custom->attach_stacktrace);
  EXPECT_FALSE(custom->send_default_pii);
  EXPECT_FALSE(custom->debug);
  EXPECT_EQ(custom->shutdown_timeout, std::chrono::seconds(2));
  EXPECT_TRUE(custom->auto_session_tracking);
}

TEST(Startup, SecondStateRegistrationIsFatal) {
  fw::Builder builder(std::make_unique<fw::test::TestBackend>());
  builder.manage(std::make_shared<AppState>());
  EXPECT_THROW(builder.manage(std::make_shared<AppState>()), std::logic_error);
}

TEST(Startup, ContextIsBuiltOnABigStack) {
  size_t stack = 0;
  fw::Context context = build_context_on_own_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    fw::Context c;
    c.identifier = "built";
    return c;
  });
  EXPECT_EQ(context.identifier, "built");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(StartupDeathTest, ContextFailureExitsWith101) {
  // The process has threads: the child starts afresh instead of forking them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_own_thread([]() -> fw::Context { throw std::runtime_error("bad table"); }),
              ::testing::ExitedWithCode(101), "failed during its creation");
}

TEST(Startup, FailingPluginFailsTheBuild) {
  struct Failing : fw::Plugin {
    std::string_view name() const override { return "failing"; }
    fw::Status setup(const fw::AppHandle&) override { return fw::Error{"no directory"}; }
  };
  fw::Builder builder(std::make_unique<fw::test::TestBackend>());
  builder.plugin(std::make_unique<Failing>());
  auto app = builder.build({});
  ASSERT_FALSE(app.ok());
  EXPECT_THAT(app.error().text, ::testing::HasSubstr("no directory"));
}

TEST(Startup, QuitEndsTheLoopWithCodeZero) {
  auto backend = std::make_unique<fw::test::TestBackend>();
  auto* tb = backend.get();
  fw::Builder builder(std::move(backend));
  builder.manage(std::make_shared<AppState>());
  builder.invoke_handler(invoke_handler);
  auto app = builder.build({});
  ASSERT_TRUE(app.ok());
  auto handle = app.value().handle();
  std::optional<fw::InvokeAnswer> answer;
  ASSERT_TRUE(handle.run_on_main_thread([&] { answer = tb->invoke("pip", "quit_app"); }).ok());
  EXPECT_EQ(app.value().run(), 0);
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_TRUE(handle.state<AppState>().quit_requested.load());
}

// A session logout (SIGTERM), Ctrl+C (SIGINT) or a closed terminal (SIGHUP): the application as
// start-up assembles it ends its loop with code 0, writes what a page left unsaved and removes
// its hand-over socket.
TEST(Startup, TerminationSignalsAreAQuitRequest) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    char tmpl[] = "/tmp/harvelo-signal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = private_folders(tmpl);
    const auto socket = root / "runtime" / "com.harvelo.signaltest" / "instance.sock";
    const auto store_file = root / "data" / "com.harvelo.signaltest" / "pip-state.json";
    {
      auto backend = std::make_unique<fw::test::TestBackend>();
      auto* tb = backend.get();
      auto builder = assemble_app(std::move(backend), nullptr);
      fw::Context context;
      context.identifier = "com.harvelo.signaltest";
      context.default_window_icon = config::default_window_icon();
      context.acl = [](std::string_view, std::string_view, bool) { return true; };
      auto app = builder.build(std::move(context));
      ASSERT_TRUE(app.ok()) << app.error().text;
      EXPECT_TRUE(std::filesystem::exists(socket));
      auto handle = app.value().handle();
      ASSERT_TRUE(handle
                      .run_on_main_thread([&] {
                        auto rid = tb->invoke("pip", "plugin:store|load", {{"path", "pip-state.json"}});
                        tb->invoke("pip", "plugin:store|set", {{"rid", rid.value}, {"key", "geometry"}, {"value", 7}});
                        tb->signal(number);
                      })
                      .ok());
      EXPECT_EQ(app.value().run(), 0);
      EXPECT_TRUE(handle.state<AppState>().quit_requested.load());
      handle.runtime().shutdown();
    }
    log::uninstall();
    EXPECT_FALSE(std::filesystem::exists(socket));
    std::ifstream in(store_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fw::Json::parse(text, nullptr, false), (fw::Json{{"geometry", 7}})) << text;
    std::filesystem::remove_all(root);
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace harvelo

namespace harvelo {
namespace {

// As a window event handler is called by the toolkit: nothing above it can catch.
void call_from_toolkit(void (*handler)()) noexcept {
  handler();
}

TEST(StartupDeathTest, UncaughtErrorOnTheMainThreadExitsWith101) {
  // The process has threads: the child starts afresh instead of forking them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_fatal_error_handler();
        call_from_toolkit(+[] { throw std::runtime_error("boom"); });
      },
      ::testing::ExitedWithCode(101), "fatal error: boom");
}

TEST(StartupDeathTest, QuitWithoutAnEventLoopStillExitsWithZero) {
  fw::Builder builder(std::make_unique<fw::test::TestBackend>());
  builder.manage(std::make_shared<AppState>());
  auto app = builder.build({});
  ASSERT_TRUE(app.ok());
  auto handle = app.value().handle();
  ASSERT_TRUE(handle.exit(3).ok());
  ASSERT_EQ(app.value().run(), 3);  // the loop is gone now
  // The process has threads: the child starts afresh instead of forking them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(request_quit(handle), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harvelo
