/*
 * Runs GTK windows that each hold one web view, all on the thread that calls run(). run() binds
 * the loop queue to that thread, opens the display, sets the default icon and the web context,
 * watches SIGTERM, SIGINT and SIGHUP, and queues on_ready before entering gtk_main. create_window
 * builds a View record, connects its signal handlers with the View as user data, and keeps it in
 * views_ until the window's destroy signal erases it. The window handlers turn GTK events into
 * WindowEvent reports to the host through window_event. Emitting goes through EventDelivery over
 * views_, and listener registration goes through the view found by its label. quit keeps the first
 * exit code and stops the loop.
 */
#include "framework/backends/gtk/gtk_backend.hpp"

#include <fmt/format.h>
#include <glib-unix.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>

#include "framework/backends/gtk/ipc.hpp"
#include "framework/backends/gtk/scheme.hpp"
#include "framework/backends/gtk/sni_tray.hpp"
#include "framework/backends/gtk/window_ops.hpp"
#include "framework/log.hpp"
#include "framework/platform.hpp"
#ifdef HARVELO_AUTOMATION
#include "framework/backends/gtk/automation.hpp"
#endif

namespace harvelo::fw::gtk {
namespace {

// Log target for this backend's messages.
constexpr std::string_view kTarget = "harvelo::webview";

// The engine's settings of every web view. Accelerated compositing is off: on software GL
// (what most of these desktops give a web process) it costs each page's process about 17 MiB
// and draws these pages no faster than the engine's own painting does (bench/compare.py).
WebKitSettings* new_view_settings() {
  // The property list is name/value pairs ended by nullptr. Each call makes a new settings object,
  // which create_window owns through a GObjectPtr.
  return webkit_settings_new_with_settings("hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
                                           nullptr);
}

// ---- Window signals ---------------------------------------------------------------------------

void on_realize(GtkWidget* widget, gpointer data) {
  // Connected with g_signal_connect_after, so GDK has created the window by the time this runs.
  auto* view = static_cast<View*>(data);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  // Nothing needs taking away when both functions are allowed. With maximizable false and
  // minimizable true, functions becomes ALL|MAXIMIZE: everything but maximize.
  if (!gdk_window || (view->maximizable && view->minimizable)) return;
  // With GDK_FUNC_ALL set, the other bits name the functions to take away.
  int functions = GDK_FUNC_ALL;
  if (!view->maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (!view->minimizable) functions |= GDK_FUNC_MINIMIZE;
  gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<View*>(data);
  // FALSE lets GTK's default handling destroy the window when no host can veto the close.
  if (!view->backend->host()) return FALSE;
  // The host is handed a copy, not the view record's own string.
  std::string label = view->label;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  view->backend->host()->on_window_event(label, event);
  // TRUE stops GTK's default handler, so the window stays open when the host prevented the close.
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->backend->window_event(*view, WindowEvent::Kind::Focused);
  // FALSE lets the event go on to the other handlers and GTK's defaults.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->backend->window_event(*view, WindowEvent::Kind::Blurred);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* view = static_cast<View*>(data);
  // The first configure event counts as both a move and a resize. For example, after (10,20)
  // 800x600, an event at (10,20) 1024x600 reports only Resized.
  bool moved = !view->configured || event->x != view->last_x || event->y != view->last_y;
  bool resized = !view->configured || event->width != view->last_width || event->height != view->last_height;
  view->configured = true;
  view->last_x = event->x;
  view->last_y = event->y;
  view->last_width = event->width;
  view->last_height = event->height;
  if (moved) view->backend->window_event(*view, WindowEvent::Kind::Moved);
  // The host may destroy the window while handling Moved, so Resized is sent only if the view is
  // still alive.
  if (resized && view->alive()) view->backend->window_event(*view, WindowEvent::Kind::Resized);
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* view = static_cast<View*>(data);
  // Only single presses are recorded; double and triple presses leave the held press as it is. The
  // press is kept until a release clears it.
  if (event->type == GDK_BUTTON_PRESS)
    view->press = HeldButton{event->button, event->x_root, event->y_root, event->time};
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<View*>(data)->press.reset();
  return FALSE;
}

}  // namespace

// The display backend is chosen here, before run() initialises GTK.
GtkBackend::GtkBackend() : loop_(std::make_shared<LoopQueue>()), display_choice_(choose_display_backend()) {}

GtkBackend::~GtkBackend() {
  // Disconnection covers only views still alive. on_destroy has already disconnected the others
  // and erased them from views_.
  loop_->close();
  // The host may already be half torn down: no window event may reach it from here on.
  for (auto& view : views_) {
    if (!view->alive()) continue;
    g_signal_handlers_disconnect_by_data(view->window, view.get());
    g_signal_handlers_disconnect_by_data(view->web_view, view.get());
    g_signal_handlers_disconnect_by_data(view->manager.get(), view.get());
  }
  // The web context's handlers were connected with the backend itself as their data.
  if (web_context_) g_signal_handlers_disconnect_by_data(web_context_, this);
}

// ---- Loop -------------------------------------------------------------------------------------

int GtkBackend::run() {
  // Bound before GTK starts, so is_loop_thread answers for this thread from here on.
  loop_->bind_to_current_thread();
  // Fails when no display can be opened. The process then ends with 101, the same code on_ready
  // uses for a failed setup.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to setup app: %s\n", "cannot open the display");
    loop_->close();
    return 101;
  }
  // create_window refuses to run until this flag and the web context are set.
  gtk_ready_ = true;
  log::info(kTarget, "{}", display_summary(gdk_display_get_default(), display_choice_));
  set_default_icon();
  init_web_context();
  // A session logout, Ctrl+C or a closed terminal is a quit request, handled on this thread.
  std::vector<guint> signal_sources;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    // Each watch is heap-allocated, so the pointer given to GLib stays valid while signal_watches_
    // grows.
    signal_watches_.push_back(std::make_unique<SignalWatch>(SignalWatch{this, number}));
    signal_sources.push_back(g_unix_signal_add(number, &GtkBackend::on_signal, signal_watches_.back().get()));
  }
  // Runs once, after gtk_main has started the loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::on_ready, this, nullptr);
  gtk_main();
  // Removed after the loop ends, so no signal reaches the backend once it has left run().
  for (guint source : signal_sources) g_source_remove(source);
  loop_->close();
  // The code given to quit, or 0 when the loop ended without a quit request.
  return exit_code_.value_or(0);
}

