// One window with its web view, as the backend's pieces share it: owned by the backend while the
// window exists and by the window's operations object; the GTK pointers are cleared when the
// window is destroyed.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

#include "framework/backends/gtk/event_batch.hpp"
#include "framework/backends/gtk/gobject.hpp"
#include "framework/backends/gtk/ipc.hpp"

namespace harvelo::fw::gtk {

class GtkBackend;

struct HeldButton {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

struct View {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  GObjectPtr<WebKitUserContentManager> manager;  // released when the window is destroyed
  ListenerRegistry listeners;
  EventBatch events;       // emitted, not yet run by the page
  std::string home;        // the window's own page, as created
  bool committed = false;  // a load of the view has committed: a reload has a page to reload
  bool maximizable = true;
  bool minimizable = true;
  bool keep_above = false;                       // as last asked; window managers do not always report it
  std::optional<HeldButton> press;               // the mouse button held down on the page, if any
  std::optional<std::pair<int, int>> hidden_at;  // where the window was when hidden
  int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
  bool configured = false;

  bool alive() const { return window != nullptr; }
};

}  // namespace harvelo::fw::gtk
