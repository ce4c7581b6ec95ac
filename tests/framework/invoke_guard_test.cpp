// The shared entry of every call from a page: a throwing body costs that call only, whatever
// the kind of its command's body, and without a permission check no "plugin:" command runs.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "framework/log.hpp"
#include "framework/plugins/core/command_table.hpp"
#include "harvelo/version.hpp"
#include "tests/support/test_app.hpp"

namespace harvelo::fw {
namespace {

using namespace std::chrono_literals;

// Grants every permission check, so only the bodies decide the answers.
bool allow_all(std::string_view, std::string_view, bool) {
  return true;
}

// Throws in the ways a careless command body can.
class ThrowingPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "boom"; }
  Status setup(const AppHandle&) override { return {}; }
  // Returns false for commands it does not know, so dispatch moves on to other handlers.
  bool handle(const AppHandle&, const std::string& command, const InvokeRequest& request,
              const Responder& responder) override {
    if (command == "runtime") throw std::runtime_error("kaboom");
    // With "n" as a string, get<int> throws type_error 302; with an array body, operator[] throws
    // 305. The cases expect those texts as the error answers.
    if (command == "json") return responder.resolve((*request.json())["n"].get<int>()), true;
    if (command == "late") {
      responder.resolve("answered first");
      // The answer already sent stands: the case expects ok with "answered first" and one logged
      // error.
      throw std::runtime_error("thrown after the answer");
    }
    // Throws something that is not a std::exception, which the cases expect to be answered as
    // "unknown error".
    if (command == "other") throw 42;
    if (command == "fine") return responder.resolve("fine"), true;
    return false;
  }
};

// One body of each kind, answering, failing and throwing.
CommandTable table_commands() {
  return {
      {"now",
       [](const Call& call) -> Result<Json> {
         // A missing or non-string key yields an error whose text the guard returns unchanged,
         // with nothing logged.
         auto key = call.args.string("key");
         if (!key) return key.error();
         return Json(key.value());
       }},
      {"now_error", [](const Call&) -> Result<Json> { return Error{"refused now"}; }},
      {"now_throws", [](const Call&) -> Result<Json> { throw std::runtime_error("thrown now"); }},
      // The call and its arguments outlive the body's suspension.
      {"task",
       [](const Call& call) -> Task<Result<Json>> {
         co_await sleep_for(1ms);
         auto key = call.args.string("key");
         if (!key) co_return key.error();
         co_return Json(call.request.window_label + ":" + key.value());
       }},
      {"task_error",
       [](const Call&) -> Task<Result<Json>> {
         co_await sleep_for(1ms);
         co_return Error{"refused later"};
       }},
      {"task_throws",
       [](const Call&) -> Task<Result<Json>> {
         co_await sleep_for(1ms);
         throw std::runtime_error("thrown in a task");
       }},
      {"reply",
       [](const Call&, const Responder& responder) {
         // Keys are given b before a. The plain value compares equal to {"a":2,"b":1}, while the
         // ordered copy keeps this order.
         responder.resolve_ordered({{"b", 1}, {"a", 2}});
       }},
      {"reply_throws", [](const Call&, const Responder&) { throw 7; }},
  };
}

struct Case {
  std::string command;
  Json args;
  bool ok;
  // The resolved value on success, the error text otherwise.
  Json answer;
  size_t errors_logged;  // each naming the command
};

