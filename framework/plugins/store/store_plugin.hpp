// The key-value store plugin: JSON files of key/value pairs in the application's data folder,
// addressed by the pages through resource ids ("plugin:store|load" and the commands that take
// its `rid`). Files are written atomically (temporary file, fsync, rename, fsync of the folder).
// A file that cannot be used (not a regular file, too large, nested too deeply, not a JSON
// object) is moved aside as "<name>.corrupt-<UTC time>" and the store starts from its defaults,
// so the next save repairs it and nothing is lost silently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "framework/plugin.hpp"

namespace harvelo::fw {

// A store file larger than this is not read, and data that would make one is not saved (the
// file keeps its earlier content). Files are written as compact JSON.
inline constexpr std::uint64_t kMaxStoreFileBytes = 4 * 1024 * 1024;

// A store path has at most this many components ("a/b/c/d.json").
inline constexpr std::size_t kMaxStorePathDepth = 4;
// The application's own folders inside its data folder (logs, the web view's data, crash
// reports): no store path begins with one of them.
inline constexpr std::array<std::string_view, 3> kReservedDataFolders = {"logs", "webview", "crash-reports"};

// The key/value object of a store file's text: a JSON object nested at most kMaxJsonDepth deep.
Result<Json> parse_store_text(std::string_view text);

// Stores live in logplugin::app_data_dir(<application identifier>).
std::unique_ptr<Plugin> store_plugin();
// Stores live in `directory` (tests); an empty path means the application's data folder.
std::unique_ptr<Plugin> store_plugin(std::filesystem::path directory);

}  // namespace harvelo::fw
