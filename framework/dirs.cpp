/*
 * Turns folder names into paths: base_dir_named maps contract names to BaseDir values through
 * kNames, and base_dir switches on the value. The environment is read at each call. A relative or
 * unset XDG variable falls back to the home folder (HOME, else the password database). User
 * folders come from user-dirs.dirs, and the resource folder comes from /proc/self/exe. Application
 * folders append the identifier, and every failure travels back as a Result error.
 */
#include "framework/dirs.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace harvelo::fw {
namespace {

namespace fs = std::filesystem;

// The 24 must match the number of entries. Names are matched exactly and case-sensitively.
constexpr std::array<std::pair<std::string_view, BaseDir>, 24> kNames{{
    {"home", BaseDir::Home},           {"config", BaseDir::Config},         {"data", BaseDir::Data},
    {"localData", BaseDir::LocalData}, {"cache", BaseDir::Cache},           {"state", BaseDir::State},
    {"runtime", BaseDir::Runtime},     {"desktop", BaseDir::Desktop},       {"document", BaseDir::Document},
    {"download", BaseDir::Download},   {"picture", BaseDir::Picture},       {"audio", BaseDir::Audio},
    {"video", BaseDir::Video},         {"public", BaseDir::Public},         {"template", BaseDir::Template},
    {"font", BaseDir::Font},           {"executable", BaseDir::Executable}, {"temp", BaseDir::Temp},
    {"appConfig", BaseDir::AppConfig}, {"appData", BaseDir::AppData},       {"appLocalData", BaseDir::AppLocalData},
    {"appCache", BaseDir::AppCache},   {"appLog", BaseDir::AppLog},         {"resource", BaseDir::Resource},
}};

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty or relative value counts as unset, so the caller's fallback applies.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> home() {
  if (auto h = absolute_env("HOME")) return *h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  // If the entry does not fit in this buffer, getpwuid_r fails and the home lookup reports no home
  // folder.
  std::vector<char> buf(16384);
  // A missing entry still returns 0 but leaves found null, so both are checked; pw_dir must also
  // be absolute.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return Error{"no home folder was found"};
}

// $<variable> when it is an absolute path, otherwise the home folder followed by `fallback`.
Result<fs::path> xdg(const char* variable, std::string_view fallback) {
  if (auto v = absolute_env(variable)) return *v;
  auto h = home();
  if (!h) return h.error();
  // For example, XDG_CACHE_HOME unset and HOME=/home/u give /home/u/.cache.
  return h.value() / fallback;
}

// A user folder from $XDG_CONFIG_HOME/user-dirs.dirs: lines `XDG_<NAME>_DIR="$HOME/…"` or with
// an absolute path.
Result<fs::path> user_dir(std::string_view name, std::string_view shown) {
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  if (!config) return config.error();
  // A missing or unreadable file leaves the stream failed, so the loop is skipped and the "not
  // set" error is returned.
  std::ifstream in(config.value() / "user-dirs.dirs");
  std::string wanted = fmt::format("XDG_{}_DIR=", name);
  std::string line;
  while (in && std::getline(in, line)) {
    // The first matching line with a usable value wins; a matching line with a relative value is
    // skipped and the search goes on.
    if (!line.starts_with(wanted)) continue;
    std::string value = line.substr(wanted.size());
    // Only one pair of surrounding quotes is removed; nothing inside is unescaped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      auto h = home();
      if (!h) return h.error();
      // relative_path drops the leading slash so that operator/ appends instead of replacing:
      // "$HOME/Downloads" becomes "Downloads", giving /home/u/Downloads.
      return h.value() / fs::path(value.substr(5)).relative_path();
    }
    if (value.starts_with("/")) return fs::path(value);
  }
  return Error{fmt::format("the {} folder is not set", shown)};
}

Result<fs::path> inside(Result<fs::path> base, std::string_view identifier) {
  // An earlier error passes through unchanged, so the nested call for AppLog reports the first
  // failure.
  if (!base) return base.error();
  return base.value() / std::string(identifier);
}

Result<fs::path> resource_dir() {
  std::error_code ec;
  // The link names the running executable, and resources are looked for in its folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{fmt::format("the program's folder cannot be told: {}", ec.message())};
  return exe.parent_path();
}

}  // namespace

std::optional<BaseDir> base_dir_named(std::string_view name) {
  for (auto [n, d] : kNames)
    if (n == name) return d;
  return std::nullopt;
}

Result<fs::path> base_dir(BaseDir dir, std::string_view identifier) {
  switch (dir) {
    case BaseDir::Home: return home();
    case BaseDir::Config: return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDir::Data:
    // Data and LocalData resolve to the same folder, as do AppData and AppLocalData below.
    case BaseDir::LocalData: return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDir::Cache: return xdg("XDG_CACHE_HOME", ".cache");
    case BaseDir::State: return xdg("XDG_STATE_HOME", ".local/state");
    case BaseDir::Runtime:
      // Runtime has no fallback under the home folder.
      if (auto v = absolute_env("XDG_RUNTIME_DIR")) return *v;
      return Error{"the runtime folder is not set"};
    case BaseDir::Desktop: return user_dir("DESKTOP", "desktop");
    case BaseDir::Document: return user_dir("DOCUMENTS", "document");
    case BaseDir::Download: return user_dir("DOWNLOAD", "download");
    case BaseDir::Picture: return user_dir("PICTURES", "picture");
    case BaseDir::Audio: return user_dir("MUSIC", "audio");
    case BaseDir::Video: return user_dir("VIDEOS", "video");
    case BaseDir::Public: return user_dir("PUBLICSHARE", "public");
    case BaseDir::Template: return user_dir("TEMPLATES", "template");
    case BaseDir::Font: return inside(xdg("XDG_DATA_HOME", ".local/share"), "fonts");
    case BaseDir::Executable: return xdg("XDG_BIN_HOME", ".local/bin");
    case BaseDir::Temp:
      // Temp never fails, because /tmp is the fallback.
      if (auto v = absolute_env("TMPDIR")) return *v;
      return fs::path("/tmp");
    case BaseDir::AppConfig: return inside(xdg("XDG_CONFIG_HOME", ".config"), identifier);
    case BaseDir::AppData:
    case BaseDir::AppLocalData: return inside(xdg("XDG_DATA_HOME", ".local/share"), identifier);
    case BaseDir::AppCache: return inside(xdg("XDG_CACHE_HOME", ".cache"), identifier);
    // For example, XDG_DATA_HOME=/d and identifier "id" give /d/id/logs.
    case BaseDir::AppLog: return inside(inside(xdg("XDG_DATA_HOME", ".local/share"), identifier), "logs");
    case BaseDir::Resource: return resource_dir();
  }
  // Reached only for a value outside the enumerators, such as an integer cast to BaseDir.
  return Error{"unknown folder"};
}

}  // namespace harvelo::fw
