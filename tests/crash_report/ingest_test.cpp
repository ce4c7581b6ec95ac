// The client against a local ingest server; what arrives is read with the service's own
// JavaScript package.
#include "tests/crash_report/ingest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "crash_client/client.hpp"
#include "src/crash_report.hpp"

namespace harvelo {
namespace {

using namespace std::chrono_literals;
using testing::IngestServer;
using testing::items_of;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The process id plus 8 characters of a fresh event id make it unlikely that two tests or
// processes share a folder.
std::filesystem::path temp_folder() {
  auto dir = std::filesystem::temp_directory_path() /
             ("harvelo-crash-" + std::to_string(getpid()) + "-" + crash::new_event_id().substr(0, 8));
  std::filesystem::create_directories(dir);
  return dir;
}

// Fatal handlers stay off in this test process. Each call gets a new database folder, so nothing
// left by an earlier test is found there.
CrashReportSettings settings_for(const std::string& builtin) {
  CrashReportSettings settings;
  settings.builtin_endpoint = builtin;
  settings.fatal_error_handlers = false;
  settings.database_path = temp_folder();
  return settings;
}

// An assertion, so a test without Node.js stops at once instead of waiting for envelopes that
// never come.
#define REQUIRE_SERVER(server) \
  ASSERT_TRUE((server).started()) << "the ingest server did not start (Node.js and scripts/install-deps.sh)"

TEST(Ingest, SessionAtStartAndExitedAtTheEnd) {
  IngestServer server;
  REQUIRE_SERVER(server);
  ::setenv("SENTRY_ENVIRONMENT", "staging", 1);
  auto guard = init_crash_reporting(std::nullopt, settings_for(server.dsn()));
  ::unsetenv("SENTRY_ENVIRONMENT");
  ASSERT_TRUE(guard);
  auto got = server.wait_for(1);
  ASSERT_GE(got.size(), 1u);
  const auto& first = got[0];
  EXPECT_EQ(first["path"], "/api/42/envelope/");
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["contentType"], "application/x-sentry-envelope");
  EXPECT_EQ(first["auth"], "Sentry sentry_version=7, sentry_client=harvelo.crash/" +
                               std::string(crash::kClientVersion) + ", sentry_key=0123456789abcdef0123456789abcdef");
  auto sessions = items_of(first, "session");
  ASSERT_EQ(sessions.size(), 1u) << first.dump();
  const auto& s = sessions[0]["json"];
  EXPECT_EQ(s["init"], true);
  EXPECT_EQ(s["status"], "ok");
  EXPECT_EQ(s["errors"], 0);
  EXPECT_EQ(s["attrs"]["release"], release_name());
  EXPECT_EQ(s["attrs"]["environment"], "staging");
  EXPECT_FALSE(s.contains("did"));  // nothing personal

