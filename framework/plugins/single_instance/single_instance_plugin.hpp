// The single-instance guard as a plugin of the application.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.hpp"

namespace harvelo::fw {

// Ends the process with code 0 during its set-up when another instance runs (after handing
// it this launch's arguments and working directory); otherwise calls `on_second_instance` on
// the event-loop thread for every later launch.
std::unique_ptr<Plugin> single_instance_plugin(
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_instance);

}  // namespace harvelo::fw
