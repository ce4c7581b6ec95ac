// The shell's update service on the test backend, with an updater plugin whose answers the
// test scripts and an update clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "framework/log.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/fatal.hpp"
#include "src/lib.hpp"
#include "src/tray.hpp"
#include "src/updater/updater.hpp"
#include "tests/support/test_app.hpp"

namespace harvelo::testing {
namespace {

using fw::Json;
using namespace std::chrono_literals;
using Answer = fw::Result<std::shared_ptr<fw::UpdateHandle>>;

// A gate a blocking call waits at until the test opens it.
class Gate {
 public:
  // Sets waiting_ and notifies before blocking, so has_waiter() can tell the test that the call
  // has arrived. The wait then returns only after open() has run. Since open_ is never reset,
  // every later wait() on the same gate returns at once.
  void wait() {
    std::unique_lock lock(m_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Opening is permanent: all current waiters wake, and any wait() after this returns without
  // blocking. This lets one gate release several scripted answers together.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Reports whether any wait() has started, even one already released. Tests poll it with settle()
  // to learn that a download or install is parked at the gate before they change what the endpoint
  // answers.
  bool has_waiter() {
    std::lock_guard lock(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false, waiting_ = false;
};

// A scripted update handle. download() hands back package or download_error, install() records the
// bytes it receives, and download_and_install() replays chunks through the progress callback. Each
// can be held at a Gate, and each failure string, when not empty, becomes the returned error.
class FakeUpdate final : public fw::UpdateHandle {
 public:
  FakeUpdate(std::string version, Json manifest) : version_(std::move(version)), manifest_(std::move(manifest)) {}
  const std::string& version() const override { return version_; }
  const std::string& current_version() const override { return current_; }
  const Json& raw_json() const override { return manifest_; }

  // Counts the call before waiting at download_gate, so downloads reads 1 as soon as the
  // background download has begun, even while it is parked. A non-empty error text wins over the
  // package.
  fw::Result<std::vector<uint8_t>> download(const fw::DownloadChunk&, const fw::DownloadFinished&) override {
    ++downloads;
    if (download_gate) download_gate->wait();
    if (!download_error.empty()) return fw::Error{download_error};
    return package;
  }
  // Records the bytes before looking at install_error, so a failing install still shows what it
  // was handed. The mutex guards the vector, which the test reads from its own thread.
  fw::Status install(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(m);
    installed_from_bytes.emplace_back(bytes.begin(), bytes.end());
    if (!install_error.empty()) return fw::Error{install_error};
    return {};
  }
  // Reports each chunk size as given, with content_length passed unchanged (empty means no
  // announced size), then calls on_finished, then returns the outcome. The values are sizes, not
  // running totals, so the caller does the summing.
  fw::Status download_and_install(const fw::DownloadChunk& on_chunk, const fw::DownloadFinished& on_finished) override {
    ++downloads_and_installs;
    if (install_gate) install_gate->wait();
    for (size_t c : chunks) on_chunk(c, content_length);
    on_finished();
    if (!install_error.empty()) return fw::Error{install_error};
    return {};
  }

  // Default bytes of every fake package; tests compare stored bytes against this value.
  std::vector<uint8_t> package{1, 2, 3, 4};
  std::string download_error, install_error;
  std::shared_ptr<Gate> download_gate;
  std::shared_ptr<Gate> install_gate;  // download_and_install waits there
  std::vector<size_t> chunks;
  std::optional<uint64_t> content_length;
  // Atomic because the service bumps these from its task threads while the test polls them.
  std::atomic<int> downloads{0}, downloads_and_installs{0};
  std::mutex m;
  std::vector<std::vector<uint8_t>> installed_from_bytes;

 private:
  std::string version_;
  // The running version every fake reports, which is why logs and events in these tests show
  // current version 0.1.13.
  std::string current_ = "0.1.13";
  Json manifest_;
};

// What the endpoint answers, one scripted answer per check.
struct Endpoint {
  // Guards answers. The queue and the checks counter are shared between the test thread and the
  // service's check tasks.
  std::mutex m;
  // Consumed front first, one per check. A check that finds the queue empty gets an error rather
  // than blocking.
  std::deque<std::function<Answer()>> answers;
  std::atomic<int> checks{0};
  // Read by the plugin factory when the updater is built, so setting it before a check makes that
  // check's updater unavailable.
  bool unavailable = false;

  void answer(std::function<Answer()> a) {
    std::lock_guard lock(m);
    answers.push_back(std::move(a));
  }
  // Hands out the same handle object, so the test keeps a pointer through which it can inspect
  // downloads and installs.
  void update(std::shared_ptr<FakeUpdate> u) {
    answer([u] { return Answer(std::shared_ptr<fw::UpdateHandle>(u)); });
  }
  void up_to_date() {
    // An empty handle is how the script says there is no update.
    answer([] { return Answer(std::shared_ptr<fw::UpdateHandle>{}); });
  }
  void fail(std::string text) {
    answer([text] { return Answer(fw::Error{text}); });
  }
};

// Each check() counts itself, pops the next scripted answer under the endpoint lock, and runs it
// after the lock is released. Because of this, an answer parked at a Gate does not stop a
// concurrent check from taking the next answer.
class ScriptedUpdater final : public fw::Updater {
 public:
  explicit ScriptedUpdater(std::shared_ptr<Endpoint> e) : endpoint_(std::move(e)) {}
  Answer check() override {
    // Counted before the queue is examined, so a check that gets no scripted answer still shows in
    // checks.
    ++endpoint_->checks;
    std::function<Answer()> next;
    {
      std::lock_guard lock(endpoint_->m);
      if (endpoint_->answers.empty()) return fw::Error{"test: no scripted answer"};
      next = std::move(endpoint_->answers.front());
      endpoint_->answers.pop_front();
    }
    // Run outside the lock. The schedule test that starts two checks against one Gate needs both
    // to reach the gate at the same time.
    return next();
  }

 private:
  std::shared_ptr<Endpoint> endpoint_;
};

// A null mandatory leaves the member out of the manifest entirely; any other JSON value is stored
// as given.
std::shared_ptr<FakeUpdate> make_update(const std::string& version, Json mandatory = nullptr) {
  Json manifest = {{"version", version}, {"platforms", Json::object()}};
  if (!mandatory.is_null()) manifest["mandatory"] = mandatory;
  return std::make_shared<FakeUpdate>(version, manifest);
}

// Starts a test app with the scripted updater plugin, a fresh AppState and the command handler, on
// a manual update clock. Its helpers run service tasks to completion while pumping the test
// backend's event loop.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<fw::ManualClock>();
    // Starts time at a fixed nonzero point. Tests then advance it by exact amounts and compare
    // against clock_->now().
    clock_->set(fw::Clock::time_point(100000s));
    // Installed before the app starts, so the service reads this clock from its first task on.
    set_update_clock(clock_);
    fw::Context context;
    context.identifier = "com.harvelo.app";
    context.package = config::package_info();
    context.windows = {config::main_window_config()};
    ASSERT_TRUE(start_test_app(
        std::move(context),
        [&](fw::Builder& builder) {
          // The factory runs per updater request. It captures the shared endpoint, not the
          // fixture, and fails with the insecure-protocol text when the test set unavailable.
          builder.plugin(fw::updater_plugin(
              [endpoint = endpoint_](const fw::AppHandle&) -> fw::Result<std::shared_ptr<fw::Updater>> {
                if (endpoint->unavailable)
                  return fw::Error{"The configured updater endpoint must use a secure protocol like `https`."};
                return std::shared_ptr<fw::Updater>(std::make_shared<ScriptedUpdater>(endpoint));
              }));
          builder.manage(std::make_shared<AppState>());
          builder.invoke_handler(invoke_handler);
        },
        app_, backend_));
  }

  // Stops the app first, then clears the global clock and the fatal-error reporter. This way a
  // reporter that captured one test's locals cannot be called after that test ends.
  void TearDown() override {
    stop_test_app(app_);
    set_update_clock(nullptr);
    set_task_fatal_error_reporter(nullptr);
  }

  fw::AppHandle app() const { return app_->handle(); }
  AppState& state() const { return app().state<AppState>(); }

  // Runs an update-service task to its end, serving the event loop meanwhile.
  void run(fw::Task<> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The wrapper coroutine exists to flag completion. Mark's destructor runs when the coroutine
    // body exits, whether the inner task ended normally or by exception, so done is set either
    // way.
    spawn_update_task(app(), [](fw::Task<> t, std::shared_ptr<std::atomic<bool>> d) -> fw::Task<> {
      struct Mark {
        std::shared_ptr<std::atomic<bool>> d;
        ~Mark() { *d = true; }
      } mark{d};
      auto inner = std::move(t);
      co_await std::move(inner);
    }(std::move(task), done));
    // Fails the test if the task has not ended within 10 seconds of event-loop pumping.
    ASSERT_TRUE(backend_->pump_until([&] { return done->load(); }, 10s));
  }
  void check(CheckSource source) { run(check_for_updates(app(), source)); }
  // Returns the result instead of asserting, so callers choose between ASSERT, EXPECT, or ignoring
  // it.
  bool settle(const std::function<bool()>& done) { return backend_->pump_until(done, 10s); }

  std::vector<fw::test::EmittedEvent> main_events(std::string_view name) const {
    return backend_->events_named("main", std::string(name));
  }
  fw::test::WindowRecord& main_window() { return *backend_->window("main"); }
  // True when the main window recorded the named operation at any point since its list was last
  // cleared.
  bool did(const std::string& op) {
    auto& ops = main_window().operations;
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  }
  // Copies the bytes out under the lock, so the caller holds no lock while the service keeps
  // running.
  std::optional<std::vector<uint8_t>> stored_bytes() { return *state().predownloaded_bytes.lock(); }
  size_t logged(log::Level level, std::string_view message) const { return logs_.count(level, message); }

  log::Capture logs_;
  std::shared_ptr<fw::ManualClock> clock_;
  std::shared_ptr<Endpoint> endpoint_ = std::make_shared<Endpoint>();
  fw::test::TestBackend* backend_ = nullptr;
  std::optional<fw::App> app_;
};

// ---- check ---------------------------------------------------------------------------------

struct SourceRow {
  // own is the source passed to the check; mandatory sets the manifest member; seen presets
  // last_seen_version to the found version. reported is the source the service must announce.
  // brought_forward and attention say whether main must record show and request_user_attention.
  CheckSource own;
  bool mandatory;
  bool seen;
  const char* reported;
  bool brought_forward;
  bool attention;
};

TEST_F(UpdateServiceTest, ReportedSourceAndSideEffectsByCase) {
  // How to read the table: a Boot check of a version already seen and not mandatory is reported as
  // recheck. Manual checks and mandatory finds always bring main forward. Attention is asked only
  // by a Recheck of a version not yet seen.
  const SourceRow rows[] = {
      {CheckSource::Boot, false, false, "boot", false, false},
      {CheckSource::Boot, false, true, "recheck", false, false},
      {CheckSource::Boot, true, false, "boot", true, false},
      {CheckSource::Boot, true, true, "boot", true, false},
      {CheckSource::Recheck, false, false, "recheck", false, true},
      {CheckSource::Recheck, false, true, "recheck", false, false},
      {CheckSource::Recheck, true, false, "recheck", true, true},
      {CheckSource::Recheck, true, true, "recheck", true, false},
      {CheckSource::Manual, false, false, "manual", true, false},
      {CheckSource::Manual, false, true, "manual", true, false},
      {CheckSource::Manual, true, false, "manual", true, false},
      {CheckSource::Manual, true, true, "manual", true, false},
  };
  for (const auto& row : rows) {
    // Labels failures with the row's source text, followed by " mandatory" and " seen" where set,
    // so each of the twelve iterations is told apart.
    SCOPED_TRACE(std::string(source_text(row.own)) + (row.mandatory ? " mandatory" : "") + (row.seen ? " seen" : ""));
    *state().last_seen_version.lock() = row.seen ? std::optional<std::string>("0.1.14") : std::nullopt;
    // Each row starts from a hidden, unfocused window with no recorded operations or events, so
    // did() and the event count see only this row's check.
    main_window().operations.clear();
    main_window().visible = false;
    main_window().focused = false;
    backend_->clear_events();
    auto update = make_update("0.1.14", row.mandatory ? Json(true) : Json(nullptr));
    endpoint_->update(update);
    // Bringing "main" forward focuses it; where attention is expected the focus does not come.
    if (row.brought_forward && row.attention) backend_->fail_next("main", "set_focus", "focus refused");
    const std::string line = fmt::format(
        "[updater] v0.1.14 available (current v0.1.13, mandatory: {}, source: {} -> {}) — "
        "waiting for user consent",
        row.mandatory, source_text(row.own), row.reported);
    // The logged line omits seen, so pairs of rows such as the two non-mandatory Manual ones log
    // identical text. Counting before the check lets each row demand exactly one new copy.
    const size_t lines_before = logged(log::Level::Info, line);

    check(row.own);

    auto pending = get_pending_update(app());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->source, row.reported);
    EXPECT_EQ(pending->mandatory, row.mandatory);
    EXPECT_EQ(pending->version, "0.1.14");
    EXPECT_EQ(pending->current_version, "0.1.13");
    EXPECT_EQ(did("show"), row.brought_forward);
    EXPECT_EQ(did("request_user_attention"), row.attention);
    auto announced = main_events(kUpdateAvailableEvent);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].text,
              fmt::format(R"({{"version":"0.1.14","currentVersion":"0.1.13","mandatory":{},"source":"{}"}})",
                          row.mandatory, row.reported));
    EXPECT_EQ(logged(log::Level::Info, line), lines_before + 1);
    // Every row leaves the found version recorded as seen, whatever it held before.
    EXPECT_EQ(*state().last_seen_version.lock(), "0.1.14");
    // Let the background download of this row end before the next one.
    settle([&] { return update->downloads.load() > 0 || stored_bytes().has_value(); });
    // Rows with a seen version do not wait for a ready event.
    settle([&] { return !main_events(kReadyEvent).empty() || row.seen; });
    *state().predownloaded_bytes.lock() = std::nullopt;
  }
}

// Only the mandatory member varies: the boolean true counts, while the string "true", the number
// 1, false and absence do not.
TEST_F(UpdateServiceTest, OnlyTheJsonLiteralTrueMakesAnUpdateMandatory) {
  const std::pair<Json, bool> cases[] = {
      {Json(true), true}, {Json("true"), false}, {Json(1), false}, {Json(false), false}, {Json(nullptr), false}};
  // All cases share one app; each reads the pending update right after its own check.
  for (const auto& [value, mandatory] : cases) {
    auto update = make_update("0.1.14");
    Json manifest = {{"version", "0.1.14"}};
    if (!value.is_null()) manifest["mandatory"] = value;
    endpoint_->update(std::make_shared<FakeUpdate>("0.1.14", manifest));
    check(CheckSource::Boot);
    EXPECT_EQ(get_pending_update(app())->mandatory, mandatory) << value.dump();
  }
  // A manifest that is not an object is never mandatory.
  endpoint_->update(std::make_shared<FakeUpdate>("0.1.14", Json::array({true})));
  check(CheckSource::Boot);
  EXPECT_FALSE(get_pending_update(app())->mandatory);
}

// The first boot check sets up a pending update and stored bytes, which the failing manual check
// must leave in place.
TEST_F(UpdateServiceTest, AFailedManualCheckNotifiesAndKeepsThePendingUpdate) {
  endpoint_->update(make_update("0.1.14"));
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return stored_bytes().has_value(); }));
  size_t notifications_before = logs_.records().size();
  (void)notifications_before;

  endpoint_->fail("error sending request: connection refused");
  // Advancing first makes the later equality show that last_update_check takes the failed check's
  // time rather than keeping the boot check's.
  clock_->advance(5s);
  check(CheckSource::Manual);
  EXPECT_EQ(logged(log::Level::Warn, "[updater] check failed: error sending request: connection refused"), 1u);
  // The notification is shown on the event loop, which the check does not wait for.
  EXPECT_TRUE(settle([&] {
    // The warning marks that a notification was tried. It fails because the builder in SetUp adds
    // no notification plugin.
    return logged(log::Level::Warn, "[updater] notification failed: the notification plugin is not set up") == 1;
  }));
  ASSERT_TRUE(get_pending_update(app()));
  EXPECT_EQ(get_pending_update(app())->version, "0.1.14");
  EXPECT_TRUE(stored_bytes().has_value());
  EXPECT_EQ(*state().last_update_check.lock(), clock_->now());

  // Failed boot and periodic checks notify nobody.
  endpoint_->fail("down");
  check(CheckSource::Boot);
  endpoint_->fail("down");
  check(CheckSource::Recheck);
  // Runs queued event-loop work, so any notification these failures had queued would be logged
  // before the count.
  backend_->pump();
  EXPECT_EQ(logged(log::Level::Warn, "[updater] notification failed: the notification plugin is not set up"), 1u);
}

