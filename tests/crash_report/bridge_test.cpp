// The bridge plugin "sentry" on the test backend, with the process-wide client sending to a
// local ingest server. The page envelopes are made by the service's own JavaScript package.
#include <gtest/gtest.h>

#include <thread>

#include "config/app_config.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "harvelo/version.hpp"
#include "src/crash_report.hpp"
#include "src/lib.hpp"
#include "tests/crash_report/ingest.hpp"
#include "tests/support/test_app.hpp"

namespace harvelo {
namespace {

using namespace std::chrono_literals;
using testing::IngestServer;
using testing::items_of;
using Json = nlohmann::json;

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << "the ingest server did not start (Node.js and scripts/install-deps.sh)";
    CrashReportSettings settings;
    settings.builtin_endpoint = server_.dsn();
    settings.fatal_error_handlers = false;
    guard_ = init_crash_reporting(std::nullopt, settings);
    ASSERT_TRUE(guard_);
    // The session at start.
    ASSERT_EQ(server_.wait_for(1).size(), 1u);
    fw::Context context;
    context.identifier = "com.harvelo.app";
    context.acl = [](std::string_view, std::string_view, bool) {
      return true;
    };  // the bridge alone: no window is granted it
    context.package = config::package_info();
    ASSERT_TRUE(testing::start_test_app(
        std::move(context), [&](fw::Builder& builder) { builder.plugin(crash_report_bridge(*guard_->client())); }, app_,
        backend_));
  }
  void TearDown() override {
    testing::stop_test_app(app_);
    guard_.reset();
  }

  fw::InvokeAnswer envelope(Json value) {
    return backend_->invoke("main", "plugin:sentry|envelope", Json{{"envelope", std::move(value)}});
  }
  // Envelopes that reached the server after the session at start.
  std::vector<Json> sent_after_start(std::size_t count, std::chrono::milliseconds wait = 20s) {
    auto got = server_.wait_for(count + 1, wait);
    return {got.begin() + 1, got.end()};
  }

  IngestServer server_;
  std::unique_ptr<crash::ClientGuard> guard_;
  fw::test::TestBackend* backend_ = nullptr;
  std::optional<fw::App> app_;
};

TEST_F(Bridge, PageEventIsRewrittenAndCapturedWithItsAttachments) {
  std::string text = testing::run_node_script("make-envelope.mjs", {"event"});
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(backend_
                ->invoke("main", "plugin:sentry|breadcrumb",
                         Json{{"breadcrumb", {{"category", "ui.click"}, {"message", "button"}, {"level", "info"}}}})
                .value,
            Json(nullptr));
  auto answer = envelope(text);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Json(nullptr));

  auto got = sent_after_start(1);
  ASSERT_EQ(got.size(), 1u);
  auto events = items_of(got[0], "event");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0]["json"];
  EXPECT_EQ(event["event_id"], "a1b2c3d4e5f60718293a4b5c6d7e8f90");
  EXPECT_EQ(event["platform"], "javascript");
  EXPECT_EQ(event["release"], "harvelo@" + std::string(kVersion));
  EXPECT_FALSE(event.contains("dist"));
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["server_name"], "page-host");  // every other field stays as sent
  EXPECT_EQ(event["tags"]["page"], "start");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "TypeError");
  const auto& headers = event["request"]["headers"];
  EXPECT_FALSE(headers.contains("User-Agent"));
  EXPECT_EQ(headers["user-agent"], "lower case stays");  // the name is compared exactly
  EXPECT_EQ(headers["Referer"], "harvelo://localhost/feed");
  // The page's exception has its own stack: no native one is added.
  EXPECT_FALSE(event.contains("threads"));
  EXPECT_EQ(event["breadcrumbs"]["values"].back()["message"], "button");
  // The attachment goes along; the client report is dropped.
  auto attachments = items_of(got[0], "attachment");
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["headers"]["filename"], "state.txt");
  EXPECT_EQ(attachments[0]["headers"]["content_type"], "text/plain");
  EXPECT_EQ(attachments[0]["base64"], "cGFnZSBzdGF0ZQpsaW5lIDI=");  // "page state\nline 2"
  EXPECT_TRUE(items_of(got[0], "client_report").empty());
}

