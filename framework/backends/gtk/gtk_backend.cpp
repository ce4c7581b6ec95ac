// The Linux backend: GTK 3 windows, each holding one WebKitGTK web view. Pages come from the
// custom scheme "harvelo" (origin harvelo://localhost) answered by the host's file table; calls
// arrive through the WebKit script message handler "harvelo" and events go back by evaluating
// a dispatch script in the page. Everything GTK runs on the thread that called run().
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "framework/backend.hpp"
#include "framework/backends/gtk/display.hpp"
#include "framework/backends/gtk/event_batch.hpp"
#include "framework/backends/gtk/ipc.hpp"
#include "framework/backends/gtk/sni_tray.hpp"
#include "framework/backends/gtk/x11_time.hpp"
#include "framework/log.hpp"
#include "framework/platform.hpp"

namespace harvelo::fw::gtk {
namespace {

constexpr std::string_view kTarget = "harvelo::webview";

template <class F>
GCallback callback(F f) {
  return reinterpret_cast<GCallback>(f);
}

// The engine's settings of every web view. Accelerated compositing is off: on software GL
// (what most of these desktops give a web process) it costs each page's process about 17 MiB
// and draws these pages no faster than the engine's own painting does (bench/compare.py).
WebKitSettings* new_view_settings() {
  return webkit_settings_new_with_settings("hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
                                           nullptr);
}

// The queue of closures for the loop thread. Shared with every responder so an answer that
// arrives after the backend is gone finds a closed queue instead of a dangling backend.
class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  LoopQueue() : thread_(std::this_thread::get_id()) {}

  void bind_to_current_thread() { thread_.store(std::this_thread::get_id()); }
  bool is_loop_thread() const { return thread_.load() == std::this_thread::get_id(); }

  bool post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
    if (!wake_pending_) {
      wake_pending_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::drain, new std::shared_ptr<LoopQueue>(shared_from_this()),
                      [](gpointer data) { delete static_cast<std::shared_ptr<LoopQueue>*>(data); });
    }
    return true;
  }

  // No closure runs after this; those still queued are dropped unrun (their waiters see a
  // broken promise).
  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
    }
  }

 private:
  static gboolean drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<LoopQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self.mutex_);
      self.wake_pending_ = false;
      if (self.closed_) return G_SOURCE_REMOVE;
      batch.swap(self.queue_);
    }
    for (auto& fn : batch) {
      if (self.closed()) break;
      fn();
    }
    return G_SOURCE_REMOVE;
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::atomic<std::thread::id> thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  bool closed_ = false;
};

