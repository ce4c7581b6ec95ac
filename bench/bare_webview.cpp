// The yardstick of bench/compare.py: the least a GTK + WebKitGTK program needs to do what the
// application does on the alert road. Two windows, "main" and "pip", with pages of a few lines
// served from its own scheme; page calls arrive through the script message handler "harvelo"
// (message with reply) and every event is delivered to every listener with its own
// evaluate_javascript call. It answers the calls the benchmark makes:
//   plugin:event|listen {event, handler}   plugin:event|unlisten {event, eventId}
//   open_pip_window   pip_ready   is_pip_visible   broadcast_alert {alert}
// With --automation its web context accepts a WebDriver session, like the application's. With
// --pages DIR it serves the files of DIR instead of its own pages (any path that is not a file
// gets index.html, and "pip" opens /feed/compact), to weigh the same pages as the application's.
// Its compact page draws each alert; `window.__bareDraw = false` makes its listener do nothing,
// which leaves the bare transport.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

using Json = nlohmann::json;

// Casts a plain function pointer to the GCallback type that g_signal_connect takes. GLib calls it
// back with the signal's own signature, so each function passed here must match its signal's
// parameters exactly.
template <class F>
GCallback callback(F f) {
  return reinterpret_cast<GCallback>(f);
}

// Injected at document start into each page's top frame. invoke posts a JSON string {cmd, args} to
// the "harvelo" handler and resolves with the reply's "ok" field or throws its "err" field,
// matching what on_message sends back. transformCallback hands out increasing ids that the page
// passes as the listen handler, and emit later calls __dispatch with that id. A throwing callback
// is rethrown from a timer so that dispatching still returns normally. LABEL is replaced per
// window in open_window.
constexpr const char* kTransport = R"JS((function () {
  var channel = window.webkit.messageHandlers.harvelo;
  var callbacks = new Map();
  var nextId = 1;
  window.__harvelo_ipc = Object.freeze({
    label: LABEL,
    invoke: function (cmd, args) {
      return channel.postMessage(JSON.stringify({cmd: cmd, args: args === undefined ? {} : args})).then(function (text) {
        var reply = JSON.parse(text);
        if ("ok" in reply) return reply.ok;
        throw reply.err;
      });
    },
    transformCallback: function (cb) { var id = nextId++; callbacks.set(id, cb); return id; },
    unregisterCallback: function (id) { callbacks.delete(id); },
    __dispatch: function (id, event) {
      var cb = callbacks.get(id);
      if (!cb) return;
      try { cb(event); } catch (e) { setTimeout(function () { throw e; }, 0); }
    }
  });
})();)JS";

// Served for every path other than "/compact" when no --pages folder is given.
constexpr const char* kMainPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare</title></head>
<body><h1>Harvelo</h1><p>Real-time market alerts for futures traders</p></body></html>)HTML";

// The compact page: every new alert becomes one list item at the top, at most 500, unique by id.
constexpr const char* kCompactPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare Compact</title></head>
<body><ul id="pip-alerts"></ul><script>
var list = document.getElementById("pip-alerts");
var ids = new Set();
var time = new Intl.DateTimeFormat([], {hour: "2-digit", minute: "2-digit", second: "2-digit"});
var ipc = window.__harvelo_ipc;
window.__bareDraw = true;
var handler = ipc.transformCallback(function (e) {
  if (!window.__bareDraw) return;
  var a = e.payload;
  if (ids.has(a.id)) return;
  ids.add(a.id);
  var li = document.createElement("li");
  li.dataset.id = a.id;
  li.textContent = a.symbol + " " + a.type + " " + time.format(new Date(a.created_at));
  list.prepend(li);
  if (list.childElementCount > 500) {
    ids.delete(list.lastElementChild.dataset.id);
    list.lastElementChild.remove();
  }
});
ipc.invoke("plugin:event|listen", {event: "new-alert", target: {kind: "WebviewWindow", label: "pip"}, handler: handler})
  .then(function () { return ipc.invoke("pip_ready"); });
</script></body></html>)HTML";

// One open window with its web view and the event subscriptions its page made; g_views owns it
// under its label.
struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  // The inner key is the event id that listen returned; the value is the page's transformCallback
  // id, passed back to __dispatch.
  std::map<std::string, std::map<uint64_t, uint64_t>> listeners;  // event -> event id -> handler
};