gboolean GtkBackend::on_ready(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  // A quit requested before the loop started skips the host's setup.
  if (self->exit_code_) return G_SOURCE_REMOVE;
  Status status = self->host_ ? self->host_->on_loop_ready() : Status{};
  if (!status) {
    std::fprintf(stderr, "Failed to setup app: %s\n", status.error().text.c_str());
    std::fflush(stderr);
    self->quit(101);
  }
  // G_SOURCE_REMOVE makes this a one-time callback.
  return G_SOURCE_REMOVE;
}

gboolean GtkBackend::on_signal(gpointer data) {
  auto* watch = static_cast<SignalWatch*>(data);
  // Signals are ignored once an exit code is set. G_SOURCE_CONTINUE keeps the watch for later
  // signals.
  if (watch->backend->host_ && !watch->backend->exit_code_) watch->backend->host_->on_quit_signal(watch->number);
  return G_SOURCE_CONTINUE;
}

void GtkBackend::quit(int code) {
  if (exit_code_) return;  // the first request decides the code
  exit_code_ = code;
  loop_->close();
  // gtk_main_quit is called only while a main loop is running.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::set_default_icon() {
  if (!context_) return;
  const Icon& icon = context_->default_window_icon;
  // The pixels must be exactly width*height*4 bytes of RGBA. A 32x32 icon needs 4096 bytes; any
  // other size, or a zero dimension, leaves GTK's default icon.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return;
  // g_bytes_new copies the pixels. The pixbuf and GTK take references of their own, so both
  // wrappers can release theirs at the end of scope.
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  // One alpha channel, 8 bits per sample, rows of width*4 bytes with no padding.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                         static_cast<int>(icon.width) * 4));
  gtk_window_set_default_icon(pixbuf.get());
}

