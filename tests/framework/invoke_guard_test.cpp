// The shared entry of every call from a page: a throwing body costs that call only, and without
// a permission check no "plugin:" command runs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "framework/log.hpp"
#include "tests/support/test_app.hpp"

namespace harvelo::fw {
namespace {

bool allow_all(std::string_view, std::string_view, bool) {
  return true;
}

// Throws in the ways a careless command body can.
class ThrowingPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "boom"; }
  Status setup(const AppHandle&) override { return {}; }
  bool handle(const AppHandle&, const std::string& command, const InvokeRequest& request,
              const Responder& responder) override {
    if (command == "runtime") throw std::runtime_error("kaboom");
    if (command == "json") return responder.resolve((*request.json())["n"].get<int>()), true;
    if (command == "late") {
      responder.resolve("answered first");
      throw std::runtime_error("thrown after the answer");
    }
    if (command == "other") throw 42;
    if (command == "fine") return responder.resolve("fine"), true;
    return false;
  }
};

class InvokeGuard : public ::testing::Test {
 protected:
  void start(AclCheck acl, bool throwing_dispatcher = true) {
    Context context;
    context.identifier = "com.harvelo.guardtest";
    context.package.version = "0.1.13";
    context.acl = std::move(acl);
    ASSERT_TRUE(testing::start_test_app(
        std::move(context),
        [&](fw::Builder& builder) {
          builder.plugin(std::make_unique<ThrowingPlugin>());
          if (throwing_dispatcher) {
            builder.invoke_handler([](const AppHandle&, const InvokeRequest& request, const Responder&) -> bool {
              if (request.command == "shell_throws") throw std::logic_error("state not managed");
              return false;
            });
          }
        },
        app_, backend_));
  }
  void TearDown() override { testing::stop_test_app(app_); }

  test::TestBackend* backend_ = nullptr;
  std::optional<App> app_;
};

TEST_F(InvokeGuard, AThrowingBodyCostsOneCall) {
  log::Capture logs;
  start(allow_all);
  struct Case {
    std::string command;
    Json args;
    bool ok;
    Json answer;
    size_t errors_logged;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
    size_t before = logs.records().size();
    auto answer = backend_->invoke("main", c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.value, c.answer) << c.command;
    auto records = logs.records();
    size_t errors = 0;
    for (size_t i = before; i < records.size(); ++i) {
      if (records[i].level != log::Level::Error) continue;
      ++errors;
      EXPECT_NE(records[i].message.find(c.command), std::string::npos) << records[i].message;
    }
    EXPECT_EQ(errors, c.errors_logged) << c.command;
  }
  // The application goes on answering.
  EXPECT_EQ(backend_->invoke("main", "plugin:app|version").value, "0.1.13");
}

TEST_F(InvokeGuard, WithoutAPermissionCheckNoPluginCommandRuns) {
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