// A pending page call: the WebKit reply object and the script context its answer is made in.
// Released on the loop thread only.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<LoopQueue> loop, WebKitScriptMessageReply* reply, JSCContext* context)
      : loop_(std::move(loop)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    auto release = [reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (loop_->is_loop_thread()) {
      release();
    } else {
      (void)loop_->post(release);  // when the loop is gone the process is ending: let it leak
    }
  }

  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  std::shared_ptr<LoopQueue> loop_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class GtkBackend;

struct HeldButton {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

// One window with its web view. Owned by the backend while the window exists and by the
// window's operations object; the GTK pointers are cleared when the window is destroyed.
struct View {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* manager = nullptr;
  ListenerRegistry listeners;
  EventBatch events;       // emitted, not yet handed to the page
  unsigned in_flight = 0;  // scripts of events handed to the page and not yet run by it
  uint64_t document = 0;   // counts the documents shown: a script's completion for an older one is moot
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

// Drops the queued events: the document they were meant for is gone.
void drop_events(View& view) {
  view.events.clear();
  view.in_flight = 0;
  ++view.document;
}

struct EventScript {
  std::weak_ptr<View> view;
  uint64_t document;
};

void on_events_evaluated(GObject* source, GAsyncResult* result, gpointer data);

// At most this many scripts of events handed to a view's page and not yet run by it. The page
// queues what they carry and runs it in slices of its own, so more than one keeps it supplied
// without a round trip per script; the bound keeps what the shell hands over close to what the
// page takes in.
constexpr unsigned kMaxScriptsInFlight = 4;

// Hands the view's queued events to its page, in scripts of at most EventBatch::kMaxCallsPerScript
// listener calls, up to kMaxScriptsInFlight of them not yet run. The page runs them in order.
void deliver_events(const std::shared_ptr<View>& view) {
  while (!view->events.empty() && view->in_flight < kMaxScriptsInFlight) {
    const char* uri = view->alive() ? webkit_web_view_get_uri(view->web_view) : nullptr;
    if (!is_app_origin(uri ? uri : "")) return drop_events(*view);
    std::string script = view->events.take();
    ++view->in_flight;
    webkit_web_view_evaluate_javascript(view->web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, &on_events_evaluated, new EventScript{view, view->document});
  }
}

void on_events_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventScript> script(static_cast<EventScript*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  auto view = script->view.lock();
  if (!view || view->document != script->document) return;
  --view->in_flight;
  deliver_events(view);
}

class GtkBackend final : public Backend {
 public:
  GtkBackend() : loop_(std::make_shared<LoopQueue>()), display_choice_(choose_display_backend()) {}
  ~GtkBackend() override;

  void attach(BackendHost* host, const Context* context) override {
    host_ = host;
    context_ = context;
  }
  int run() override;
  bool post(std::function<void()> fn) override { return loop_->post(std::move(fn)); }
  bool is_loop_thread() const override { return loop_->is_loop_thread(); }
  void quit(int code) override;
  Result<std::shared_ptr<WindowOps>> create_window(const WindowConfig& config) override;
  Status emit(const std::optional<std::string>& label, const std::string& event, const Json& payload) override;
  Status emit_ordered(const std::optional<std::string>& label, const std::string& event,
                      const OrderedJson& payload) override;
  Result<uint64_t> listen(const std::string& label, const std::string& event, uint64_t handler) override;
  Status unlisten(const std::string& label, const std::string& event, uint64_t event_id) override;
  Status unlisten_handler(const std::string& label, const std::string& event, uint64_t handler) override;
  Result<std::shared_ptr<TrayOps>> create_tray(const TrayDescription& description, TrayCallbacks callbacks) override {
    return create_sni_tray(description, std::move(callbacks));
  }

 private:
  void init_web_context();
  std::shared_ptr<View> find(const std::string& label) const;
  void forget(View* view);

  static gboolean on_ready(gpointer data);
  static gboolean on_signal(gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent load_event, gpointer data);
  static void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                        gpointer data);
#ifdef HARVELO_AUTOMATION
  static void on_view_close(WebKitWebView* web_view, gpointer data);
#endif
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data);
  static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static void on_realize(GtkWidget* widget, gpointer data);
#ifdef HARVELO_AUTOMATION
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession* session, gpointer data);
#endif

  void window_event(View* view, WindowEvent::Kind kind);
  template <class Payload>
  Status emit_payload(const std::optional<std::string>& label, const std::string& event, const Payload& payload);
  template <class Payload>
  void queue_event(const std::shared_ptr<View>& view, const EventBatch::Listeners& listeners, const std::string& event,
                   const Payload& payload);
  void deliver_queued_events();
  static gboolean on_deliver(gpointer data);

  std::shared_ptr<LoopQueue> loop_;
  BackendChoice display_choice_;
  BackendHost* host_ = nullptr;
  const Context* context_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::shared_ptr<View>> views_;
  std::vector<std::weak_ptr<View>> views_with_events_;  // in the order of their first queued event
  guint delivery_source_ = 0;                           // the idle source that hands the queued events over
  gint64 delivery_queued_at_ = 0;                       // when the oldest of them was queued (monotonic, µs)
  uint64_t next_event_id_ = 1;
  std::optional<int> exit_code_;
  bool gtk_ready_ = false;
  struct SignalWatch {
    GtkBackend* backend;
    int number;
  };
  std::vector<std::unique_ptr<SignalWatch>> signal_watches_;
};

// ---- Window operations ----------------------------------------------------------------------

class GtkWindowOps final : public WindowOps {
 public:
  explicit GtkWindowOps(std::shared_ptr<View> view) : view_(std::move(view)) {}

