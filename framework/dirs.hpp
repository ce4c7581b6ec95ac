// The per-user folders of the XDG base-directory and user-directory conventions, and the
// application's own folders inside them (named by its identifier).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/result.hpp"

namespace harvelo::fw {

enum class BaseDir {
  Home,
  Config,
  Data,
  LocalData,
  Cache,
  State,
  Runtime,
  Desktop,
  Document,
  Download,
  Picture,
  Audio,
  Video,
  Public,
  Template,
  Font,
  Executable,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Resource,
};

// By the names of the path commands' contract ("home", "appData", ...).
std::optional<BaseDir> base_dir_named(std::string_view name);

// The folder on this system, from the environment at the time of the call. An error when it
// cannot be told (no home folder, an unset runtime or user folder).
Result<std::filesystem::path> base_dir(BaseDir dir, std::string_view identifier);

}  // namespace harvelo::fw
