// The targets of the shell's log records, named after the modules that write them.
#pragma once

#include <string_view>

namespace harvelo::targets {
inline constexpr std::string_view app = "app_lib";
inline constexpr std::string_view pip = "app_lib::commands::pip";
inline constexpr std::string_view audio = "app_lib::audio";
inline constexpr std::string_view updater = "app_lib::updater";
inline constexpr std::string_view keepalive = "app_lib::ws_keepalive";
}  // namespace harvelo::targets