  Status show() override {
    return op([&](GtkWindow* w) {
      if (!gtk_widget_get_visible(GTK_WIDGET(w)) && view_->hidden_at)
        gtk_window_move(w, view_->hidden_at->first, view_->hidden_at->second);
      view_->hidden_at.reset();
      gtk_widget_show(GTK_WIDGET(w));
    });
  }
  Status hide() override {
    return op([&](GtkWindow* w) {
      if (gtk_widget_get_visible(GTK_WIDGET(w))) {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        view_->hidden_at = std::make_pair(x, y);
      }
      gtk_widget_hide(GTK_WIDGET(w));
    });
  }
  Status unminimize() override {
    return op([](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Status minimize() override {
    return op([](GtkWindow* w) { gtk_window_iconify(w); });
  }
  Status set_focus() override {
    return op([](GtkWindow* w) {
      // With the current time X window managers may refuse the focus as stolen; the server
      // time of a fresh round trip is accepted.
      gtk_window_present_with_time(w, focus_time(gtk_widget_get_window(GTK_WIDGET(w))));
    });
  }
  Status set_always_on_top(bool on) override {
    return op(WindowControl::KeepAbove, [&](GtkWindow* w) {
      gtk_window_set_keep_above(w, on ? TRUE : FALSE);
      view_->keep_above = on;
    });
  }
  Status set_skip_taskbar(bool skip) override {
    return op(WindowControl::TaskbarHint, [skip](GtkWindow* w) {
      gtk_window_set_skip_taskbar_hint(w, skip ? TRUE : FALSE);
      gtk_window_set_skip_pager_hint(w, skip ? TRUE : FALSE);
    });
  }
  Status set_position(LogicalPoint p) override {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return Error{"invalid window position"};
    return op(WindowControl::Placement, [&](GtkWindow* w) {
      view_->hidden_at.reset();
      gtk_window_move(w, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    });
  }
  Status set_size(LogicalSize s) override {
    if (!std::isfinite(s.width) || !std::isfinite(s.height) || s.width < 1 || s.height < 1)
      return Error{"invalid window size"};
    return op([&](GtkWindow* w) {
      gtk_window_resize(w, static_cast<int>(std::lround(s.width)), static_cast<int>(std::lround(s.height)));
    });
  }
  Status request_user_attention(bool urgent) override {
    return op([urgent](GtkWindow* w) { gtk_window_set_urgency_hint(w, urgent ? TRUE : FALSE); });
  }
  Status start_dragging() override {
    if (!view_->alive()) return gone();
    if (!view_->press) return Error{"no mouse button is held down on the window"};
    const HeldButton& p = *view_->press;
    gtk_window_begin_move_drag(view_->window, static_cast<gint>(p.button), static_cast<gint>(std::lround(p.x_root)),
                               static_cast<gint>(std::lround(p.y_root)), p.time);
    view_->press.reset();
    return {};
  }
  Status close() override {
    return op([](GtkWindow* w) { gtk_window_close(w); });
  }
  Status toggle_maximize() override {
    return op([&](GtkWindow* w) {
      if (!view_->maximizable || !gtk_window_get_resizable(w)) return;
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    });
  }

  Result<bool> is_visible() override {
    return query([](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
  }
  Result<bool> is_focused() override {
    return query([](GtkWindow* w) { return gtk_window_is_active(w) != FALSE; });
  }
  Result<bool> is_minimized() override {
    return query([](GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); });
  }
  Result<bool> is_maximized() override {
    return query([](GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; });
  }
  Result<bool> is_fullscreen() override {
    return query([](GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); });
  }
  Result<bool> is_decorated() override {
    return query([](GtkWindow* w) { return gtk_window_get_decorated(w) != FALSE; });
  }
  Result<bool> is_resizable() override {
    return query([](GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; });
  }
  Result<bool> is_maximizable() override {
    return query([&](GtkWindow* w) { return view_->maximizable && gtk_window_get_resizable(w) != FALSE; });
  }
  Result<bool> is_minimizable() override {
    return query([&](GtkWindow*) { return view_->minimizable; });
  }
  Result<bool> is_closable() override {
    return query([](GtkWindow* w) { return gtk_window_get_deletable(w) != FALSE; });
  }
  Result<bool> is_enabled() override {
    return query([](GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE; });
  }
  Result<bool> is_always_on_top() override {
    return query([&](GtkWindow*) { return view_->keep_above; });
  }
  Result<std::string> title() override {
    return query([](GtkWindow* w) {
      const char* title = gtk_window_get_title(w);
      return std::string(title ? title : "");
    });
  }
  Result<std::optional<Theme>> theme() override {
    return query([](GtkWindow* w) -> std::optional<Theme> {
      GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
      if (!settings) return std::nullopt;
      gboolean prefer_dark = FALSE;
      gchar* name = nullptr;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
      std::string theme_name = name ? name : "";
      g_free(name);
      bool dark = prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
      return dark ? Theme::Dark : Theme::Light;
    });
  }

  // GDK measures in application pixels: the physical ones are those times the scale factor.
  // Where a client may not place its window it cannot tell where it is either.
  Result<PhysicalPosition> outer_position() override {
    return query(WindowControl::Placement, [](GtkWindow* w) {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return physical_position(w, x, y);
    });
  }
  Result<PhysicalPosition> inner_position() override {
    return query(WindowControl::Placement, [](GtkWindow* w) {
      auto [x, y] = content_origin(w);
      return physical_position(w, x, y);
    });
  }
  Result<PhysicalSize> outer_size() override {
    return query([](GtkWindow* w) {
      GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
      if (gdk_window && gtk_widget_get_mapped(GTK_WIDGET(w))) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        return physical_size(w, frame.width, frame.height);
      }
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      return physical_size(w, width, height);
    });
  }
  Result<PhysicalSize> inner_size() override {
    return query([](GtkWindow* w) {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      return physical_size(w, width, height);
    });
  }
  Result<double> scale_factor() override {
    return query([](GtkWindow* w) { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    return query([](GtkWindow* w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      return monitor_record(monitor);
    });
  }
  Result<std::optional<Monitor>> current_monitor() override {
    return query([](GtkWindow* w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
      return monitor_record(gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr);
    });
  }
  Result<std::vector<Monitor>> available_monitors() override {
    return query([](GtkWindow* w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      std::vector<Monitor> all;
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (auto m = monitor_record(gdk_display_get_monitor(display, i))) all.push_back(std::move(*m));
      return all;
    });
  }
  Result<PhysicalPosition> cursor_position() override {
    return query([](GtkWindow* w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      return physical_position(w, x, y);
    });
  }

  Status webview_show() override {
    return op([&](GtkWindow*) { gtk_widget_show(GTK_WIDGET(view_->web_view)); });
  }
  Status webview_hide() override {
    return op([&](GtkWindow*) { gtk_widget_hide(GTK_WIDGET(view_->web_view)); });
  }
  Result<PhysicalPosition> webview_position() override {
    return query(WindowControl::Placement, [&](GtkWindow* w) {
      auto [x, y] = content_origin(w);
      int dx = 0, dy = 0;
      if (gtk_widget_translate_coordinates(GTK_WIDGET(view_->web_view), GTK_WIDGET(w), 0, 0, &dx, &dy)) {
        x += dx;
        y += dy;
      }
      return physical_position(w, x, y);
    });
  }
  Result<PhysicalSize> webview_size() override {
    return query([&](GtkWindow* w) {
      return physical_size(w, gtk_widget_get_allocated_width(GTK_WIDGET(view_->web_view)),
                           gtk_widget_get_allocated_height(GTK_WIDGET(view_->web_view)));
    });
  }
  Status toggle_devtools() override {
    return op([&](GtkWindow*) {
      // Release builds keep the engine's developer tools off; then there is nothing to open.
      WebKitSettings* settings = webkit_web_view_get_settings(view_->web_view);
      if (!webkit_settings_get_enable_developer_extras(settings)) return;
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_->web_view);
      if (webkit_web_inspector_get_web_view(inspector)) {
        webkit_web_inspector_close(inspector);
      } else {
        webkit_web_inspector_show(inspector);
      }
    });
  }

 private:
  static Error gone() { return Error{"window not found"}; }

  template <class F>
  Status op(F&& apply) {
    if (!view_->alive()) return gone();
    apply(view_->window);
    return {};
  }

  template <class F>
  auto query(F&& read) -> Result<std::invoke_result_t<F, GtkWindow*>> {
    if (!view_->alive()) return gone();
    return read(view_->window);
  }
  template <class F>
  auto query(WindowControl control, F&& read) -> Result<std::invoke_result_t<F, GtkWindow*>> {
    if (!view_->alive()) return gone();
    if (auto s = display_allows(view_->window, control); !s) return s.error();
    return read(view_->window);
  }

  // The screen position of the content area (of the frame while the window is not mapped).
  static std::pair<int, int> content_origin(GtkWindow* w) {
    int x = 0, y = 0;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk_window && gtk_widget_get_mapped(GTK_WIDGET(w))) {
      gdk_window_get_origin(gdk_window, &x, &y);
    } else {
      gtk_window_get_position(w, &x, &y);
    }
    return {x, y};
  }

  static bool has_state(GtkWindow* w, GdkWindowState state) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk_window && (gdk_window_get_state(gdk_window) & state) != 0;
  }

  static PhysicalPosition physical_position(GtkWindow* w, int x, int y) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return {x * scale, y * scale};
  }

  static PhysicalSize physical_size(GtkWindow* w, int width, int height) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return {static_cast<uint32_t>(std::max(0, width * scale)), static_cast<uint32_t>(std::max(0, height * scale))};
  }