TEST_F(UpdateServiceTest, UpToDateClearsThePendingUpdateButKeepsVersionAndBytes) {
  EXPECT_FALSE(get_pending_update(app()));
  endpoint_->update(make_update("0.1.14"));
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return stored_bytes().has_value(); }));

  endpoint_->up_to_date();
  check(CheckSource::Manual);
  // An up-to-date answer clears the pending update and its handle but keeps last_seen_version and
  // the stored bytes.
  EXPECT_EQ(logged(log::Level::Info, "[updater] app is up to date"), 1u);
  EXPECT_FALSE(get_pending_update(app()));
  EXPECT_FALSE(state().pending_update_handle.lock()->has_value());
  EXPECT_EQ(*state().last_seen_version.lock(), "0.1.14");
  EXPECT_TRUE(stored_bytes().has_value());
  // The command answers null when nothing is pending.
  EXPECT_EQ(backend_->invoke("main", "get_pending_update").value, Json(nullptr));

  // The same version found again reuses the bytes: no second download.
  auto again = make_update("0.1.14");
  endpoint_->update(again);
  check(CheckSource::Recheck);
  EXPECT_EQ(get_pending_update(app())->source, "recheck");
  // Because version and bytes were kept, the reuse is logged once and the fresh handle's download
  // count stays zero.
  EXPECT_EQ(logged(log::Level::Info, "[updater] v0.1.14 déjà pré-téléchargée — pas de re-download"), 1u);
  EXPECT_EQ(again->downloads.load(), 0);
  auto answer = backend_->invoke("main", "get_pending_update");
  ASSERT_TRUE(answer.ordered);
  // Compared as text, so the member order version, currentVersion, mandatory, source is checked
  // too.
  EXPECT_EQ(answer.ordered->dump(),
            R"({"version":"0.1.14","currentVersion":"0.1.13","mandatory":false,"source":"recheck"})");
}