void GtkBackend::init_web_context() {
  // Falls back to "harvelo" when there is no context or its identifier is empty.
  std::string identifier = context_ && !context_->identifier.empty() ? context_->identifier : "harvelo";
  web_context_ = new_web_context(identifier, [this](std::string_view path) -> std::optional<Asset> {
    // Requests go unanswered while no host is attached.
    if (!host_) return std::nullopt;
    return host_->serve(path);
  });
#ifdef HARVELO_AUTOMATION
  allow_automation(web_context_, *this);
#endif
}

// ---- Windows ----------------------------------------------------------------------------------

Result<std::shared_ptr<WindowOps>> GtkBackend::create_window(const WindowConfig& config) {
  // Both conditions hold only once run() has initialised GTK on this thread.
  if (!gtk_ready_ || !web_context_) return Error{"the event loop is not running"};
  // Labels are unique among open windows. A destroyed window's label can be reused.
  if (find(config.label)) return Error{fmt::format("a window with label `{}` already exists", config.label)};

  auto view = std::make_shared<View>();
  view->backend = this;
  view->label = config.label;
  view->home = app_url(config.url);
  view->maximizable = config.maximizable;
  view->minimizable = config.minimizable;
  view->keep_above = config.always_on_top;

  view->manager.reset(webkit_user_content_manager_new());
  // Autoplay without a gesture is allowed only when the browser arguments contain that exact flag.
  GObjectPtr<WebKitWebsitePolicies> policies(
      wants_autoplay(config.additional_browser_args)
          ? webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr)
          : webkit_website_policies_new());
#ifdef HARVELO_AUTOMATION
  const gboolean automated = TRUE;
#else
  const gboolean automated = FALSE;
#endif
  GObjectPtr<WebKitSettings> settings(new_view_settings());
  // The web view's floating reference is taken by the window at gtk_container_add. The record
  // keeps only a plain pointer, which on_destroy clears.
  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings.get(), "user-content-manager",
      view->manager.get(), "website-policies", policies.get(), "is-controlled-by-automation", automated, nullptr));
  view->web_view = web_view;
  connect_page(*view);
#ifdef HARVELO_AUTOMATION
  follow_driver_close(*view);
#endif

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  view->window = window;
  gtk_window_set_title(window, config.title.c_str());
  // Sizes are rounded and kept at least 1, so a width of 0.4 becomes 1.
  gtk_window_set_default_size(window, std::max(1, static_cast<int>(std::lround(config.width))),
                              std::max(1, static_cast<int>(std::lround(config.height))));
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    // A missing minimum dimension becomes 0.
    hints.min_width = static_cast<int>(std::lround(config.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(config.min_height.value_or(0)));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    // A missing maximum dimension becomes G_MAXINT, which means no limit on that side.
    hints.max_width = config.max_width ? static_cast<int>(std::lround(*config.max_width)) : G_MAXINT;
    hints.max_height = config.max_height ? static_cast<int>(std::lround(*config.max_height)) : G_MAXINT;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  if (!config.resizable) {
    // A window that cannot be resized takes its size from its content.
    gtk_widget_set_size_request(GTK_WIDGET(web_view), std::max(1, static_cast<int>(std::lround(config.width))),
                                std::max(1, static_cast<int>(std::lround(config.height))));
  }
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, config.focus ? TRUE : FALSE);
  // The window is placed only when both coordinates are given. Otherwise the window manager
  // chooses.
  if (config.x && config.y)
    gtk_window_move(window, static_cast<int>(std::lround(*config.x)), static_cast<int>(std::lround(*config.y)));

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
  connect_window(*view);

  // Registered before showing, so find and on_destroy can see the view while show and realize emit
  // their signals.
  views_.push_back(view);
  gtk_widget_show(GTK_WIDGET(web_view));
  if (config.visible) {
    gtk_widget_show(GTK_WIDGET(window));
  } else {
    // A hidden window is still realized, so its GDK window exists and on_realize applies the
    // function hints.
    gtk_widget_realize(GTK_WIDGET(window));
  }
  webkit_web_view_load_uri(web_view, view->home.c_str());
  return make_window_ops(view);
}