  static std::optional<Monitor> monitor_record(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model ? model : "";
    m.scale_factor = scale;
    m.x = geometry.x * scale;
    m.y = geometry.y * scale;
    m.width = static_cast<uint32_t>(std::max(0, geometry.width * scale));
    m.height = static_cast<uint32_t>(std::max(0, geometry.height * scale));
    m.work_x = work.x * scale;
    m.work_y = work.y * scale;
    m.work_width = static_cast<uint32_t>(std::max(0, work.width * scale));
    m.work_height = static_cast<uint32_t>(std::max(0, work.height * scale));
    return m;
  }
  // An operation that needs `control` of the display: refused where the display does not allow it.
  template <class F>
  Status op(WindowControl control, F&& apply) {
    if (!view_->alive()) return gone();
    if (auto s = display_allows(view_->window, control); !s) return s;
    apply(view_->window);
    return {};
  }

  std::shared_ptr<View> view_;
};

// ---- Loop -----------------------------------------------------------------------------------

GtkBackend::~GtkBackend() {
  loop_->close();
  if (delivery_source_) g_source_remove(delivery_source_);
  // The host may already be half torn down: no window event may reach it from here on.
  for (auto& view : views_) {
    if (!view->alive()) continue;
    g_signal_handlers_disconnect_by_data(view->window, view.get());
    g_signal_handlers_disconnect_by_data(view->web_view, view.get());
    g_signal_handlers_disconnect_by_data(view->manager, view.get());
  }
  if (web_context_) g_signal_handlers_disconnect_by_data(web_context_, this);
}