// Between this check's first look and its answer being stored, another check found 0.1.15 and
// its download finished: the bytes held now are 0.1.15's and are not taken for 0.1.14.
TEST_F(UpdateServiceTest, StoredBytesOfAnotherVersionAreNeverReused) {
  *state().last_seen_version.lock() = "0.1.14";
  *state().pending_update_handle.lock() = std::shared_ptr<fw::UpdateHandle>(make_update("0.1.15"));
  *state().predownloaded_bytes.lock() = std::vector<uint8_t>{1, 2, 3};
  // Bytes exist and 0.1.14 is marked seen, but the held handle is 0.1.15's. Reusing would take the
  // wrong package, so the test expects no reuse line and a fresh download.
  auto update = make_update("0.1.14");
  endpoint_->update(update);
  check(CheckSource::Recheck);
  EXPECT_EQ(logged(log::Level::Info, "[updater] v0.1.14 déjà pré-téléchargée — pas de re-download"), 0u);
  EXPECT_TRUE(settle([&] { return update->downloads.load() == 1; }));
}

// The check ends at the factory: last_update_check stays empty and the warning is the only log
// record.
TEST_F(UpdateServiceTest, AnUnavailableUpdaterChangesNothing) {
  endpoint_->unavailable = true;
  check(CheckSource::Manual);
  EXPECT_EQ(logged(log::Level::Warn,
                   "[updater] updater unavailable: The configured updater endpoint must use a secure protocol like "
                   "`https`."),
            1u);
  EXPECT_FALSE(state().last_update_check.lock()->has_value());
  EXPECT_EQ(logs_.records().size(), 1u) << "no notification either";
}