void GtkBackend::connect_window(View& view) {
  // Every handler gets the View as its data. This is what on_destroy and the destructor disconnect
  // by.
  g_signal_connect(view.web_view, "button-press-event", callback(&on_button_press), &view);
  g_signal_connect(view.web_view, "button-release-event", callback(&on_button_release), &view);
  g_signal_connect(view.window, "delete-event", callback(&on_delete), &view);
  g_signal_connect(view.window, "destroy", callback(&GtkBackend::on_destroy), &view);
  g_signal_connect(view.window, "focus-in-event", callback(&on_focus_in), &view);
  g_signal_connect(view.window, "focus-out-event", callback(&on_focus_out), &view);
  g_signal_connect(view.window, "configure-event", callback(&on_configure), &view);
  // Runs after GTK's own realize handler, which creates the GDK window that on_realize needs.
  g_signal_connect_after(view.window, "realize", callback(&on_realize), &view);
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<View*>(data);
  GtkBackend* self = view->backend;
  // Keep the record alive until the host has heard of the destruction.
  std::shared_ptr<View> keep;
  // If the view is not found, its destruction has already been handled.
  for (auto& v : self->views_)
    if (v.get() == view) keep = v;
  if (!keep) return;
  // Handlers are disconnected and both pointers cleared before the host hears of it, so alive() is
  // false and no further window signal reaches the host for this view.
  g_signal_handlers_disconnect_by_data(view->window, view);
  g_signal_handlers_disconnect_by_data(view->web_view, view);
  release_page(*view);
  view->web_view = nullptr;
  view->window = nullptr;
  view->press.reset();
  // The view is erased before Destroyed is reported. keep holds the record until this function
  // returns.
  std::erase(self->views_, keep);
  self->window_event(*view, WindowEvent::Kind::Destroyed);
}

std::shared_ptr<View> GtkBackend::find(const std::string& label) const {
  // Only alive views match, so a destroyed window's label is not found.
  for (const auto& view : views_)
    if (view->label == label && view->alive()) return view;
  return nullptr;
}

void GtkBackend::window_event(View& view, WindowEvent::Kind kind) {
  if (!host_) return;
  // The label is copied before the call, as on_delete does.
  std::string label = view.label;
  WindowEvent event;
  event.kind = kind;
  host_->on_window_event(label, event);
}

// ---- Events and listeners ---------------------------------------------------------------------

Status GtkBackend::emit(const std::optional<std::string>& label, const std::string& event, const Json& payload) {
  // Always reports success, whether or not a window matched the label.
  delivery_.emit(views_, label, event, payload);
  return {};
}

Status GtkBackend::emit_ordered(const std::optional<std::string>& label, const std::string& event,
                                const OrderedJson& payload) {
  delivery_.emit(views_, label, event, payload);
  return {};
}

Result<uint64_t> GtkBackend::listen(const std::string& label, const std::string& event, uint64_t handler) {
  auto view = find(label);
  if (!view) return Error{fmt::format("window not found: {}", label)};
  // Event ids come from one counter shared by all windows and start at 1, so an id is never handed
  // out twice during a run.
  uint64_t id = next_event_id_++;
  view->listeners.add(event, id, handler);
  return id;
}

Status GtkBackend::unlisten(const std::string& label, const std::string& event, uint64_t event_id) {
  // Removing from a window that is not open still succeeds.
  if (auto view = find(label)) view->listeners.remove(event, event_id);
  return {};
}

Status GtkBackend::unlisten_handler(const std::string& label, const std::string& event, uint64_t handler) {
  if (auto view = find(label)) view->listeners.remove_handler(event, handler);
  return {};
}

Result<std::shared_ptr<TrayOps>> GtkBackend::create_tray(const TrayDescription& description, TrayCallbacks callbacks) {
  return create_sni_tray(description, std::move(callbacks));
}

}  // namespace harvelo::fw::gtk

namespace harvelo {

std::unique_ptr<fw::Backend> make_platform_backend() {
  return std::make_unique<fw::gtk::GtkBackend>();
}

}  // namespace harvelo
