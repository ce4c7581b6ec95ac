/*
 * Gathers the five core plugins in the order pushed, from path to app.
 */
#include "framework/plugins/core/core_plugins.hpp"

namespace harvelo::fw {

std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(path_plugin());
  plugins.push_back(event_plugin());
  plugins.push_back(window_plugin());
  plugins.push_back(webview_plugin());
  plugins.push_back(app_plugin());
  return plugins;
}

}  // namespace harvelo::fw