// The failed emission is the update-available event. The check still goes on to the background
// download, whose stored bytes are awaited.
TEST_F(UpdateServiceTest, AFailedEmissionIsLoggedAndTheCheckGoesOn) {
  backend_->fail_next("main", "emit", "the page is gone");
  auto update = make_update("0.1.14");
  endpoint_->update(update);
  check(CheckSource::Boot);
  EXPECT_EQ(logged(log::Level::Warn, "[updater] emit update-available failed: the page is gone"), 1u);
  EXPECT_TRUE(settle([&] { return stored_bytes().has_value(); }));
}

// When the focus query fails, the service cannot tell whether main is focused and requests no
// attention.
TEST_F(UpdateServiceTest, AFocusQueryFailureRequestsNothing) {
  backend_->fail_next("main", "is_focused", "no display");
  endpoint_->update(make_update("0.1.14"));
  check(CheckSource::Recheck);
  EXPECT_FALSE(did("request_user_attention"));
  // A focused window is not asked for attention either.
  main_window().focused = true;
  *state().last_seen_version.lock() = std::nullopt;
  // Clearing seen makes this Recheck an unseen find, which per the source table would ask for
  // attention if main were not focused.
  endpoint_->update(make_update("0.1.15"));
  check(CheckSource::Recheck);
  EXPECT_FALSE(did("request_user_attention"));
}