class InvokeGuard : public ::testing::Test {
 protected:
  // A null acl means no permission check. Without the throwing dispatcher, no invoke handler is
  // registered at all.
  void start(AclCheck acl, bool throwing_dispatcher = true) {
    Context context;
    context.identifier = "com.harvelo.guardtest";
    context.package.version = std::string(kVersion);
    context.acl = std::move(acl);
    ASSERT_TRUE(testing::start_test_app(
        std::move(context),
        [&](fw::Builder& builder) {
          builder.plugin(std::make_unique<ThrowingPlugin>());
          builder.plugin(std::make_unique<TablePlugin>("table", table_commands()));
          if (throwing_dispatcher) {
            builder.invoke_handler([](const AppHandle&, const InvokeRequest& request, const Responder&) -> bool {
              // A throw from the application's own handler, outside any plugin.
              if (request.command == "shell_throws") throw std::logic_error("state not managed");
              return false;
            });
          }
        },
        app_, backend_));
  }
  void expect_answers(const log::Capture& logs, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Only records logged after this point count, so each case's errors are counted on their
      // own.
      size_t before = logs.records().size();
      auto answer = backend_->invoke("main", c.command, c.args);
      EXPECT_EQ(answer.ok, c.ok) << c.command;
      EXPECT_EQ(answer.value, c.answer) << c.command;
      auto records = logs.records();
      size_t errors = 0;
      for (size_t i = before; i < records.size(); ++i) {
        if (records[i].level != log::Level::Error) continue;
        ++errors;
        // Every error logged for a case must name its command.
        EXPECT_NE(records[i].message.find(c.command), std::string::npos) << records[i].message;
      }
      EXPECT_EQ(errors, c.errors_logged) << c.command;
    }
  }

  // Stops the app started by start() after each test.
  void TearDown() override { testing::stop_test_app(app_); }

  test::TestBackend* backend_ = nullptr;
  std::optional<App> app_;
};

TEST_F(InvokeGuard, AThrowingBodyCostsOneCall) {
  log::Capture logs;
  start(allow_all);
  const std::vector<Case> cases = {
      {"plugin:boom|runtime", Json::object(), false, "kaboom", 1},
      {"plugin:boom|json",
       {{"n", "seven"}},
       false,
       "[json.exception.type_error.302] type must be number, but is string",
       1},
      {"plugin:boom|json", Json::array(), false,
       "[json.exception.type_error.305] cannot use operator[] with a string argument with array", 1},
      {"plugin:boom|other", Json::object(), false, "unknown error", 1},
      {"plugin:boom|late", Json::object(), true, "answered first", 1},
      {"shell_throws", Json::object(), false, "state not managed", 1},
      {"plugin:boom|fine", Json::object(), true, "fine", 0},
  };
  expect_answers(logs, cases);
  // The application goes on answering.
  EXPECT_EQ(backend_->invoke("main", "plugin:app|version").value, kVersion);
}

TEST_F(InvokeGuard, EveryKindOfTableBodyAnswersItsValueOrItsErrorText) {
  log::Capture logs;
  start(allow_all);
  const std::vector<Case> cases = {
      {"plugin:table|now", {{"key", "k"}}, true, "k", 0},
      {"plugin:table|now", Json::object(), false,
       "invalid args `key` for command `now`: command now missing required key key", 0},
      {"plugin:table|now_error", Json::object(), false, "refused now", 0},
      {"plugin:table|now_throws", Json::object(), false, "thrown now", 1},
      {"plugin:table|task", {{"key", "k"}}, true, "main:k", 0},
      {"plugin:table|task",
       {{"key", 5}},
       false,
       "invalid args `key` for command `task`: invalid type: integer `5`, expected a string",
       0},
      {"plugin:table|task_error", Json::object(), false, "refused later", 0},
      {"plugin:table|task_throws", Json::object(), false, "thrown in a task", 1},
      {"plugin:table|reply", Json::object(), true, {{"a", 2}, {"b", 1}}, 0},
      {"plugin:table|reply_throws", Json::object(), false, "unknown error", 1},
  };
  expect_answers(logs, cases);
  auto reply = backend_->invoke("main", "plugin:table|reply");
  ASSERT_TRUE(reply.ordered);
  // The wire form keeps the order the body gave, unlike the sorted plain value.
  EXPECT_EQ(reply.ordered->dump(), R"({"b":1,"a":2})");
}

TEST_F(InvokeGuard, WithoutAPermissionCheckNoPluginCommandRuns) {
  // No ACL and no shell handler: every plugin command, even a malformed one such as "plugin:" or
  // "plugin:x", must be refused with the same text.
  start(nullptr, false);
  for (const char* command : {"plugin:app|version", "plugin:event|emit", "plugin:boom|fine", "plugin:window|show",
                              "plugin:store|load", "plugin:", "plugin:x"}) {
    auto answer = backend_->invoke("main", command, {{"event", "x"}});
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, Json(std::string("Command ") + command + " not allowed by ACL")) << command;
  }
  // The shell's own commands carry no check: they are still found (or not) as before.
  EXPECT_EQ(backend_->invoke("main", "anything").value, "Command anything not found");
}

}  // namespace
}  // namespace harvelo::fw
