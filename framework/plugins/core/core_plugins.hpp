// The framework's own command groups ("plugin:window|…", "plugin:webview|…", "plugin:app|…",
// "plugin:event|…", "plugin:path|…"), each a plugin of its own. Their argument names and answers
// are written down in framework/COMMANDS.md.
#pragma once

#include <memory>
#include <vector>

#include "framework/plugin.hpp"

namespace harvelo::fw {

std::unique_ptr<Plugin> window_plugin();
std::unique_ptr<Plugin> webview_plugin();
std::unique_ptr<Plugin> app_plugin();
std::unique_ptr<Plugin> event_plugin();
std::unique_ptr<Plugin> path_plugin();

// Every one of them, in the order the application sets them up (before its own plugins).
std::vector<std::unique_ptr<Plugin>> core_plugins();

}  // namespace harvelo::fw