  // The end of the process, given time enough on a loaded machine: the 2 s shutdown timeout
  // is measured by the unresponsive-endpoint test.
  crash::Hub::main().end_session(crash::SessionStatus::Exited);
  ASSERT_TRUE(guard->client()->flush(std::chrono::seconds(20)));
  guard.reset();
  // Matches the envelope whose first session item is exited, not the "ok" one sent at start.
  auto end = server.wait_for([&](const Json& r) {
    auto items = items_of(r, "session");
    return !items.empty() && items[0]["json"]["status"] == "exited";
  });
  ASSERT_FALSE(end.is_null());
  const Json e = items_of(end, "session")[0]["json"];
  EXPECT_EQ(e["sid"], s["sid"]);
  EXPECT_EQ(e["init"], false);
  EXPECT_TRUE(e["duration"].is_number());
}

TEST(Ingest, EventsCarryContextModulesStackAndBreadcrumbs) {
  IngestServer server;
  REQUIRE_SERVER(server);
  auto guard = init_crash_reporting(std::nullopt, settings_for(server.dsn()));
  ASSERT_TRUE(guard);
  // 105 crumbs against a limit of 100 drop the oldest five, crumbs 0 to 4, which is what the
  // checks below expect.
  for (int i = 0; i < 105; ++i) crash::Hub::main().add_breadcrumb(Json{{"message", "crumb " + std::to_string(i)}});
  report_task_error("poisoned lock on pending_update");

  auto record = server.wait_for([](const Json& r) { return !items_of(r, "event").empty(); });
  ASSERT_FALSE(record.is_null());
  const Json event = items_of(record, "event")[0]["json"];
  EXPECT_EQ(record["headers"]["event_id"], event["event_id"]);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["message"]["formatted"], "poisoned lock on pending_update");
  EXPECT_EQ(event["release"], release_name());
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
  EXPECT_TRUE(event["contexts"]["device"].contains("arch"));
  EXPECT_FALSE(event.contains("user"));
  EXPECT_FALSE(event.contains("server_name"));
  // At most 100 breadcrumbs: the newest.
  const auto& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs[0]["message"], "crumb 5");
  EXPECT_EQ(crumbs[99]["message"], "crumb 104");
  // The loaded modules, the program first with its build id.
  const auto& images = event["debug_meta"]["images"];
  ASSERT_GT(images.size(), 1u);
  EXPECT_EQ(images[0]["type"], "elf");
  EXPECT_NE(images[0]["code_file"].get<std::string>().find("harvelo_crash_report_tests"), std::string::npos);
  EXPECT_EQ(images[0]["code_id"].get<std::string>().size(), 40u);
  // The capturing thread's stack, oldest first, ending in the test's own code.
  const auto& frames = event["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_GT(frames.size(), 2u);
  EXPECT_EQ(frames.back()["package"], images[0]["code_file"]);
  // The error counts in the session, sent along.
  auto sessions = items_of(record, "session");
  ASSERT_EQ(sessions.size(), 1u);
  // The one task error reported above, while the session is still ok.
  EXPECT_EQ(sessions[0]["json"]["errors"], 1);
  EXPECT_EQ(sessions[0]["json"]["status"], "ok");
}

TEST(Ingest, InvalidAddressRunsAndSendsNothing) {
  IngestServer server;
  REQUIRE_SERVER(server);
  // The built-in one would work: the chosen text is what counts.
  auto guard = init_crash_reporting(std::string("https://not an address@127.0.0.1/x"), settings_for(server.dsn()));
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->client()->sends());
  crash::Hub::main().add_breadcrumb(Json{{"message", "x"}});
  report_task_error("dropped");
  guard.reset();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server.received().empty());
}

TEST(Ingest, ValidAddressOverridesTheBuiltInOneAndTheReleaseStays) {
  IngestServer server;
  REQUIRE_SERVER(server);
  ::setenv("SENTRY_RELEASE", "other@9", 1);
  // SENTRY_RELEASE is set around init, but the event must still carry release_name().
  auto guard = init_crash_reporting(server.dsn("77"), settings_for(server.dsn("1")));
  ::unsetenv("SENTRY_RELEASE");
  ASSERT_TRUE(guard);
  report_task_error("x");
  // Two envelopes, the session at start and the event, both addressed to project 77 instead of the
  // built-in 1.
  auto got = server.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r["path"], "/api/77/envelope/");
  EXPECT_EQ(items_of(got[1], "event")[0]["json"]["release"], release_name());
}