// ---- schedule ------------------------------------------------------------------------------

TEST_F(UpdateServiceTest, TheOnShowGateOpensAt600Seconds) {
  // Due when no request has completed yet.
  endpoint_->up_to_date();
  // With no completed check yet, the first show is due at once.
  maybe_check_on_show(app());
  ASSERT_TRUE(settle([&] { return state().last_update_check.lock()->has_value(); }));
  EXPECT_EQ(endpoint_->checks.load(), 1);

  clock_->advance(599s);
  maybe_check_on_show(app());
  // Pumps the full 50 ms with a never-true predicate, giving a wrongly started check time to reach
  // the endpoint.
  backend_->pump_until([] { return false; }, 50ms);
  EXPECT_EQ(endpoint_->checks.load(), 1) << "599 s is not enough";

  endpoint_->up_to_date();
  // 599 + 1 makes 600 seconds since the last completed check, the first point at which a show
  // starts one.
  clock_->advance(1s);
  maybe_check_on_show(app());
  ASSERT_TRUE(settle([&] { return endpoint_->checks.load() == 2; }));
}

TEST_F(UpdateServiceTest, ShowsWhileACheckWaitsEachStartOneAndNoneAfterItCompletes) {
  // One gate holds both scripted answers, so both checks stay unanswered until it opens.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 2; ++i)
    endpoint_->answer([gate] {
      gate->wait();
      return Answer(std::shared_ptr<fw::UpdateHandle>{});
    });
  // Two shows while no check has completed: each starts a check, and both reach the gate because
  // answers run outside the endpoint lock.
  maybe_check_on_show(app());
  maybe_check_on_show(app());
  ASSERT_TRUE(settle([&] { return endpoint_->checks.load() == 2; }));
  gate->open();
  ASSERT_TRUE(settle([&] { return logged(log::Level::Info, "[updater] app is up to date") == 2; }));
  // 300 s after the completed checks is under the 600 s gate, so this show starts nothing.
  clock_->advance(300s);
  maybe_check_on_show(app());
  backend_->pump_until([] { return false; }, 50ms);
  EXPECT_EQ(endpoint_->checks.load(), 2);
}

// A mandatory boot find shows main; the pumping afterwards confirms that showing it starts no
// on-show check.
TEST_F(UpdateServiceTest, AMandatoryFindBringsMainForwardWithoutAFurtherCheck) {
  endpoint_->update(make_update("0.1.14", true));
  check(CheckSource::Boot);
  EXPECT_TRUE(main_window().visible);
  backend_->pump_until([] { return false; }, 50ms);
  EXPECT_EQ(endpoint_->checks.load(), 1);
}

TEST_F(UpdateServiceTest, TheLoopChecksAfter3SecondsThenEvery1800SecondsAfterEachCheck) {
  // More answers than the two expected checks, so neither check runs out of answers.
  for (int i = 0; i < 3; ++i) endpoint_->up_to_date();
  spawn_update_task(app(), updater_loop(app()));
  // Lets the loop start and begin its first wait before the clock moves.
  backend_->pump_until([] { return false; }, 30ms);
  // 2999 ms leaves the loop 1 ms short of its first check; the following 1 ms reaches 3 s.
  clock_->advance(2999ms);
  backend_->pump_until([] { return false; }, 30ms);
  EXPECT_EQ(endpoint_->checks.load(), 0);
  clock_->advance(1ms);
  ASSERT_TRUE(settle([&] { return endpoint_->checks.load() == 1; }));
  // The 1800 s period counts from the completed check, so its time must be recorded before the
  // clock moves again.
  ASSERT_TRUE(settle([&] { return state().last_update_check.lock()->has_value(); }));
  backend_->pump_until([] { return false; }, 30ms);
  // 1799 s after the first check gives no check; the following second reaches 1800 s and starts
  // the next.
  clock_->advance(1799s);
  backend_->pump_until([] { return false; }, 30ms);
  EXPECT_EQ(endpoint_->checks.load(), 1);
  clock_->advance(1s);
  ASSERT_TRUE(settle([&] { return endpoint_->checks.load() == 2; }));
}

