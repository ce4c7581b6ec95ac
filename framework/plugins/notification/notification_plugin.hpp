// The notification plugin: desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). The pages reach it as
// "plugin:notification|<command>" (argument contract in framework/IPC.md); the shell shows
// notifications through `notification::show`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/plugin.hpp"
#include "framework/result.hpp"

namespace harvelo::fw {

class AppHandle;

// The longest wait for one answer of the notification service. Every call to the service is
// asynchronous: a service that does not answer costs the caller an error after this time and
// never holds the event loop.
inline constexpr int kNotificationServiceTimeoutMs = 3000;

std::unique_ptr<Plugin> notification_plugin();

namespace notification {

// Shows one notification with a title and a body (from any thread; the call is carried out on
// the event-loop thread without waiting there). `done` runs on the event-loop thread once the
// service has answered: an error carries the service's own text (no service, no bus), says that
// it did not answer in time or that the plugin was not set up.
void show(const AppHandle& app, const std::string& title, const std::string& body, std::function<void(Status)> done);

}  // namespace notification
}  // namespace harvelo::fw
