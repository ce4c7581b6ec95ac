// The tray icon on Linux desktops: a freedesktop StatusNotifierItem exported over D-Bus on the
// session bus, with its menu exported by libdbusmenu. The item registers with the
// StatusNotifierWatcher whenever one is (or comes) on the bus; without a watcher it stays
// exported and waits. A host that asks the item to show its menu (ContextMenu) gets a GTK menu of
// the same items at the place it gives.
#pragma once

#include <memory>

#include "framework/result.hpp"
#include "framework/tray.hpp"

namespace harvelo::fw::gtk {

// Event-loop thread only. The session bus is reached on a worker thread, so the loop never waits
// for it; the item is exported when the bus answers. An error reached then (no session bus, the
// item cannot be exported) goes to `callbacks.failed` on the event-loop thread.
Result<std::shared_ptr<TrayOps>> create_sni_tray(const TrayDescription& description, TrayCallbacks callbacks);

}  // namespace harvelo::fw::gtk