int GtkBackend::run() {
  loop_->bind_to_current_thread();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to setup app: %s\n", "cannot open the display");
    loop_->close();
    return 101;
  }
  gtk_ready_ = true;
  log::info(kTarget, "{}", display_summary(gdk_display_get_default(), display_choice_));
  if (context_) {
    const Icon& icon = context_->default_window_icon;
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == static_cast<size_t>(icon.width) * icon.height * 4) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                    static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }
  init_web_context();
  // A session logout, Ctrl+C or a closed terminal is a quit request, handled on this thread.
  std::vector<guint> signal_sources;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    signal_watches_.push_back(std::make_unique<SignalWatch>(SignalWatch{this, number}));
    signal_sources.push_back(g_unix_signal_add(number, &GtkBackend::on_signal, signal_watches_.back().get()));
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::on_ready, this, nullptr);
  gtk_main();
  for (guint source : signal_sources) g_source_remove(source);
  loop_->close();
  return exit_code_.value_or(0);
}

gboolean GtkBackend::on_ready(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (self->exit_code_) return G_SOURCE_REMOVE;
  Status status = self->host_ ? self->host_->on_loop_ready() : Status{};
  if (!status) {
    std::fprintf(stderr, "Failed to setup app: %s\n", status.error().text.c_str());
    std::fflush(stderr);
    self->quit(101);
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkBackend::on_signal(gpointer data) {
  auto* watch = static_cast<SignalWatch*>(data);
  if (watch->backend->host_ && !watch->backend->exit_code_) watch->backend->host_->on_quit_signal(watch->number);
  return G_SOURCE_CONTINUE;
}

void GtkBackend::quit(int code) {
  if (exit_code_) return;  // the first request decides the code
  exit_code_ = code;
  loop_->close();
  if (gtk_main_level() > 0) gtk_main_quit();
}

// ---- Web context and scheme -----------------------------------------------------------------

void GtkBackend::init_web_context() {
  std::string identifier = context_ && !context_->identifier.empty() ? context_->identifier : "harvelo";
  // One persistent store for every window, so both windows share the origin's browser storage
  // and keep it between runs.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), "webview", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &GtkBackend::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

#ifdef HARVELO_AUTOMATION
  webkit_web_context_set_automation_allowed(web_context_, TRUE);
  g_signal_connect(web_context_, "automation-started", callback(&GtkBackend::on_automation_started), this);
#endif
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = app_request_path(uri ? uri : "");
  std::optional<Asset> asset;
  if (path && self->host_) asset = self->host_->serve(*path);
  if (!asset) {
    log::debug(kTarget, "no file for {}", uri ? uri : "");
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(asset->bytes.size());
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  if (!asset->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- Windows --------------------------------------------------------------------------------

Result<std::shared_ptr<WindowOps>> GtkBackend::create_window(const WindowConfig& config) {
  if (!gtk_ready_ || !web_context_) return Error{"the event loop is not running"};
  if (find(config.label)) return Error{fmt::format("a window with label `{}` already exists", config.label)};

  auto view = std::make_shared<View>();
  view->backend = this;
  view->label = config.label;
  view->home = app_url(config.url);
  view->maximizable = config.maximizable;
  view->minimizable = config.minimizable;
  view->keep_above = config.always_on_top;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitWebsitePolicies* policies =
      wants_autoplay(config.additional_browser_args)
          ? webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr)
          : webkit_website_policies_new();
#ifdef HARVELO_AUTOMATION
  const gboolean automated = TRUE;
#else
  const gboolean automated = FALSE;
#endif
  WebKitSettings* settings = new_view_settings();
  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings,
                                                "user-content-manager", manager, "website-policies", policies,
                                                "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  view->web_view = web_view;
  view->manager = manager;  // our reference, dropped when the window is destroyed

  // The transport only for pages of the application's origin.
  std::string script_source = transport_script(config.label);
  const gchar* allow[] = {"harvelo://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(script_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  std::string signal = fmt::format("script-message-with-reply-received::{}", kMessageHandler);
  g_signal_connect(manager, signal.c_str(), callback(&GtkBackend::on_script_message), view.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, std::string(kMessageHandler).c_str(),
                                                                         nullptr);

  g_signal_connect(web_view, "load-changed", callback(&GtkBackend::on_load_changed), view.get());
  g_signal_connect(web_view, "decide-policy", callback(&GtkBackend::on_decide_policy), view.get());
  g_signal_connect(web_view, "web-process-terminated", callback(&GtkBackend::on_web_process_terminated), view.get());
  g_signal_connect(web_view, "button-press-event", callback(&GtkBackend::on_button_press), view.get());
#ifdef HARVELO_AUTOMATION
  g_signal_connect(web_view, "close", callback(&GtkBackend::on_view_close), view.get());
#endif
  g_signal_connect(web_view, "button-release-event", callback(&GtkBackend::on_button_release), view.get());

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  view->window = window;
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, std::max(1, static_cast<int>(std::lround(config.width))),
                              std::max(1, static_cast<int>(std::lround(config.height))));
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(std::lround(config.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(config.min_height.value_or(0)));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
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
  if (config.x && config.y)
    gtk_window_move(window, static_cast<int>(std::lround(*config.x)), static_cast<int>(std::lround(*config.y)));

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
  g_signal_connect(window, "delete-event", callback(&GtkBackend::on_delete), view.get());
  g_signal_connect(window, "destroy", callback(&GtkBackend::on_destroy), view.get());
  g_signal_connect(window, "focus-in-event", callback(&GtkBackend::on_focus_in), view.get());
  g_signal_connect(window, "focus-out-event", callback(&GtkBackend::on_focus_out), view.get());
  g_signal_connect(window, "configure-event", callback(&GtkBackend::on_configure), view.get());
  g_signal_connect_after(window, "realize", callback(&GtkBackend::on_realize), view.get());

  views_.push_back(view);
  gtk_widget_show(GTK_WIDGET(web_view));
  if (config.visible) {
    gtk_widget_show(GTK_WIDGET(window));
  } else {
    gtk_widget_realize(GTK_WIDGET(window));
  }
  webkit_web_view_load_uri(web_view, view->home.c_str());
  return std::shared_ptr<WindowOps>(std::make_shared<GtkWindowOps>(view));
}

std::shared_ptr<View> GtkBackend::find(const std::string& label) const {
  for (const auto& view : views_)
    if (view->label == label && view->alive()) return view;
  return nullptr;
}

void GtkBackend::forget(View* view) {
  std::erase_if(views_, [view](const auto& v) { return v.get() == view; });
}

void GtkBackend::window_event(View* view, WindowEvent::Kind kind) {
  if (!host_) return;
  std::string label = view->label;
  WindowEvent event;
  event.kind = kind;
  host_->on_window_event(label, event);
}

void GtkBackend::on_realize(GtkWidget* widget, gpointer data) {
  auto* view = static_cast<View*>(data);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window || (view->maximizable && view->minimizable)) return;
  // With GDK_FUNC_ALL set, the other bits name the functions to take away.
  int functions = GDK_FUNC_ALL;
  if (!view->maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (!view->minimizable) functions |= GDK_FUNC_MINIMIZE;
  gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (!view->backend->host_) return FALSE;
  std::string label = view->label;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  view->backend->host_->on_window_event(label, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<View*>(data);
  GtkBackend* self = view->backend;
  // Keep the record alive until the host has heard of the destruction.
  std::shared_ptr<View> keep;
  for (auto& v : self->views_)
    if (v.get() == view) keep = v;
  if (!keep) return;
  g_signal_handlers_disconnect_by_data(view->window, view);
  g_signal_handlers_disconnect_by_data(view->web_view, view);
  g_signal_handlers_disconnect_by_data(view->manager, view);
  webkit_user_content_manager_unregister_script_message_handler(view->manager, std::string(kMessageHandler).c_str());
  g_object_unref(view->manager);
  view->manager = nullptr;
  view->web_view = nullptr;
  view->window = nullptr;
  view->listeners.clear();
  drop_events(*view);
  view->press.reset();
  self->forget(view);
  self->window_event(view, WindowEvent::Kind::Destroyed);
}

gboolean GtkBackend::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->backend->window_event(view, WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean GtkBackend::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->backend->window_event(view, WindowEvent::Kind::Blurred);
  return FALSE;
}

gboolean GtkBackend::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* view = static_cast<View*>(data);
  bool moved = !view->configured || event->x != view->last_x || event->y != view->last_y;
  bool resized = !view->configured || event->width != view->last_width || event->height != view->last_height;
  view->configured = true;
  view->last_x = event->x;
  view->last_y = event->y;
  view->last_width = event->width;
  view->last_height = event->height;
  if (moved) view->backend->window_event(view, WindowEvent::Kind::Moved);
  if (resized && view->alive()) view->backend->window_event(view, WindowEvent::Kind::Resized);
  return FALSE;
}

gboolean GtkBackend::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (event->type == GDK_BUTTON_PRESS)
    view->press = HeldButton{event->button, event->x_root, event->y_root, event->time};
  return FALSE;
}

gboolean GtkBackend::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<View*>(data)->press.reset();
  return FALSE;
}

// ---- Pages ----------------------------------------------------------------------------------

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* view = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // The windows only ever show the application's own pages: a page of another origin would
  // reach the script message handler without the transport's origin guarantees.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  if (is_app_origin(target) || target == "about:blank") return FALSE;
  log::warn(kTarget, "window {}: navigation to {} refused", view->label, target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
  // A new document: the listeners of the old one are gone with it.
  if (load_event == WEBKIT_LOAD_COMMITTED) {
    auto* view = static_cast<View*>(data);
    view->committed = true;
    view->listeners.clear();
    drop_events(*view);
  }
}

void GtkBackend::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->listeners.clear();
  drop_events(*view);
  log::warn(kTarget, "the web process of window {} ended ({}); reloading its page", view->label,
            reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
            : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                 : "terminated");
  view->backend->window_event(view, WindowEvent::Kind::WebContentEnded);
  if (!view->alive()) return;
  // Before its first load committed the view has nothing to reload but the blank page.
  if (view->committed) {
    webkit_web_view_reload(view->web_view);
  } else {
    webkit_web_view_load_uri(view->web_view, view->home.c_str());
  }
}

namespace {

// The length of a JavaScript string in UTF-16 code units, read without converting the string;
// the small function that reads it is kept on the context. -1 when it cannot be read.
double js_string_length(JSCValue* value) {
  static constexpr const char* kKey = "harvelo-string-length";
  JSCContext* context = jsc_value_get_context(value);
  auto* length_of = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), kKey));
  if (length_of == nullptr) {
    length_of = jsc_context_evaluate(context, "(function (s) { return s.length; })", -1);
    if (length_of == nullptr || !jsc_value_is_function(length_of)) {
      if (length_of) g_object_unref(length_of);
      return -1;
    }
    g_object_set_data_full(G_OBJECT(context), kKey, length_of, g_object_unref);
  }
  JSCValue* length = jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  double n = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
  if (length) g_object_unref(length);
  return n;
}

}  // namespace

gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto* view = static_cast<View*>(data);
  GtkBackend* self = view->backend;
  auto pending = std::make_shared<PendingReply>(self->loop_, reply, jsc_value_get_context(value));
  if (!view->alive() || self->find(view->label).get() != view || !self->host_) {
    pending->send(reply_text(InvokeAnswer::failure("window not found")));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    pending->send(reply_text(InvokeAnswer::failure("invalid call: expected a JSON text")));
    return TRUE;
  }
  // Converting a page's 100 MB message would itself hold the loop about a second: its length is
  // read first, and a message over the cap is refused unread (UTF-8 is never shorter than UTF-16).
  if (js_string_length(value) > static_cast<double>(kMaxMessageBytes)) {
    pending->send(reply_text(InvokeAnswer::failure(too_large_text())));
    return TRUE;
  }
  GBytes* raw = jsc_value_to_string_as_bytes(value);
  gsize length = 0;
  const auto* bytes = raw ? static_cast<const char*>(g_bytes_get_data(raw, &length)) : nullptr;
  // The bytes end with the string's terminating zero.
  if (bytes != nullptr && length > 0 && bytes[length - 1] == '\0') --length;
  auto call = parse_call(std::string_view(bytes ? bytes : "", bytes ? length : 0));
  if (raw) g_bytes_unref(raw);
  if (!call) {
    pending->send(reply_text(InvokeAnswer::failure(call.error().text)));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(view->web_view);
  InvokeRequest request{std::move(call.value().command), std::move(call.value().body), view->label,
                        is_app_origin(uri ? uri : "")};
  std::shared_ptr<LoopQueue> loop = self->loop_;
  // The answer goes at once, naming the events queued for the page before it (those emitted while
  // the call ran included): the page settles it once it has run them, as it would unbatched.
  std::weak_ptr<View> caller = self->find(view->label);
  Responder responder([loop, pending, caller](InvokeAnswer answer) mutable {
    auto answer_page = [pending, caller, answer = std::move(answer)] {
      auto v = caller.lock();
      pending->send(reply_text(answer, v ? v->events.queued_in_document() : 0));
    };
    if (loop->is_loop_thread()) {
      answer_page();
    } else {
      (void)loop->post(std::move(answer_page));
    }
    pending.reset();
  });
  self->host_->on_invoke(std::move(request), std::move(responder));
  return TRUE;
}