// The one context shared by every window, so the "bare" scheme and automation setting from main
// apply to each view.
WebKitWebContext* g_context = nullptr;
// Entries are never erased, so a View pointer handed to signal handlers stays valid for the
// program's life.
std::map<std::string, std::unique_ptr<View>> g_views;
// A single counter for every window and event, so event ids are unique program-wide, starting at
// 1.
uint64_t g_next_event_id = 1;
bool g_automation = false;
std::string g_pages;  // with --pages: the folder served instead of the built-in pages

// Sends one event to every listener the named window registered for it, one evaluate_javascript
// per listener. A missing window or no listeners make it a no-op. For example, two listens for
// "new-alert" in "pip" give two scripts per broadcast_alert.
void emit(const std::string& label, const std::string& event, const Json& payload) {
  auto it = g_views.find(label);
  if (it == g_views.end()) return;
  View& view = *it->second;
  auto listeners = view.listeners.find(event);
  if (listeners == view.listeners.end()) return;
  for (auto [id, handler] : listeners->second) {
    Json message = {{"event", event}, {"id", id}, {"payload", payload}};
    std::string script =
        "window.__harvelo_ipc.__dispatch(" + std::to_string(handler) + ", " + message.dump(-1, ' ', true) + ");";
    // No cancellable and no completion callback, so the script's result and any error in it are
    // never observed.
    webkit_web_view_evaluate_javascript(view.web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

View* open_window(const std::string& label);

// Runs one page command for the calling window and returns what becomes the reply's "ok". A
// missing or mistyped argument makes at or get throw, and an unknown command throws; on_message
// turns both into "err".
Json answer(View& caller, const std::string& cmd, const Json& args) {
  if (cmd == "plugin:event|listen") {
    uint64_t id = g_next_event_id++;
    caller.listeners[args.at("event").get<std::string>()][id] = args.at("handler").get<uint64_t>();
    return id;
  }
  if (cmd == "plugin:event|unlisten") {
    // operator[] creates an empty map for an unknown event, and erasing an absent id does nothing,
    // so a repeated unlisten still succeeds.
    caller.listeners[args.at("event").get<std::string>()].erase(args.at("eventId").get<uint64_t>());
    return nullptr;
  }
  if (cmd == "broadcast_alert") {
    // Always goes to "pip", whoever calls. Until pip is open and its page has listened, the alert
    // reaches no one.
    emit("pip", "new-alert", args.at("alert"));
    return nullptr;
  }
  if (cmd == "open_pip_window") {
    // Creates pip or shows the existing one again; the reply does not wait for its page to load.
    open_window("pip");
    return nullptr;
  }
  if (cmd == "is_pip_visible") {
    auto it = g_views.find("pip");
    // Answers false when pip was never opened.
    return it != g_views.end() && gtk_widget_get_visible(it->second->window);
  }
  // Only an acknowledgement. The compact page sends it after its listen resolves, so its arrival
  // tells the caller that the listener is in place.
  if (cmd == "pip_ready") return nullptr;
  throw std::runtime_error("Command " + cmd + " not found");
}

// Handles every script message of one window; data is the View given in open_window. The body is
// parsed as JSON text. A parse error, a missing "cmd" or any exception from answer becomes {"err":
// message}. Returning TRUE tells WebKit the reply has been handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  Json out;
  try {
    gchar* text = jsc_value_to_string(value);
    Json call = Json::parse(text);
    g_free(text);
    // An omitted args field becomes an empty object.
    out = {{"ok", answer(*view, call.at("cmd").get<std::string>(), call.value("args", Json::object()))}};
  } catch (const std::exception& e) {
    out = {{"err", e.what()}};
  }
  std::string text = out.dump(-1, ' ', true);
  // The reply is a string value in the page's own JS context, which the transport's JSON.parse
  // turns back into an object.
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

// Chooses a Content-Type from the text after the last dot in the whole path; an unknown or missing
// extension gets application/octet-stream. For example, "/app.js" gives text/javascript, while
// "/v1.2/file" looks up ".2/file" and gets octet-stream.
const char* mime_type(const std::string& path) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".ico", "image/x-icon"},
      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"}};
  auto dot = path.rfind('.');
  auto it = dot == std::string::npos ? types.end() : types.find(path.substr(dot));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Hands the body to WebKit without copying. The string moves to the heap, and the GBytes free
// function deletes it once the stream is released. owned is still valid after g_bytes_unref
// because the memory stream holds its own reference to the bytes.
void finish(WebKitURISchemeRequest* request, std::string body, const char* type) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(owned->size()), type);
  g_object_unref(stream);
}

