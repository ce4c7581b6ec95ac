// The notification plugin: desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). The pages reach it as
// "plugin:notification|<command>" (argument contract in framework/IPC.md); the shell shows
// notifications through `notification::show`.
#pragma once

#include <memory>
#include <string>

#include "framework/plugin.hpp"
#include "framework/result.hpp"

namespace harvelo::fw {

class AppHandle;

std::unique_ptr<Plugin> notification_plugin();

namespace notification {

// Shows one notification with a title and a body (from any thread; the call is carried out on
// the event-loop thread). An error carries the service's own text (no service, no bus) or
// says that the plugin was not set up.
Status show(const AppHandle& app, const std::string& title, const std::string& body);

}  // namespace notification
}  // namespace harvelo::fw
