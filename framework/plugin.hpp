// A plugin: set up in the order added when the application is built, and the owner of the
// "plugin:<name>|<command>" commands of its name.
#pragma once

#include <string>
#include <string_view>

#include "framework/invoke.hpp"
#include "framework/result.hpp"

namespace harvelo::fw {

class AppHandle;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // A failure fails the build of the application.
  virtual Status setup(const AppHandle& app) = 0;
  // The event loop has ended and the process is about to exit: finish what must not be lost
  // (unsaved data, files that name this process). Called on the event-loop thread, plugins in
  // the reverse order of their set-up.
  virtual void on_exit(const AppHandle& app) { (void)app; }
  // A command "plugin:<name>|<command>" that passed the permission check. Returns false when
  // the plugin has no such command; otherwise it answers through `responder` (now or later).
  virtual bool handle(const AppHandle& app, const std::string& command, const InvokeRequest& request,
                      const Responder& responder) {
    (void)app, (void)command, (void)request, (void)responder;
    return false;
  }
  // The application is about to restart: finish what the new process must find, and let go of
  // what only one process may hold.
  virtual void release_for_restart() {}
  // The new process could not be started: this one goes on, and takes back what
  // release_for_restart let go.
  virtual void restart_failed(const AppHandle& app) { (void)app; }
  // The new process runs; this one ends once every plugin's on_exit has run.
  virtual void restarted() {}
};

}  // namespace harvelo::fw
