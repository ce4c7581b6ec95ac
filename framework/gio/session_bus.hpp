// The session bus connection, reached without making the calling thread wait: finding the bus's
// address may start dbus-launch and wait for it, and a bus may accept the socket and never answer
// the Hello, so the whole connection is made on a worker thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace harvelo::fw {

// `done` runs later on the calling thread's default main context with the shared session bus
// connection (a reference of its own for the callee to release) or, when there is none, nullptr
// and the error's text. Once `cancellable` (may be nullptr) is cancelled, `done` is not called.
using SessionBusDone = std::function<void(GDBusConnection* connection, const std::string& error)>;
void session_bus_get(GCancellable* cancellable, SessionBusDone done);

}  // namespace harvelo::fw
