/*
 * Gets the session bus connection for a callback without blocking the caller. session_bus_get
 * moves the callback to the heap and runs a GTask whose worker, connect_on_worker, calls
 * open_session_bus on a GIO pool thread. connected runs back on the caller's context, takes
 * ownership of the callback and passes on either the connection or the error text. It stays silent
 * when the failure was a cancellation.
 */
#include "framework/gio/session_bus.hpp"

#include <memory>

namespace harvelo::fw {
namespace {

// The process-wide session bus connection stays cached while anybody holds it, also once it has
// been closed (the bus went away): then a connection of our own is opened to the current address.
GDBusConnection* open_session_bus(GCancellable* cancellable, GError** error) {
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error);
  // A null result means g_bus_get_sync failed and already set `error`; an open shared connection
  // is returned as a reference the caller owns.
  if (shared == nullptr || !g_dbus_connection_is_closed(shared)) return shared;
  g_object_unref(shared);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, error);
  if (address == nullptr) return nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* own = g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancellable, error);
  g_free(address);
  return own;
}

void connect_on_worker(GTask* task, gpointer, gpointer, GCancellable* cancellable) {
  GError* error = nullptr;
  GDBusConnection* connection = open_session_bus(cancellable, &error);
  if (connection != nullptr) {
    g_task_return_pointer(task, connection, g_object_unref);
  } else {
    g_task_return_error(task, error);
  }
}

void connected(GObject*, GAsyncResult* result, gpointer data) {
  // Owning the callback here frees it on every return path, including the cancelled one where it
  // is never called.
  std::unique_ptr<SessionBusDone> done(static_cast<SessionBusDone*>(data));
  GError* error = nullptr;
  auto* connection = static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &error));
  if (connection != nullptr) return (*done)(connection, {});
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  if (!cancelled) (*done)(nullptr, text);
}

}  // namespace

void session_bus_get(GCancellable* cancellable, SessionBusDone done) {
  GTask* task = g_task_new(nullptr, cancellable, &connected, new SessionBusDone(std::move(done)));
  g_task_run_in_thread(task, &connect_on_worker);
  g_object_unref(task);
}

}  // namespace harvelo::fw
