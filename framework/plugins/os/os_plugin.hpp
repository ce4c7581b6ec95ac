// The operating system's facts for the pages: platform, family, architecture, kernel version,
// host name and locale.
#pragma once

#include <memory>

#include "framework/plugin.hpp"

namespace harvelo::fw {

std::unique_ptr<Plugin> os_plugin();

}  // namespace harvelo::fw