TEST_F(Bridge, EnvelopeWithoutAnEventIsForwardedUnchanged) {
  std::string text = testing::run_node_script("make-envelope.mjs", {"session"});
  ASSERT_FALSE(text.empty());
  // As a byte array this time.
  Json bytes = Json::array();
  for (unsigned char c : text) bytes.push_back(c);
  auto answer = envelope(bytes);
  ASSERT_TRUE(answer.ok) << answer.value;
  auto got = sent_after_start(1);
  ASSERT_EQ(got.size(), 1u);
  auto original = crash::Envelope::parse(text);
  ASSERT_TRUE(original);
  EXPECT_EQ(got[0]["headers"], original->headers);
  auto sessions = items_of(got[0], "session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["json"], *original->items[0].json());  // the page's own release stays
  EXPECT_EQ(sessions[0]["json"]["attrs"]["release"], "page@9.9.9");
}

TEST_F(Bridge, GarbageIsAnsweredNullAndSendsNothing) {
  for (Json garbage :
       {Json("not an envelope"), Json(""), Json("{}\n{\"type\":\"event\"}\nnot json"), Json::array({1, 2, 3})}) {
    auto answer = envelope(garbage);
    ASSERT_TRUE(answer.ok) << garbage.dump();
    EXPECT_EQ(answer.value, Json(nullptr));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.received().size(), 1u);  // the session at start only
}

TEST_F(Bridge, IllTypedFieldsOfAPageEventAreSentAsTheyAre) {
  const std::string text =
      "{}\n{\"type\":\"event\"}\n{\"level\":7,\"exception\":\"boom\"}\n"
      "{\"type\":\"attachment\",\"filename\":7,\"content_type\":[1]}\nabc\n";
  auto answer = envelope(text);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Json(nullptr));
  auto got = sent_after_start(1);
  ASSERT_EQ(got.size(), 1u);
  auto events = items_of(got[0], "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["json"]["level"], 7);
  EXPECT_EQ(events[0]["json"]["exception"], "boom");
  EXPECT_EQ(items_of(got[0], "attachment").size(), 1u);
}

TEST_F(Bridge, ARestartEndsTheSessionAsExited) {
  ASSERT_TRUE(app_->handle().restart().ok());
  EXPECT_EQ(backend_->restarts().size(), 1u);
  auto got = sent_after_start(1);
  ASSERT_EQ(got.size(), 1u);
  auto sessions = items_of(got[0], "session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["json"]["status"], "exited");
}

TEST_F(Bridge, ArgumentErrors) {
  const std::string mismatch =
      "invalid args `envelope` for command `envelope`: data did not match any variant of untagged enum Buffer";
  for (Json bad : {Json(5), Json::object(), Json(nullptr), Json(true), Json::array({1, 256}), Json::array({-1}),
                   Json::array({"a"}), Json::array({1.5})}) {
    auto answer = envelope(bad);
    EXPECT_FALSE(answer.ok) << bad.dump();
    EXPECT_EQ(answer.value, Json(mismatch)) << bad.dump();
  }
  auto missing = backend_->invoke("main", "plugin:sentry|envelope", Json::object());
  EXPECT_EQ(missing.value,
            Json("invalid args `envelope` for command `envelope`: command envelope missing required key envelope"));

  struct Case {
    Json breadcrumb;
    std::string inner;
  };
  for (const auto& c : {Case{Json(5), "invalid type: integer `5`, expected struct Breadcrumb"},
                        Case{Json{{"message", 3}}, "invalid type: integer `3`, expected a string"},
                        Case{Json{{"level", "loud"}},
                             "unknown variant `loud`, expected one of `debug`, `info`, "
                             "`warning`, `error`, `fatal`"},
                        Case{Json{{"data", "x"}}, "invalid type: string \"x\", expected a map"}}) {
    auto answer = backend_->invoke("main", "plugin:sentry|breadcrumb", Json{{"breadcrumb", c.breadcrumb}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("invalid args `breadcrumb` for command `breadcrumb`: " + c.inner));
  }
  auto none = backend_->invoke("main", "plugin:sentry|breadcrumb", Json::object());
  EXPECT_EQ(none.value,
            Json("invalid args `breadcrumb` for command `breadcrumb`: command breadcrumb missing required key "
                 "breadcrumb"));
}

TEST_F(Bridge, TheCopyIsTheApplicationsSharedClient) {
  auto app = app_->handle();
  ASSERT_TRUE(app.has_state<crash::Client>());
  EXPECT_NE(&app.state<crash::Client>(), guard_->client().get());
  EXPECT_EQ(app.state<crash::Client>().options().release, "harvelo@" + std::string(kVersion));
  // A second copy is released, the first stays.
  auto second = crash_report_bridge(*guard_->client());
  auto* before = &app.state<crash::Client>();
  ASSERT_TRUE(second->setup(app).ok());
  EXPECT_EQ(&app.state<crash::Client>(), before);
}

// With the compiled-in grants, neither window may call the bridge.
TEST(BridgeGrants, BothWindowsAreRefused) {
  crash::Options options;
  options.release = release_name();
  crash::Client client(options);
  auto backend = std::make_unique<fw::test::TestBackend>();
  auto* tb = backend.get();
  fw::Builder builder(std::move(backend));
  builder.plugin(crash_report_bridge(client));
  auto context = config::build_app_context(config::embedded_asset_table());
  ASSERT_TRUE(context.ok()) << context.error().text;
  auto app = builder.build(std::move(context.value()));
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(tb->start().ok());
  for (std::string label : {"main", "pip"}) {
    for (std::string command : {"plugin:sentry|envelope", "plugin:sentry|breadcrumb"}) {
      auto answer = tb->invoke(label, command, Json{{"envelope", "x"}, {"breadcrumb", Json::object()}});
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, Json("Command " + command + " not allowed by ACL")) << label;
    }
  }
  app.value().handle().runtime().shutdown();
}

}  // namespace
}  // namespace harvelo