// ---- background download ---------------------------------------------------------------------

TEST_F(UpdateServiceTest, TheDownloadedPackageIsStoredAndAnnounced) {
  auto update = make_update("0.1.14");
  endpoint_->update(update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return !main_events(kReadyEvent).empty(); }));
  // The ready event's payload names only the version.
  EXPECT_EQ(main_events(kReadyEvent)[0].payload, (Json{{"version", "0.1.14"}}));
  EXPECT_EQ(stored_bytes(), update->package);
}

TEST_F(UpdateServiceTest, AFailedDownloadStoresNothing) {
  auto update = make_update("0.1.14");
  // A failed background download stores nothing and sends no ready event; the install later takes
  // the download_and_install path.
  update->download_error = "signature mismatch";
  endpoint_->update(update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] {
    return logged(log::Level::Warn,
                  "[updater] pré-téléchargement de fond v0.1.14 échoué: signature mismatch — l'install retombera sur "
                  "download_and_install") == 1;
  }));
  EXPECT_FALSE(stored_bytes().has_value());
  EXPECT_TRUE(main_events(kReadyEvent).empty());
}

TEST_F(UpdateServiceTest, ASupersededDownloadIsDropped) {
  auto old_update = make_update("0.1.14");
  // The gate holds the 0.1.14 download open, so a newer find can overtake it.
  old_update->download_gate = std::make_shared<Gate>();
  endpoint_->update(old_update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return old_update->download_gate->has_waiter(); }));

  auto newer = make_update("0.1.15");
  endpoint_->update(newer);
  check(CheckSource::Recheck);
  // The ready event follows the stored bytes: waiting for it waits for both.
  ASSERT_TRUE(settle([&] { return main_events(kReadyEvent).size() == 1; }));
  // Changed only after 0.1.15's bytes were stored, so it does not alter what is held.
  newer->package = {9};
  old_update->download_gate->open();
  ASSERT_TRUE(settle([&] {
    return logged(log::Level::Info, "[updater] pré-DL v0.1.14 obsolète (superseded) — octets ignorés") == 1;
  }));
  EXPECT_EQ(stored_bytes(), (std::vector<uint8_t>{1, 2, 3, 4})) << "the bytes of 0.1.15 stay";
  // Both fakes carry the default package, so the pending handle's version and the single ready
  // event are what show the 0.1.14 bytes were dropped.
  EXPECT_EQ((*state().pending_update_handle.lock())->get()->version(), "0.1.15");
  auto ready = main_events(kReadyEvent);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload, (Json{{"version", "0.1.15"}}));

  // An answer of no update while a download runs drops its bytes too.
  auto third = make_update("0.1.16");
  third->download_gate = std::make_shared<Gate>();
  endpoint_->update(third);
  check(CheckSource::Recheck);
  ASSERT_TRUE(settle([&] { return third->download_gate->has_waiter(); }));
  // The no-update answer arrives while 0.1.16's download is parked; once released, its bytes are
  // dropped as superseded.
  endpoint_->up_to_date();
  check(CheckSource::Recheck);
  third->download_gate->open();
  ASSERT_TRUE(settle([&] {
    return logged(log::Level::Info, "[updater] pré-DL v0.1.16 obsolète (superseded) — octets ignorés") == 1;
  }));
}

TEST_F(UpdateServiceTest, TheSameVersionFoundAgainWhileItsDownloadRunsKeepsTheBytes) {
  auto first = make_update("0.1.14");
  first->download_gate = std::make_shared<Gate>();
  endpoint_->update(first);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return first->download_gate->has_waiter(); }));
  auto second = make_update("0.1.14");
  endpoint_->update(second);
  check(CheckSource::Recheck);  // seen, no bytes yet: a second download
  ASSERT_TRUE(settle([&] { return main_events(kReadyEvent).size() == 1; }));
  EXPECT_EQ(second->downloads.load(), 1);
  // Releasing the first download of the same version brings a second ready event and keeps bytes,
  // unlike a superseded download.
  first->download_gate->open();
  ASSERT_TRUE(settle([&] { return main_events(kReadyEvent).size() == 2; }));
  EXPECT_TRUE(stored_bytes().has_value());
}

// ---- installation ----------------------------------------------------------------------------

TEST_F(UpdateServiceTest, InstallWithoutAPendingUpdate) {
  // Fails with a text and writes no log record.
  auto answer = backend_->invoke("main", "install_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "no pending update");
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(UpdateServiceTest, InstallFromStoredBytesSendsInstallingAndRestarts) {
  auto update = make_update("0.1.14");
  endpoint_->update(update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return stored_bytes().has_value(); }));
  backend_->clear_events();

  auto answer = backend_->invoke("main", "install_update");
  ASSERT_TRUE(answer.ok) << answer.value;
  // Stored bytes take the install() path, so exactly the stored package is installed and no
  // progress event is sent.
  EXPECT_EQ(update->installed_from_bytes.size(), 1u);
  EXPECT_EQ(update->installed_from_bytes[0], update->package);
  EXPECT_EQ(main_events(kInstallingEvent).size(), 1u);
  EXPECT_TRUE(main_events(kProgressEvent).empty());
  EXPECT_EQ(logged(log::Level::Info, "[updater] installing v0.1.14 (user consent)"), 1u);
  EXPECT_EQ(logged(log::Level::Info, "[updater] octets pré-téléchargés présents — install instantanée"), 1u);
  EXPECT_EQ(logged(log::Level::Info, "[updater] install finished, restarting"), 1u);
  EXPECT_EQ(backend_->restarts().size(), 1u);
  EXPECT_EQ(backend_->restart_ends(), std::vector<int>{0}) << "ended once the new process ran";
}

