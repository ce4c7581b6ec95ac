// The framework's plugins as the shell adds them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.hpp"
#include "framework/plugins/autostart/autostart_plugin.hpp"
#include "framework/plugins/log/log_plugin.hpp"
#include "framework/plugins/notification/notification_plugin.hpp"
#include "framework/plugins/single_instance/single_instance.hpp"
#include "framework/plugins/store/store_plugin.hpp"

namespace harvelo::fw {

// Ends the process with code 0 during its set-up when another instance runs (after handing
// it this launch's arguments and working directory); otherwise calls `on_second_instance` on
// the event-loop thread for every later launch.
std::unique_ptr<Plugin> single_instance_plugin(
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_instance);
// Installs the log targets (standard output, the log file, the web views as "log://log").
std::unique_ptr<Plugin> log_plugin(logplugin::LogSettings settings);
std::unique_ptr<Plugin> os_plugin();
std::unique_ptr<Plugin> updater_plugin();

}  // namespace harvelo::fw
