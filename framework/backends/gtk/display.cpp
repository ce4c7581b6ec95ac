/*
 * Decides which GDK backend to use before GTK starts, and afterwards reports what the resulting
 * display lets a client do. choose_display_backend probes for a Wayland compositor socket and an X
 * server, and sets GDK_BACKEND=x11 when both answer. display_allows refuses placement, keep-above
 * and taskbar operations only on a Wayland display. display_summary turns the display and the
 * choice into a start-up log line. Wayland detection is compiled to false when GTK is built
 * without its Wayland backend.
 */
#include "framework/backends/gtk/display.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "framework/backends/gtk/x11_probe.hpp"
#include "framework/window.hpp"

namespace harvelo::fw::gtk {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both read as "", so callers treat an empty variable as
  // unset.
  return value ? value : "";
}

bool is_wayland_display(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

std::string_view control_name(WindowControl control) {
  switch (control) {
    case WindowControl::Placement: return "window positioning";
    case WindowControl::KeepAbove: return "always on top";
    case WindowControl::TaskbarHint: return "hiding a window from the taskbar";
  }
  // Reached only for a value outside the listed enumerators.
  return "this window operation";
}

}  // namespace

bool wayland_compositor_answers() {
  if (!env("WAYLAND_SOCKET").empty()) return true;  // a connection handed over by the compositor
  std::string name = env("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  std::string path = name;
  // An absolute path is used as it is. A name is joined to XDG_RUNTIME_DIR, so "wayland-1" under
  // "/run/user/1000" becomes "/run/user/1000/wayland-1". Without XDG_RUNTIME_DIR the answer is
  // false.
  if (name.front() != '/') {
    std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = runtime + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL copied below, so the path must be strictly shorter
  // than it.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only a successful connect counts as an answer; the socket is closed at once and nothing is
  // sent.
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

BackendChoice choose_display_backend() {
  if (!env("GDK_BACKEND").empty()) return BackendChoice::User;
  // With only Wayland or only X available, the choice is left to GTK.
  if (!wayland_compositor_answers() || !x_server_answers()) return BackendChoice::Default;
  // Overwrites a GDK_BACKEND that is set but empty. The web engine's processes inherit the value.
  setenv("GDK_BACKEND", "x11", 1);
  return BackendChoice::XWayland;
}

Status display_allows(GtkWindow* window, WindowControl control) {
  // A Wayland client draws its windows; where they go and how they stack is the compositor's.
  if (!is_wayland_display(gtk_widget_get_display(GTK_WIDGET(window)))) return {};
  return not_supported_on_this_desktop(control_name(control));
}

std::string display_summary(GdkDisplay* display, BackendChoice choice) {
  if (is_wayland_display(display)) {
    return fmt::format(
        "display: Wayland{}; the desktop places the windows and does not keep them on top: window positioning, "
        "always on top and hiding from the taskbar are not supported on this desktop",
        choice == BackendChoice::User ? " (GDK_BACKEND)" : " (no X server)");
  }
  if (is_x11_display(display)) {
    // The suffix tells whether X11 came from XWayland being forced, from the user's GDK_BACKEND,
    // or from GTK's default.
    std::string_view how = choice == BackendChoice::XWayland ? " through XWayland on a Wayland session"
                           : choice == BackendChoice::User   ? " (GDK_BACKEND)"
                                                             : "";
    return fmt::format("display: X11{}; windows open at their own place and are kept on top when they ask", how);
  }
  // Any other display is named by its GObject type, or "none" when there is no display.
  const char* name = display ? G_OBJECT_TYPE_NAME(display) : "none";
  return fmt::format("display: {}; windows are placed and kept on top as far as the display allows", name);
}

}  // namespace harvelo::fw::gtk
