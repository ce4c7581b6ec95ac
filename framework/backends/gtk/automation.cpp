/*
 * Connects WebKit's automation signals to the GtkBackend. allow_automation enables automation on
 * the web context; for each session that starts, it sets the application name and version and
 * answers the session's requests for a web view with one of the backend's existing views.
 * follow_driver_close ties a view's "close" signal to destroying its window, so the View passed as
 * signal data must stay valid while that signal can fire.
 */
#include "framework/backends/gtk/automation.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include "framework/backends/gtk/gtk_backend.hpp"
#include "framework/log.hpp"

namespace harvelo::fw::gtk {
namespace {

constexpr std::string_view kTarget = "harvelo::webview";

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // A session attaches to the application's own windows: the first configured one that is open,
  // else the oldest open one.
  auto* backend = static_cast<GtkBackend*>(data);
  std::shared_ptr<View> view;
  // The assignment inside the condition stops at the first configured label that find resolves to
  // a view.
  if (const Context* context = backend->context())
    for (const WindowConfig& config : context->windows)
      if ((view = backend->find(config.label))) break;
  // With no configured window open, the front of views() is used.
  if (!view && !backend->views().empty()) view = backend->views().front();
  return view ? view->web_view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const Context* context = backend->context();
  std::unique_ptr<WebKitApplicationInfo, Released<&webkit_application_info_unref>> info(webkit_application_info_new());
  // Falls back to "harvelo" when there is no context or the product name is empty.
  std::string name =
      context && !context->package.product_name.empty() ? context->package.product_name : std::string("harvelo");
  webkit_application_info_set_name(info.get(), name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that do not parse stay 0: "1.4" gives 1.4.0, and "1.4.2-beta" gives 1.4.2. Without a
  // context the version is 0.0.0.
  if (context) (void)std::sscanf(context->package.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", callback(&on_create_web_view), backend);
  log::info(kTarget, "automation session {} started", webkit_automation_session_get_id(session));
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* view = static_cast<View*>(data);
  // The alive check keeps a close that arrives after the window is gone from destroying it a
  // second time.
  if (view->alive()) gtk_widget_destroy(GTK_WIDGET(view->window));
}

}  // namespace

void allow_automation(WebKitWebContext* context, GtkBackend& backend) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", callback(&on_automation_started), &backend);
}

void follow_driver_close(View& view) {
  g_signal_connect(view.web_view, "close", callback(&on_view_close), &view);
}

}  // namespace harvelo::fw::gtk
