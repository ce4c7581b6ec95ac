// The key-value store plugin: JSON files of key/value pairs in the application's data folder.
#pragma once

#include <memory>

#include "framework/plugin.hpp"

namespace harvelo::fw {

std::unique_ptr<Plugin> store_plugin();

}  // namespace harvelo::fw