// ---- Event delivery -------------------------------------------------------------------------
//
// An emission only queues the listener calls on the view; the queued calls of every view start
// on their way to its page when the loop is next idle (after the engine's own messages, so that
// a burst of calls from a page is answered first and its events go out in few scripts), at the
// latest 16 ms after the oldest was queued, a few scripts at a time (deliver_events); the answer
// to a call from the view's page follows the events queued before it. The emission's result is
// decided when it is queued, as it was when each event was evaluated at once.

constexpr gint64 kMaxDeliveryDelayUs = 16000;

Status GtkBackend::emit(const std::optional<std::string>& label, const std::string& event, const Json& payload) {
  return emit_payload(label, event, payload);
}

Status GtkBackend::emit_ordered(const std::optional<std::string>& label, const std::string& event,
                                const OrderedJson& payload) {
  return emit_payload(label, event, payload);
}

template <class Payload>
Status GtkBackend::emit_payload(const std::optional<std::string>& label, const std::string& event,
                                const Payload& payload) {
  for (const auto& view : views_) {
    if (label && view->label != *label) continue;
    if (!view->alive()) continue;
    auto listeners = view->listeners.for_event(event);
    if (listeners.empty()) continue;
    const char* uri = webkit_web_view_get_uri(view->web_view);
    if (!is_app_origin(uri ? uri : "")) continue;
    queue_event(view, listeners, event, payload);
  }
  return {};
}

