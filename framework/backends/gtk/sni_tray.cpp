/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem. create_sni_tray builds an
 * SniTray and starts it; start fetches the bus asynchronously, and export_item then registers the
 * item object, builds the dbusmenu tree, claims a bus name unique to the process and watches for
 * the watcher. The item registers with the watcher only once the name is acquired and the watcher
 * is present, from whichever callback comes second. Host method calls are answered at once, then
 * become icon events and, for ContextMenu, a GTK popup. Property reads are served from the
 * description and the pixmaps computed at construction.
 */
#include "framework/backends/gtk/sni_tray.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "framework/backends/gtk/gobject.hpp"
#include "framework/gio/session_bus.hpp"

namespace harvelo::fw::gtk {
namespace {

// Object paths of the item and of its dbusmenu; the Menu property hands out kMenuPath, the same
// path the menu server is built on.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// The watcher's well-known name also serves as its interface name in register_with_watcher's call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Parsed in start; export_item registers its first and only interface, and on_get_property answers
// every property listed here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One ARGB32 picture in network byte order, as the item's pixmaps carry it.
struct Pixmap {
  int32_t width;
  int32_t height;
  std::vector<uint8_t> argb;
};

// The icon at its own size and scaled up to twice and four times that (nearest neighbour), for
// hosts that draw larger icons.
std::vector<Pixmap> pixmaps(const Icon& icon) {
  std::vector<Pixmap> out;
  for (uint32_t scale : {1u, 2u, 4u}) {
    // Example: a 16x16 icon gives 16x16, 32x32 and 64x64 pixmaps; the 32x32 one holds 32*32*4 =
    // 4096 bytes.
    Pixmap p{static_cast<int32_t>(icon.width * scale), static_cast<int32_t>(icon.height * scale), {}};
    p.argb.reserve(size_t{icon.width} * icon.height * scale * scale * 4);
    for (uint32_t y = 0; y < icon.height * scale; ++y) {
      for (uint32_t x = 0; x < icon.width * scale; ++x) {
        // Each target pixel reads source pixel (x/scale, y/scale): at scale 4, target columns 0 to
        // 3 all read source column 0, so each source pixel fills a 4x4 block.
        const uint8_t* rgba = &icon.rgba[(size_t{y / scale} * icon.width + x / scale) * 4];
        // Moves alpha first: the RGBA bytes r, g, b, a become a, r, g, b.
        p.argb.insert(p.argb.end(), {rgba[3], rgba[0], rgba[1], rgba[2]});
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

GVariant* pixmap_array(const std::vector<Pixmap>& list) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : list) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  // An empty list gives an empty a(iiay), as served for the overlay and attention pixmaps and the
  // tooltip icon.
  return g_variant_builder_end(&builder);
}

// Takes ownership of `error`, which may be null, and returns its message, or "unknown error" when
// there is none.
std::string take_error(GError* error) {
  GErrorPtr owned(error);
  return error && error->message ? error->message : "unknown error";
}

class SniTray final : public TrayOps, public std::enable_shared_from_this<SniTray> {
 public:
  // The pixmaps are computed once here, since each IconPixmap read serves the same list.
  SniTray(const TrayDescription& description, TrayCallbacks callbacks)
      : description_(description), callbacks_(std::move(callbacks)), pixmaps_(pixmaps(description.icon)) {
    // Process id and a counter shared by all trays of the process, e.g. the second tray in process
    // 4242 owns org.kde.StatusNotifierItem-4242-2, so two trays never ask for the same name.
    static std::atomic<int> counter{0};
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);
  }

  // Undoes start so that no bus or menu callback reaches this object after it is gone: the pending
  // bus fetch is cancelled, the name watch and ownership dropped, the object unregistered and the
  // items' handlers, which carry `this`, disconnected.
  ~SniTray() override {
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    if (popup_) gtk_widget_destroy(popup_.get());
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (object_id_) g_dbus_connection_unregister_object(connection_.get(), object_id_);
    for (auto* item : items_) g_signal_handlers_disconnect_by_data(item, this);
  }

  // The item is exported once the session bus answers; a failure after this returns reaches
  // the `failed` callback.
  Status start() {
    // A failed parse of the introspection data is the only error start itself returns.
    GError* error = nullptr;
    node_.reset(g_dbus_node_info_new_for_xml(kItemXml, &error));
    if (!node_) return Error{take_error(error)};
    cancellable_.reset(g_cancellable_new());
    session_bus_get(cancellable_.get(),
                    [weak = weak_from_this()](GDBusConnection* connection, const std::string& bus_error) {
                      GObjectPtr<GDBusConnection> held(connection);
                      auto self = weak.lock();
                      if (!self) return;
                      if (!held) return self->fail(bus_error);
                      self->connection_ = std::move(held);
                      if (auto exported = self->export_item(); !exported) self->fail(exported.error().text);
                    });
    return {};
  }

 private:
  Status export_item() {
    // The session bus going away must not end the application.
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    GError* error = nullptr;
    // No set-property handler: every property in kItemXml is read-only.
    static const GDBusInterfaceVTable vtable = {&SniTray::on_method, &SniTray::on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(connection_.get(), kItemPath, node_->interfaces[0], &vtable, this,
                                                   nullptr, &error);
    if (object_id_ == 0) return Error{fmt::format("cannot export the tray icon: {}", take_error(error))};
    // The menu exists before the name is requested, so its path is served by the time a watcher
    // can learn of the item.
    build_menu();
    // Name acquisition and the watcher's appearance both arrive asynchronously;
    // register_with_watcher waits for both.
    own_id_ = g_bus_own_name_on_connection(connection_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &SniTray::on_name_acquired, nullptr, this, nullptr);
    watch_id_ =
        g_bus_watch_name_on_connection(connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &SniTray::on_watcher_appeared, &SniTray::on_watcher_vanished, this, nullptr);
    return {};
  }

  // The failed callback is optional; without one the error is dropped.
  void fail(const std::string& error) {
    if (callbacks_.failed) callbacks_.failed(error);
  }

  void build_menu() {
    server_.reset(dbusmenu_server_new(kMenuPath));
    root_.reset(dbusmenu_menuitem_new());
    for (const auto& item : description_.menu.items) {
      GObjectPtr<DbusmenuMenuitem> entry(dbusmenu_menuitem_new());
      dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu_menuitem_property_set_bool(entry.get(), DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      dbusmenu_menuitem_property_set_bool(entry.get(), DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      // ids_ maps the library's numeric item id back to the description's string id for
      // on_item_activated.
      ids_[dbusmenu_menuitem_get_id(entry.get())] = item.id;
      g_signal_connect(entry.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&SniTray::on_item_activated),
                       this);
      dbusmenu_menuitem_child_append(root_.get(), entry.get());
      items_.push_back(entry.get());  // the root holds it
    }
    dbusmenu_server_set_root(server_.get(), root_.get());
  }

  void register_with_watcher() {
    // Called from both on_name_acquired and on_watcher_appeared, it proceeds only once both have
    // happened, and again whenever a watcher reappears.
    if (!name_acquired_ || !watcher_present_) return;
    // A watcher that refuses is not ours to fix; the next watcher gets the item again.
    g_dbus_connection_call(connection_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  // Each host method becomes a Click in state Up; no press is reported.
  void icon_event(TrayIconEvent::Button button, int x, int y) {
    if (!callbacks_.icon) return;
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Click;
    event.button = button;
    event.state = TrayIconEvent::State::Up;
    event.id = description_.id;
    event.x = x;
    event.y = y;
    callbacks_.icon(event);
  }

  // For hosts that ask the item to show its menu (ContextMenu) instead of drawing the exported
  // one: a GTK menu of the same items at the given place, whose choices are reported alike.
  void show_popup(int x, int y) {
    // The popup is built once from the description and reused; each entry's id lives on its widget
    // and is freed with it.
    if (!popup_) {
      popup_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
      for (const auto& item : description_.menu.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        g_object_set_data_full(G_OBJECT(entry), "harvelo-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(&SniTray::on_popup_item_activated), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(popup_.get()), entry);
        gtk_widget_show(entry);
      }
    }
    GdkWindow* root = gdk_get_default_root_window();
    if (!root) return;
    // The menu is placed at a 1x1 rectangle on the root window at the host's coordinates; with no
    // root window it is not shown.
    const GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup_.get()), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  static void on_popup_item_activated(GtkMenuItem* entry, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    // Reports the string id stored on the GTK entry, just as on_item_activated does for the
    // exported menu.
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "harvelo-item-id"));
    if (id && self->callbacks_.menu) self->callbacks_.menu(id);
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    // An id with no entry in ids_ is ignored.
    auto it = self->ids_.find(dbusmenu_menuitem_get_id(item));
    if (it != self->ids_.end() && self->callbacks_.menu) self->callbacks_.menu(it->second);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    self->name_acquired_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    // Only the flag is cleared; the name stays owned, and the next watcher to appear gets the item
    // registered again.
    static_cast<SniTray*>(data)->watcher_present_ = false;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    std::string name = method;
    gint x = 0, y = 0;
    // Only these three methods carry (ii) coordinates; Scroll gets the empty reply and nothing
    // else.
    if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu")
      g_variant_get(parameters, "(ii)", &x, &y);
    // Answer first: a handler may take its time (or end the application).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Activate is the left button, SecondaryActivate the middle and ContextMenu the right, which
    // also opens the GTK popup.
    if (name == "Activate") {
      self->icon_event(TrayIconEvent::Button::Left, x, y);
    } else if (name == "SecondaryActivate") {
      self->icon_event(TrayIconEvent::Button::Middle, x, y);
    } else if (name == "ContextMenu") {
      self->icon_event(TrayIconEvent::Button::Right, x, y);
      self->show_popup(x, y);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const auto& d = self->description_;
    std::string name = property;
    // Category, Status and WindowId are fixed values whatever the description holds.
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(d.id.c_str());
    if (name == "Title") return g_variant_new_string(d.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmap_array(self->pixmaps_);
    // The unused icon properties are answered with empty arrays or empty strings rather than an
    // error.
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmap_array({});
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName")
      return g_variant_new_string("");
    // The tooltip is (icon name, icon pixmaps, title, text); only its title is filled, with the
    // same text as Title.
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmap_array({}), d.tooltip.c_str(), "");
    // The item is reported as a menu exactly when the description asks for the menu on a left
    // click.
    if (name == "ItemIsMenu") return g_variant_new_boolean(d.show_menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // Any other name sets an UnknownProperty error and returns null, the failed read GDBus
    // expects.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  TrayDescription description_;
  TrayCallbacks callbacks_;
  std::vector<Pixmap> pixmaps_;
  std::string bus_name_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GDBusConnection> connection_;
  std::unique_ptr<GDBusNodeInfo, Released<&g_dbus_node_info_unref>> node_;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  GObjectPtr<DbusmenuServer> server_;
  GObjectPtr<DbusmenuMenuitem> root_;
  std::vector<DbusmenuMenuitem*> items_;  // held by the root
  // Numeric dbusmenu item id to the description's string id.
  std::map<gint, std::string> ids_;
  GObjectPtr<GtkWidget> popup_;  // the menu of ContextMenu, made on first use
};

}  // namespace

// start uses weak_from_this, so the tray is owned by a shared_ptr before it starts; errors after
// start returns reach callbacks.failed, not this result.
Result<std::shared_ptr<TrayOps>> create_sni_tray(const TrayDescription& description, TrayCallbacks callbacks) {
  auto tray = std::make_shared<SniTray>(description, std::move(callbacks));
  if (auto started = tray->start(); !started) return started.error();
  return std::shared_ptr<TrayOps>(std::move(tray));
}

}  // namespace harvelo::fw::gtk
