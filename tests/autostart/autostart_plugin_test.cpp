/*
 * Exercises the autostart plugin end to end on a test backend. SetUp points XDG_CONFIG_HOME at a
 * temporary root made for this process, and start builds an app that has only the autostart
 * plugin. Each test then sends enable, disable and is_enabled through the backend's invoke, as the
 * "main" window would. The resulting .desktop entry is checked on disk, both by searching its text
 * and by running the external desktop-file-validate tool. SetUp has to run before start, because
 * the plugin resolves its folder from the environment. TearDown drops the app before it deletes
 * the root.
 */
#include "framework/plugins/autostart/autostart_plugin.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/text_file.hpp"

namespace harvelo::fw {
namespace {

namespace fs = std::filesystem;

using testing::read_text;

// desktop-file-validate's verdict: empty when the entry is valid, its complaints otherwise.
std::string validate(const fs::path& entry) {
  // The shell merges the tool's stderr into its output and then prints one final "exit=N" line. A
  // valid entry with no remarks therefore produces exactly "exit=0\n".
  std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1; echo \"exit=$?\"";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "cannot run desktop-file-validate";
  std::string out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  pclose(pipe);
  // Anything other than the bare success line is returned whole, including a nonzero exit line
  // when the tool itself cannot be run. So a missing tool also yields a non-empty verdict.
  return out == "exit=0\n" ? "" : out;
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrent test processes apart. remove_all first
    // clears anything left behind by an earlier run that had the same pid.
    root_ = fs::temp_directory_path() / ("harvelo-autostart-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The final argument 1 overwrites any inherited value, so the plugin writes under root_/config
    // rather than the user's real configuration.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    // The app is destroyed first, and only then is the folder its plugin wrote into removed.
    app_.reset();
    fs::remove_all(root_);
  }

  // The identifier names the entry file and the product name becomes its Name= line. Only the
  // autostart plugin is registered, and args become the extra command-line arguments of the Exec
  // line.
  void start(std::vector<std::string> args = {}) {
    Context context;
    context.identifier = "com.harvelo.app";
    context.package.product_name = "Harvelo";
    context.acl = [](std::string_view, std::string_view, bool) { return true; };  // the plugin alone, not the grants
    ASSERT_TRUE(testing::start_test_app(
        std::move(context), [&](fw::Builder& builder) { builder.plugin(autostart_plugin(0, std::move(args))); }, app_,
        backend_));
  }

  // Every command goes to the "main" window as "plugin:autostart|<command>", which is the key form
  // the ACL tables use.
  InvokeAnswer call(const std::string& command) { return backend_->invoke("main", "plugin:autostart|" + command); }

  // Where the plugin is expected to write: <XDG_CONFIG_HOME>/autostart/<identifier>.desktop.
  fs::path entry() const { return root_ / "config" / "autostart" / "com.harvelo.app.desktop"; }

  fs::path root_;
  test::TestBackend* backend_ = nullptr;
  std::optional<App> app_;
};

TEST_F(Autostart, EnableWritesAValidEntryThatIsEnabledFollowsAndDisableRemoves) {
  start();
  EXPECT_EQ(call("is_enabled").value, false);

  auto enabled = call("enable");
  ASSERT_TRUE(enabled.ok) << enabled.value;
  ASSERT_TRUE(fs::is_regular_file(entry()));
  EXPECT_EQ(validate(entry()), "");
  std::string text = read_text(entry());
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Harvelo\n"), std::string::npos) << text;
  // This executable, with no arguments.
  EXPECT_NE(text.find("Exec=" + fs::read_symlink("/proc/self/exe").string() + "\n"), std::string::npos) << text;
  EXPECT_EQ(call("is_enabled").value, true);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(call("enable").ok);  // again: replaced, still valid
  EXPECT_EQ(validate(entry()), "");

  ASSERT_TRUE(call("disable").ok);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(call("is_enabled").value, false);
  EXPECT_TRUE(call("disable").ok);  // nothing to remove is not a failure
}

TEST_F(Autostart, ArgumentsWithReservedCharactersStayValid) {
  start({"--minimized", "two words", "100%", "$HOME", "back\\slash", "quote\"d", "tick`"});
  ASSERT_TRUE(call("enable").ok);
  EXPECT_EQ(validate(entry()), "");
  // Trace for "$HOME": the $ forces quotes, the $ is escaped as \$ inside them, and the file
  // format then doubles that backslash to \\$HOME, which the C++ literal below spells \\\\$HOME.
  // "100%" needs no quotes, but its % is doubled.
  std::string text = read_text(entry());
  // Quoted where needed; inside quotes ", `, $ and \ are escaped, and the file escapes \ again.
  EXPECT_NE(text.find(" --minimized \"two words\" 100%% \"\\\\$HOME\" \"back\\\\\\\\slash\" \"quote\\\\\"d\" "
                      "\"tick\\\\`\"\n"),
            std::string::npos)
      << text;
}

TEST_F(Autostart, DefaultFolderIsUnderHome) {
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", root_.c_str(), 1);
  // entry_path is called directly, with no app started. With XDG_CONFIG_HOME unset it falls back
  // to $HOME/.config, and HOME is redirected to root_ so nothing outside the temporary tree is
  // touched.
  EXPECT_EQ(autostart::entry_path("com.harvelo.app"), root_ / ".config" / "autostart" / "com.harvelo.app.desktop");
  setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  EXPECT_EQ(autostart::entry_path("com.harvelo.app"), root_ / ".config" / "autostart" / "com.harvelo.app.desktop");
}

TEST_F(Autostart, UnwritableFolderIsAnErrorWithTheSystemsText) {
  // A regular file named config occupies the place where the config/autostart folder must be
  // created, so creating that folder fails.
  std::ofstream(root_ / "config") << "a file where the folder should be";
  start();
  auto enabled = call("enable");
  EXPECT_FALSE(enabled.ok);
  // The error value carries the operating system's own message text rather than a fixed wording.
  EXPECT_NE(enabled.value.get<std::string>().find("Not a directory"), std::string::npos) << enabled.value;
  // A failed enable leaves no entry behind.
  EXPECT_EQ(call("is_enabled").value, false);
}

}  // namespace
}  // namespace harvelo::fw