template <class Payload>
void GtkBackend::queue_event(const std::shared_ptr<View>& view, const EventBatch::Listeners& listeners,
                             const std::string& event, const Payload& payload) {
  if (view->events.empty()) views_with_events_.push_back(view);
  if constexpr (std::is_same_v<Payload, OrderedJson>) {
    view->events.add_ordered(listeners, event, payload);
  } else {
    view->events.add(listeners, event, payload);
  }
  if (!delivery_source_) {
    delivery_queued_at_ = g_get_monotonic_time();
    delivery_source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkBackend::on_deliver, this, nullptr);
  } else if (g_get_monotonic_time() - delivery_queued_at_ > kMaxDeliveryDelayUs) {
    // A loop that does not fall idle must not hold events back.
    deliver_queued_events();
  }
}

gboolean GtkBackend::on_deliver(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  self->delivery_source_ = 0;
  self->deliver_queued_events();
  return G_SOURCE_REMOVE;
}

void GtkBackend::deliver_queued_events() {
  if (delivery_source_) {
    g_source_remove(delivery_source_);
    delivery_source_ = 0;
  }
  auto views = std::exchange(views_with_events_, {});
  for (const auto& weak : views)
    if (auto view = weak.lock()) deliver_events(view);
}

Result<uint64_t> GtkBackend::listen(const std::string& label, const std::string& event, uint64_t handler) {
  auto view = find(label);
  if (!view) return Error{fmt::format("window not found: {}", label)};
  uint64_t id = next_event_id_++;
  view->listeners.add(event, id, handler);
  return id;
}

Status GtkBackend::unlisten(const std::string& label, const std::string& event, uint64_t event_id) {
  if (auto view = find(label)) view->listeners.remove(event, event_id);
  return {};
}

Status GtkBackend::unlisten_handler(const std::string& label, const std::string& event, uint64_t handler) {
  if (auto view = find(label)) view->listeners.remove_handler(event, handler);
  return {};
}

// ---- Automation -----------------------------------------------------------------------------

#ifdef HARVELO_AUTOMATION
void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  std::string name = self->context_ && !self->context_->package.product_name.empty()
                         ? self->context_->package.product_name
                         : std::string("harvelo");
  webkit_application_info_set_name(info, name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  if (self->context_) (void)std::sscanf(self->context_->package.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", callback(&GtkBackend::on_automation_create_web_view), self);
  log::info(kTarget, "automation session {} started", webkit_automation_session_get_id(session));
}

void GtkBackend::on_view_close(WebKitWebView*, gpointer data) {
  // A driver closing its browsing context ends the window for good, as a quit would.
  auto* view = static_cast<View*>(data);
  if (view->alive()) gtk_widget_destroy(GTK_WIDGET(view->window));
}

WebKitWebView* GtkBackend::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // A driver session attaches to the application's own windows: "main" first.
  auto* self = static_cast<GtkBackend*>(data);
  std::shared_ptr<View> view = self->find("main");
  if (!view && !self->views_.empty()) view = self->views_.front();
  return view ? view->web_view : nullptr;
}
#endif

}  // namespace
}  // namespace harvelo::fw::gtk

namespace harvelo {

std::unique_ptr<fw::Backend> make_platform_backend() {
  return std::make_unique<fw::gtk::GtkBackend>();
}

}  // namespace harvelo