TEST_F(UpdateServiceTest, OneInstallationAtATime) {
  auto update = make_update("0.1.14");
  update->download_error = "offline";  // nothing stored: each installation downloads
  update->install_gate = std::make_shared<Gate>();
  endpoint_->update(update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return update->downloads.load() == 1; }));

  // Sent without waiting, so the test can issue a second install while the first is parked at
  // install_gate.
  auto first = backend_->invoke_async("main", "install_update");
  ASSERT_TRUE(settle([&] { return update->install_gate->has_waiter(); }));
  // Rejected at once with the version in its text; download_and_install is entered only once.
  auto second = backend_->invoke("main", "install_update");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "the installation of v0.1.14 is already running");
  update->install_gate->open();
  ASSERT_TRUE(settle([&] { return first->has_value(); }));
  EXPECT_TRUE((*first)->ok) << (*first)->value;
  EXPECT_EQ(update->downloads_and_installs.load(), 1);
  EXPECT_EQ(backend_->restarts().size(), 1u);

  // Once it ended (here the test backend went on), the next one may run.
  auto third = backend_->invoke("main", "install_update");
  EXPECT_TRUE(third.ok) << third.value;
  EXPECT_EQ(update->downloads_and_installs.load(), 2);
}

TEST_F(UpdateServiceTest, WhenTheNewProgramCannotStartThisOneStaysAndAnswersWhy) {
  auto update = make_update("0.1.14");
  endpoint_->update(update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return stored_bytes().has_value(); }));
  const std::string why = "cannot start /opt/harvelo/harvelo: Exec format error";
  // The failure hits the start of the new process: the command answers with its text, and this
  // process keeps running with no exit code set.
  backend_->fail_next("*", "start_process", why);
  auto answer = backend_->invoke("main", "install_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, why);
  EXPECT_TRUE(backend_->restarts().empty());
  EXPECT_TRUE(backend_->restart_ends().empty()) << "this process goes on";
  EXPECT_EQ(logged(log::Level::Error, "restart failed: " + why), 1u);
  EXPECT_EQ(backend_->exit_code(), std::nullopt);
}

TEST_F(UpdateServiceTest, AFailedInstallFromBytesPurgesThemAndTheRetryDownloads) {
  auto update = make_update("0.1.14");
  endpoint_->update(update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return stored_bytes().has_value(); }));
  // Set after the bytes are stored, so the failure happens in install() from those bytes.
  update->install_error = "Permission denied";

  auto answer = backend_->invoke("main", "install_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Permission denied");
  EXPECT_FALSE(stored_bytes().has_value());
  EXPECT_EQ(logged(log::Level::Error,
                   "[updater] install (octets pré-DL) échouée: Permission denied — octets purgés, retry repassera par "
                   "download_and_install"),
            1u);
  // The pending update survives the purge, so the user can retry.
  EXPECT_TRUE(get_pending_update(app()));

  update->install_error.clear();
  // Two 65536-byte chunks: the first sends a progress event, while the second reaches only 131072,
  // just 65536 past it, so one event in all.
  update->chunks = {65536, 65536};
  answer = backend_->invoke("main", "install_update");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(update->downloads_and_installs.load(), 1);
  EXPECT_EQ(main_events(kProgressEvent).size(), 1u);
  EXPECT_TRUE(backend_->restarts().size() == 1u);
}

TEST_F(UpdateServiceTest, ProgressEventsFollowTheFirstChunkThenEvery262144Bytes) {
  auto update = make_update("0.1.14");
  update->download_error = "offline";  // no stored bytes: the download path
  // Fourteen 65536-byte chunks, 917504 bytes in all, with that total announced.
  update->chunks.assign(14, 65536);
  update->content_length = 14 * 65536;
  endpoint_->update(update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return update->downloads.load() == 1; }));
  // Pumps so events from the background check are sent before they are cleared.
  backend_->pump_until([] { return false; }, 30ms);
  backend_->clear_events();

  auto answer = backend_->invoke("main", "install_update");
  ASSERT_TRUE(answer.ok) << answer.value;
  auto progress = main_events(kProgressEvent);
  // After chunks 1, 5, 9 and 13.
  const uint64_t expected[] = {65536, 5 * 65536, 9 * 65536, 13 * 65536};
  // An event follows the first chunk, then each time the total is at least 262144 (four chunks)
  // past the last event: 65536, 327680, 589824, 851968. Chunk 14 brings 917504, only 65536 past,
  // so there is no fifth event.
  ASSERT_EQ(progress.size(), std::size(expected));
  for (size_t i = 0; i < progress.size(); ++i)
    EXPECT_EQ(progress[i].text, fmt::format(R"({{"downloaded":{},"contentLength":{}}})", expected[i], 14 * 65536));
  // "installing" once the download is complete, after the last progress event.
  auto all = backend_->events_for("main");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().event, kInstallingEvent);
  EXPECT_EQ(all.back().payload, Json(nullptr));
}