TEST(Ingest, RetryAfterHoldsLaterSends) {
  // The server answers the first request with 429 and a one-second retry-after, then answers
  // normally.
  IngestServer server({"--mode", "429", "--count", "1", "--retry-after", "1"});
  REQUIRE_SERVER(server);
  crash::Options options;
  options.dsn = crash::parse_dsn(server.dsn());
  options.release = release_name();
  crash::Client client(options);
  auto send = [&](const std::string& what) {
    crash::Envelope e;
    e.items.push_back(crash::EnvelopeItem::from_json("event", Json{{"message", what}}));
    client.send_envelope(std::move(e));
    return client.flush(5s);
  };
  ASSERT_TRUE(send("answered 429"));
  auto limited_at = Clock::now();
  ASSERT_TRUE(send("held"));
  // Checked only while the hold is surely still running; a machine slow enough to pass 900 ms
  // skips the check.
  if (Clock::now() - limited_at < 900ms) {
    // The server may note the answered request a moment after the client has read the answer.
    EXPECT_EQ(server.wait_for(1, 3s).size(), 1u) << "a send went out during the hold";
  }
  // Sleeps until 1.1 s after the 429; if that time has already passed, the duration is negative
  // and the call returns at once.
  std::this_thread::sleep_for(1100ms - (Clock::now() - limited_at));
  ASSERT_TRUE(send("after the hold"));
  auto got = server.wait_for(2, 3s);
  ASSERT_EQ(got.size(), 2u);
  // The second record to arrive is the third send, so the held envelope did not reach the server
  // before it.
  EXPECT_EQ(items_of(got[1], "event")[0]["json"]["message"], "after the hold");
}

TEST(Ingest, SilentOrUnresolvableEndpointNeverHoldsTheCallerUp) {
  IngestServer server({"--mode", "silent"});
  REQUIRE_SERVER(server);
  // A server that accepts but never answers, and a host under the reserved .invalid domain that
  // never resolves; neither may block init, reporting or shutdown.
  for (std::string dsn : {server.dsn(), std::string("https://k@harvelo-no-such-host.invalid/1")}) {
    auto started = Clock::now();
    auto guard = init_crash_reporting(dsn, settings_for(dsn));
    report_task_error("stuck");
    EXPECT_LT(Clock::now() - started, 1000ms) << dsn;  // a silent endpoint would take 30 s
    auto closing = Clock::now();
    guard.reset();  // the end of the process: at most the 2 s shutdown timeout
    auto took = Clock::now() - closing;
    EXPECT_LT(took, 3000ms) << dsn;
  }
  EXPECT_GE(server.received().size(), 1u);  // the session at start reached it, unanswered
}

// 30 envelopes wait behind the one in flight; a send past that is refused, newest first.
TEST(Ingest, AFullQueueRefusesTheNewestEnvelopes) {
  // The silent server keeps the first envelope in flight forever, so every later one has to queue.
  IngestServer server({"--mode", "silent"});
  REQUIRE_SERVER(server);
  crash::Options options;
  options.dsn = crash::parse_dsn(server.dsn());
  crash::Client client(options);
  auto envelope = [](int n) {
    crash::Envelope e;
    e.items.push_back(crash::EnvelopeItem::from_json("event", Json{{"message", std::to_string(n)}}));
    return e;
  };
  client.send_envelope(envelope(0));
  ASSERT_EQ(server.wait_for(1, 5s).size(), 1u);  // in flight, never answered
  const auto caller = std::this_thread::get_id();
  std::vector<int> refused;
  for (int n = 1; n <= 40; ++n) {
    client.send_envelope(envelope(n), [&, n](bool delivered) {
      // Only refusals reported on the calling thread, during send_envelope itself, are counted.
      if (!delivered && std::this_thread::get_id() == caller) refused.push_back(n);
    });
  }
  std::vector<int> newest;
  // 40 sends against a queue of 30 leave 10 refused, numbers 31 to 40.
  for (int n = 31; n <= 40; ++n) newest.push_back(n);
  EXPECT_EQ(refused, newest);
  // Closes without waiting, since the silent server would never release the envelope in flight.
  client.close(0ms);
}

TEST(Ingest, ACopySharesTheTransport) {
  IngestServer server;
  REQUIRE_SERVER(server);
  crash::Options options;
  options.dsn = crash::parse_dsn(server.dsn());
  auto original = std::make_shared<crash::Client>(options);
  // The copy outlives the original, and its send must still arrive.
  crash::Client copy = *original;
  original.reset();
  crash::Envelope e;
  e.items.push_back(crash::EnvelopeItem::from_json("session", Json{{"sid", "s"}}));
  copy.send_envelope(e);
  ASSERT_EQ(server.wait_for(1).size(), 1u);
}

}  // namespace
}  // namespace harvelo
