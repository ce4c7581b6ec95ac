/*
 * Builds the application as it runs, from the embedded asset table and its compiled-in ACL, and
 * sends commands through the test backend's invoke path. Each case pairs a window label, a command
 * and whether the call counts as local with the expected outcome and error text. Plugin commands
 * are allowed or refused per window label. The shell command is_pip_open passes for a local caller
 * in "settings" but is refused from "main" when the call is not local. A final call shows that a
 * page cannot create a web view window under the "pip" label.
 */
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/lib.hpp"
#include "src/state.hpp"

namespace harvelo {
namespace {

// The invoke path with the compiled-in grants, as the application runs it.
TEST(AclRouting, PluginCommandsAreCheckedShellCommandsAreNot) {
  auto backend = std::make_unique<fw::test::TestBackend>();
  auto* tb = backend.get();
  fw::Builder builder(std::move(backend));
  builder.manage(std::make_shared<AppState>());
  builder.invoke_handler(invoke_handler);
  auto context = config::build_app_context(config::embedded_asset_table());
  // A context that fails to build is reported with its own error text, so a bad asset table shows
  // up here rather than as a string of refused commands.
  ASSERT_TRUE(context.ok()) << context.error().text;
  auto app = builder.build(std::move(context.value()));
  ASSERT_TRUE(app.ok());
  // The backend must be started before invoke is called.
  ASSERT_TRUE(tb->start().ok());

  struct Case {
    std::string label, command;
    bool local;
    bool ok;
    std::string error;
  };
  // The set_size case fails while decoding its arguments and the menu|new case fails on the
  // platform check, so both calls got past the ACL.
  const std::vector<Case> cases{
      {"main", "plugin:app|version", true, true, ""},
      {"pip", "plugin:app|version", true, false, "Command plugin:app|version not allowed by ACL"},
      {"pip", "plugin:window|unminimize", true, false, "Command plugin:window|unminimize not allowed by ACL"},
      {"main", "plugin:window|unminimize", true, true, ""},
      {"settings", "plugin:event|emit", true, false, "Command plugin:event|emit not allowed by ACL"},
      {"main", "plugin:app|version", false, false, "Command plugin:app|version not allowed by ACL"},
      {"main", "is_pip_open", false, false, "Command is_pip_open not allowed by ACL"},
      {"settings", "is_pip_open", true, true, ""},
      {"main", "plugin:window|available_monitors", true, true, ""},
      {"main", "plugin:window|set_size", true, false,
       "invalid args `width` for command `set_size`: command set_size missing required key width"},
      {"main", "plugin:menu|new", true, false, "Command plugin:menu|new is not available on this platform"},
  };
  for (const auto& c : cases) {
    // The fourth argument marks the call as local or not; every refusal's answer is compared as a
    // JSON string.
    auto answer = tb->invoke(c.label, c.command, fw::Json::object(), c.local);
    EXPECT_EQ(answer.ok, c.ok) << c.label << " " << c.command;
    if (!c.ok) {
      EXPECT_EQ(answer.value, fw::Json(c.error)) << c.label << " " << c.command;
    }
  }

  // A page never makes a window under the compact window's label, even before the shell opens it.
  auto taken = tb->invoke("main", "plugin:webview|create_webview_window", fw::Json{{"label", "pip"}});
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.value, fw::Json("invalid args `label` for command `create_webview_window`: the label `pip` is "
                                  "reserved for the application's own window"));
  // The refusal left no window behind under the reserved label.
  EXPECT_EQ(tb->window("pip"), nullptr);
}

}  // namespace
}  // namespace harvelo
