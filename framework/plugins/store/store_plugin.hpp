// The key-value store plugin: JSON files of key/value pairs in the application's data folder,
// addressed by the pages through resource ids ("plugin:store|load" and the commands that take
// its `rid`). Files are written atomically (temporary file, fsync, rename, fsync of the folder).
#pragma once

#include <filesystem>
#include <memory>

#include "framework/plugin.hpp"

namespace harvelo::fw {

// Stores live in logplugin::app_data_dir(<application identifier>).
std::unique_ptr<Plugin> store_plugin();
// Stores live in `directory` (tests); an empty path means the application's data folder.
std::unique_ptr<Plugin> store_plugin(std::filesystem::path directory);

}  // namespace harvelo::fw