TEST_F(UpdateServiceTest, ADownloadWithoutAnnouncedSizeReportsNullAndFailuresAnswerTheirText) {
  auto update = make_update("0.1.14");
  update->download_error = "offline";
  // Chunks of 10 and 300000: the first gives an event at 10, and the total of 300010 is 300000
  // past it, beyond 262144, so a second event follows. No announced length shows as null.
  update->chunks = {10, 300000};
  update->install_error = "the update package of v0.1.14 failed its signature check";
  endpoint_->update(update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return update->downloads.load() == 1; }));
  backend_->pump_until([] { return false; }, 30ms);
  backend_->clear_events();

  auto answer = backend_->invoke("main", "install_update");
  EXPECT_FALSE(answer.ok);
  // The install error text is returned unchanged as the command's answer.
  EXPECT_EQ(answer.value, "the update package of v0.1.14 failed its signature check");
  auto progress = main_events(kProgressEvent);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].text, R"({"downloaded":10,"contentLength":null})");
  EXPECT_EQ(progress[1].text, R"({"downloaded":300010,"contentLength":null})");
  EXPECT_EQ(logged(log::Level::Error,
                   "[updater] download/install failed: the update package of v0.1.14 failed its signature check"),
            1u);
  EXPECT_TRUE(backend_->restarts().empty());
}

TEST_F(UpdateServiceTest, FailedProgressAndInstallingSendsChangeNothing) {
  auto update = make_update("0.1.14");
  update->download_error = "offline";
  update->chunks = {65536};
  endpoint_->update(update);
  check(CheckSource::Boot);
  ASSERT_TRUE(settle([&] { return update->downloads.load() == 1; }));
  backend_->pump_until([] { return false; }, 30ms);
  size_t records = logs_.records().size();
  // Fails the next two emissions on main: this install's single progress event and its installing
  // event.
  backend_->fail_next("main", "emit", "gone");
  backend_->fail_next("main", "emit", "gone");
  auto answer = backend_->invoke("main", "install_update");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(logs_.records().size(), records + 2) << "installing + finished, nothing about the sends";
}

// ---- broken locks --------------------------------------------------------------------------

template <class T>
void break_lock(Guarded<T>& field) {
  // Takes the lock and throws while the guard is alive, so the guard is destroyed during
  // unwinding; the tests then expect the field to count as broken. The exception is caught here so
  // the test goes on.
  try {
    auto lock = field.lock();
    throw std::runtime_error("a task failed inside");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(UpdateServiceTest, ABrokenLockEndsTheTaskAndIsReportedOnce) {
  std::atomic<int> reported{0};
  // Counts reports instead of ending the process; TearDown removes the reporter.
  set_task_fatal_error_reporter([&](const FatalError&) { ++reported; });
  break_lock(state().pending_update);
  endpoint_->update(make_update("0.1.14"));
  check(CheckSource::Boot);
  // check() still returns: the broken lock ends the task and is reported once.
  EXPECT_EQ(reported.load(), 1);
  EXPECT_TRUE(main_events(kUpdateAvailableEvent).empty()) << "nothing after the broken lock";

  break_lock(state().pending_update_handle);
  // Sent asynchronously, so the test can wait for the report and then for the answer.
  auto slot = backend_->invoke_async("main", "install_update");
  ASSERT_TRUE(settle([&] { return reported.load() == 2; }));
  backend_->pump_until([] { return false; }, 30ms);
  ASSERT_TRUE(slot->has_value());
  EXPECT_FALSE((*slot)->ok) << (*slot)->value;
  EXPECT_EQ((*slot)->value, "poisoned lock: another task failed inside (pending_update_handle)")
      << "the command is answered, not left waiting";
}

TEST_F(UpdateServiceTest, ABrokenLockInTheTraysManualCheckIsReported) {
  std::atomic<int> reported{0};
  set_task_fatal_error_reporter([&](const FatalError&) { ++reported; });
  break_lock(state().last_update_check);
  endpoint_->update(make_update("0.1.14"));
  // The tray's check-updates item starts a manual check on its own task, so the report is awaited
  // rather than expected at once.
  on_tray_menu_event(app(), fw::MenuEvent{"check-updates"});
  EXPECT_TRUE(settle([&] { return reported.load() == 1; }));
  EXPECT_TRUE(main_events(kUpdateAvailableEvent).empty());
}

TEST_F(UpdateServiceTest, ABrokenLockOnTheEventLoopThreadEndsTheProcess) {
  break_lock(state().pending_update);
  // With this thread marked as the event loop's, the test expects the broken lock to end the
  // process with code 101 and a message containing "poisoned lock".
  mark_event_loop_thread();
  // The process has threads: the child starts afresh instead of forking them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)backend_->invoke("main", "get_pending_update"), ::testing::ExitedWithCode(101), "poisoned lock");
}

}  // namespace
}  // namespace harvelo::testing
