/*
 * Carries out each window operation and query of WindowOps on the GTK window held in a shared
 * View. Every method goes through op or query, which answer "window not found" once the View's
 * window pointer is cleared. The overloads that also take a WindowControl first ask
 * display_allows, so placement and keep-above calls are refused where the display does not allow
 * them. Mutations run their GTK call and return an empty Status, while queries wrap whatever their
 * lambda reads in a Result. Sizes and positions from GDK are multiplied by the widget's integer
 * scale factor. The View also keeps what GTK does not hold reliably: the position at hide time,
 * the held mouse button and the keep-above flag.
 */
#include "framework/backends/gtk/window_ops.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "framework/backends/gtk/display.hpp"
#include "framework/backends/gtk/x11_time.hpp"

namespace harvelo::fw::gtk {
namespace {

// Holds only the shared View, so this object stays usable after the window is destroyed and then
// answers errors.
class GtkWindowOps final : public WindowOps {
 public:
  explicit GtkWindowOps(std::shared_ptr<View> view) : view_(std::move(view)) {}

  Status show() override {
    return op([&](GtkWindow* w) {
      // Only a hidden window is moved back to where hide left it, so show on a visible window
      // keeps its place.
      if (!gtk_widget_get_visible(GTK_WIDGET(w)) && view_->hidden_at)
        gtk_window_move(w, view_->hidden_at->first, view_->hidden_at->second);
      // The saved spot is dropped either way, so it is used at most once.
      view_->hidden_at.reset();
      gtk_widget_show(GTK_WIDGET(w));
    });
  }
  Status hide() override {
    return op([&](GtkWindow* w) {
      // The position is saved only while the window is visible, so hiding twice keeps the first
      // position rather than whatever GTK reports for a hidden window.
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
      // Recorded because window managers do not always report keep-above; is_always_on_top answers
      // from this flag and not from GTK.
      view_->keep_above = on;
    });
  }
  Status set_skip_taskbar(bool skip) override {
    return op(WindowControl::TaskbarHint, [skip](GtkWindow* w) {
      // One flag drives both hints, so the window leaves the taskbar and the pager together.
      gtk_window_set_skip_taskbar_hint(w, skip ? TRUE : FALSE);
      gtk_window_set_skip_pager_hint(w, skip ? TRUE : FALSE);
    });
  }
  Status set_position(LogicalPoint p) override {
    // Non-finite coordinates are refused before rounding, because lround has no meaningful int
    // result for NaN or infinity.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return Error{"invalid window position"};
    return op(WindowControl::Placement, [&](GtkWindow* w) {
      // Dropping the saved hide position keeps a later show from moving the window back over this
      // explicit placement.
      view_->hidden_at.reset();
      // Rounds to the nearest pixel, halves away from zero: 10.5 becomes 11 and -10.5 becomes -11.
      gtk_window_move(w, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    });
  }
  Status set_size(LogicalSize s) override {
    // Anything under one logical pixel is refused, so rounding can never produce a zero size: 1.4
    // rounds to 1, while 0.6 never reaches the rounding.
    if (!std::isfinite(s.width) || !std::isfinite(s.height) || s.width < 1 || s.height < 1)
      return Error{"invalid window size"};
    return op([&](GtkWindow* w) {
      gtk_window_resize(w, static_cast<int>(std::lround(s.width)), static_cast<int>(std::lround(s.height)));
    });
  }
  Status request_user_attention(bool urgent) override {
    return op([urgent](GtkWindow* w) { gtk_window_set_urgency_hint(w, urgent ? TRUE : FALSE); });
  }
  // Hands the drag to the window manager with the button, root coordinates and time of the press
  // the page is holding; without such a press there is no event to start from.
  Status start_dragging() override {
    if (!view_->alive()) return gone();
    if (!view_->press) return Error{"no mouse button is held down on the window"};
    const HeldButton& p = *view_->press;
    gtk_window_begin_move_drag(view_->window, static_cast<gint>(p.button), static_cast<gint>(std::lround(p.x_root)),
                               static_cast<gint>(std::lround(p.y_root)), p.time);
    // The press is used once: a second start_dragging without a new button press is refused.
    view_->press.reset();
    return {};
  }
  Status close() override {
    return op([](GtkWindow* w) { gtk_window_close(w); });
  }
  Status toggle_maximize() override {
    return op([&](GtkWindow* w) {
      // Does nothing and still succeeds when the window was made not maximizable or is not
      // resizable, the same test is_maximizable answers with.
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
      // A window without a title answers an empty string.
      return std::string(title ? title : "");
    });
  }
  Result<std::optional<Theme>> theme() override {
    return query([](GtkWindow* w) -> std::optional<Theme> {
      GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
      // Without a settings object there is no theme to report; this is answered as an empty
      // optional, not as an error.
      if (!settings) return std::nullopt;
      gboolean prefer_dark = FALSE;
      gchar* name = nullptr;
      // g_object_get hands back a newly allocated copy of the theme name, which the caller must
      // free; owned holds it for the rest of the lambda.
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
      GCharPtr owned(name);
      std::string theme_name = name ? name : "";
      // Dark comes either from the preference flag or from a theme name ending in -dark or :dark;
      // any other name, empty included, reads as light.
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
  // Goes through the same placement check as outer_position, but reads the content area's origin
  // instead of the frame's.
  Result<PhysicalPosition> inner_position() override {
    return query(WindowControl::Placement, [](GtkWindow* w) {
      auto [x, y] = content_origin(w);
      return physical_position(w, x, y);
    });
  }
  Result<PhysicalSize> outer_size() override {
    return query([](GtkWindow* w) {
      GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
      // While the window is mapped, the frame extents include the window manager's decorations;
      // before mapping there is no frame, so GTK's own window size is used instead.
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
      // GTK's window size excludes the decorations, so this can be smaller than outer_size.
      gtk_window_get_size(w, &width, &height);
      return physical_size(w, width, height);
    });
  }
  Result<double> scale_factor() override {
    // GTK scale factors are whole numbers, so the double returned here always holds an integer
    // value.
    return query([](GtkWindow* w) { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    return query([](GtkWindow* w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      // Without a monitor marked primary, the first one stands in; with no monitors at all, the
      // answer is empty.
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      return monitor_record(monitor);
    });
  }
  Result<std::optional<Monitor>> current_monitor() override {
    return query([](GtkWindow* w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
      // A window that is not yet realised has no GdkWindow, so it has no current monitor and
      // answers empty.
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
      // Without a pointer device the position stays (0, 0) and is still returned as the answer.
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
      // Adds the web view's offset inside the window to the content origin: origin (100, 200) plus
      // offset (0, 30) at scale 2 gives (200, 460). If the translation fails, the content origin
      // alone is answered.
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
      // An inspector that has its own web view is open, so this same call closes it; otherwise it
      // is shown.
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
    // Mutations without a WindowControl check only that the window still exists, then pass the
    // live GtkWindow to the lambda.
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
    // A refusal from display_allows becomes the query's error, and the lambda is not run.
    if (auto s = display_allows(view_->window, control); !s) return s.error();
    return read(view_->window);
  }

  // The screen position of the content area (of the frame while the window is not mapped).
  static std::pair<int, int> content_origin(GtkWindow* w) {
    int x = 0, y = 0;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
    // A mapped window reports its client area's screen origin; an unmapped one only has the
    // position GTK keeps for the frame.
    if (gdk_window && gtk_widget_get_mapped(GTK_WIDGET(w))) {
      gdk_window_get_origin(gdk_window, &x, &y);
    } else {
      gtk_window_get_position(w, &x, &y);
    }
    return {x, y};
  }

  static bool has_state(GtkWindow* w, GdkWindowState state) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
    // An unrealised window has no GdkWindow and so is in no state: it reads as neither minimized
    // nor fullscreen.
    return gdk_window && (gdk_window_get_state(gdk_window) & state) != 0;
  }

  static PhysicalPosition physical_position(GtkWindow* w, int x, int y) {
    // Scaling uses integers: (150, 40) at scale 2 gives (300, 80).
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return {x * scale, y * scale};
  }

  static PhysicalSize physical_size(GtkWindow* w, int width, int height) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    // Negative products are clamped to zero before the unsigned cast, so -1 becomes 0 rather than
    // a huge value.
    return {static_cast<uint32_t>(std::max(0, width * scale)), static_cast<uint32_t>(std::max(0, height * scale))};
  }

  // Turns GDK's application-pixel geometry and work area into physical pixels: a 1920×1080 monitor
  // at scale 2 is recorded as 3840×2160. The name is the model string, or empty when GDK has none.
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
    // The failing Status from display_allows is returned as it is, and the operation is not
    // applied.
    if (auto s = display_allows(view_->window, control); !s) return s;
    apply(view_->window);
    return {};
  }

  // Shared with the backend, which clears the window pointer on destruction; every call tests that
  // pointer through alive().
  std::shared_ptr<View> view_;
};

}  // namespace

// The only way to obtain these operations, since the class is internal to this file.
std::shared_ptr<WindowOps> make_window_ops(std::shared_ptr<View> view) {
  return std::make_shared<GtkWindowOps>(std::move(view));
}

}  // namespace harvelo::fw::gtk