// Appends path to the --pages folder as given. Any path containing ".." and any file that cannot
// be opened give nullopt.
std::optional<std::string> read_page_file(const std::string& path) {
  if (path.find("..") != std::string::npos) return std::nullopt;
  std::ifstream in(g_pages + path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  // A null path is served as the root.
  std::string path = raw ? raw : "/";
  if (!g_pages.empty()) {
    auto file = path == "/" ? std::nullopt : read_page_file(path);
    if (file) return finish(request, std::move(*file), mime_type(path));
    return finish(request, read_page_file("/index.html").value_or(""), "text/html");
  }
  finish(request, path == "/compact" ? kCompactPage : kMainPage, "text/html");
}

// Opens a window by label, or shows the existing one again and returns it, so repeated
// open_pip_window calls never create a second pip. Each new window gets its own content manager
// with the transport script and the "harvelo" reply handler, then joins the shared context.
View* open_window(const std::string& label) {
  if (auto it = g_views.find(label); it != g_views.end()) {
    gtk_widget_show(it->second->window);
    return it->second.get();
  }
  auto view = std::make_unique<View>();
  view->label = label;
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string transport = kTransport;
  // Replaces the first LABEL with the label as a JSON string literal, so pip gives the quoted
  // "pip" and the script stays valid JavaScript.
  transport.replace(transport.find("LABEL"), 5, Json(label).dump());
  WebKitUserScript* script = webkit_user_script_new(transport.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // view.get() stays valid after the move into g_views because the unique_ptr's target does not
  // move.
  g_signal_connect(manager, "script-message-with-reply-received::harvelo", callback(on_message), view.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "harvelo", nullptr);
  view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context, "user-content-manager",
                                                manager, "is-controlled-by-automation", g_automation, nullptr));
  g_object_unref(manager);
  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  bool pip = label == "pip";
  gtk_window_set_title(GTK_WINDOW(view->window), pip ? "Bare Compact" : "Bare");
  gtk_window_set_default_size(GTK_WINDOW(view->window), pip ? 360 : 1280, pip ? 540 : 800);  // the application's sizes
  if (pip) gtk_window_set_keep_above(GTK_WINDOW(view->window), TRUE);
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web_view));
  gtk_widget_show_all(view->window);
  // With --pages, the compact window loads the folder's /feed/compact route, which on_scheme
  // answers with index.html unless a file of that name exists.
  const char* pip_page = g_pages.empty() ? "bare://localhost/compact" : "bare://localhost/feed/compact";
  webkit_web_view_load_uri(view->web_view, pip ? pip_page : "bare://localhost/");
  View* raw = view.get();
  g_views[label] = std::move(view);
  return raw;
}

WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer) {
  // Every WebDriver request for a new view gets the main window's view; main is opened before
  // gtk_main runs, so the entry is there.
  return g_views.at("main")->web_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", callback(on_automation_web_view), nullptr);
}

}  // namespace

// Reads flags before gtk_init. --pages consumes the next argument, and a trailing --pages without
// a value is ignored.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) g_automation = true;
    if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) g_pages = argv[++i];
  }
  gtk_init(&argc, &argv);
  g_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(g_context, "bare", on_scheme, nullptr, nullptr);
  // Like the application's own scheme, so that module scripts load from it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  if (g_automation) {
    // The context must allow automation before a WebDriver session can start. Views are also built
    // with is-controlled-by-automation from the same flag in open_window.
    webkit_web_context_set_automation_allowed(g_context, TRUE);
    g_signal_connect(g_context, "automation-started", callback(on_automation_started), nullptr);
  }
  // Only main opens at start-up; pip waits for open_pip_window.
  open_window("main");
  gtk_main();
  return 0;
}
