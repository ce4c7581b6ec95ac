#include "framework/dirs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace harvelo::fw {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back afterwards.
class Env {
 public:
  ~Env() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string dir(BaseDir d) {
  auto p = base_dir(d, "com.harvelo.app");
  return p ? p.value().string() : "error: " + p.error().text;
}

TEST(Dirs, XdgVariablesWhenAbsoluteHomeOtherwise) {
  Env env;
  env.set("HOME", "/home/trader");
  env.set("XDG_DATA_HOME", "/srv/data");
  env.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  env.set("XDG_CACHE_HOME", nullptr);
  env.set("XDG_STATE_HOME", nullptr);
  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("XDG_BIN_HOME", nullptr);
  env.set("TMPDIR", nullptr);
  const std::pair<BaseDir, const char*> cases[] = {
      {BaseDir::Home, "/home/trader"},
      {BaseDir::Data, "/srv/data"},
      {BaseDir::LocalData, "/srv/data"},
      {BaseDir::Config, "/home/trader/.config"},
      {BaseDir::Cache, "/home/trader/.cache"},
      {BaseDir::State, "/home/trader/.local/state"},
      {BaseDir::Runtime, "error: the runtime folder is not set"},
      {BaseDir::Font, "/srv/data/fonts"},
      {BaseDir::Executable, "/home/trader/.local/bin"},
      {BaseDir::Temp, "/tmp"},
      {BaseDir::AppData, "/srv/data/com.harvelo.app"},
      {BaseDir::AppLocalData, "/srv/data/com.harvelo.app"},
      {BaseDir::AppConfig, "/home/trader/.config/com.harvelo.app"},
      {BaseDir::AppCache, "/home/trader/.cache/com.harvelo.app"},
      {BaseDir::AppLog, "/srv/data/com.harvelo.app/logs"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(dir(d), want) << static_cast<int>(d);

  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  env.set("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(dir(BaseDir::Runtime), "/run/user/1000");
  EXPECT_EQ(dir(BaseDir::Temp), "/var/tmp/x");
}

TEST(Dirs, ResourceIsTheProgramsFolder) {
  EXPECT_EQ(dir(BaseDir::Resource), fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(Dirs, UserFoldersFromUserDirsFile) {
  std::string tmpl = (fs::temp_directory_path() / "harvelo-dirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path config = tmpl;
  {
    std::ofstream out(config / "user-dirs.dirs");
    out << "# written by xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
           "XDG_DOWNLOAD_DIR=\"/data/downloads\"\n"
           "XDG_MUSIC_DIR=\"$HOME/\"\n"
           "XDG_VIDEOS_DIR=relative\n";
  }
  Env env;
  env.set("HOME", "/home/trader");
  env.set("XDG_CONFIG_HOME", config.c_str());
  EXPECT_EQ(dir(BaseDir::Desktop), "/home/trader/Bureau");
  EXPECT_EQ(dir(BaseDir::Download), "/data/downloads");
  EXPECT_EQ(dir(BaseDir::Audio), "/home/trader/");
  EXPECT_EQ(dir(BaseDir::Video), "error: the video folder is not set");
  EXPECT_EQ(dir(BaseDir::Picture), "error: the picture folder is not set");
  fs::remove_all(config);
}

TEST(Dirs, Names) {
  EXPECT_EQ(base_dir_named("appData"), BaseDir::AppData);
  EXPECT_EQ(base_dir_named("appLog"), BaseDir::AppLog);
  EXPECT_EQ(base_dir_named("resource"), BaseDir::Resource);
  EXPECT_EQ(base_dir_named("AppData"), std::nullopt);
  EXPECT_EQ(base_dir_named(""), std::nullopt);
}

}  // namespace
}  // namespace harvelo::fw
