// The start-at-login plugin: "plugin:autostart|enable", "disable" and "is_enabled" through an
// XDG autostart entry, $XDG_CONFIG_HOME/autostart/<identifier>.desktop (default ~/.config),
// that launches this executable with the given arguments.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.hpp"
#include "framework/result.hpp"

namespace harvelo::fw {

// `launcher_kind` chooses how other systems register the program; XDG autostart has one way.
std::unique_ptr<Plugin> autostart_plugin(int launcher_kind, std::vector<std::string> args);

namespace autostart {

// The entry's path for `identifier` under the current environment; empty when neither
// XDG_CONFIG_HOME nor HOME gives an absolute folder.
std::filesystem::path entry_path(const std::string& identifier);
// The text of the desktop entry; an error for an argument that an entry cannot carry.
Result<std::string> desktop_entry(const std::string& name, const std::string& executable,
                                  const std::vector<std::string>& args);
Status enable(const std::filesystem::path& entry, const std::string& text);
Status disable(const std::filesystem::path& entry);
Result<bool> is_enabled(const std::filesystem::path& entry);

}  // namespace autostart
}  // namespace harvelo::fw
