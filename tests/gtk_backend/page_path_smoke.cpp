// The whole page path of the GTK backend under a real display (ctest runs it under xvfb-run):
// two windows load a page of the application's origin whose module script exercises the
// transport, then reports what it saw and asks the program to end. Exit code 0 when every check
// passed, 1 when one failed, 3 when the page never finished.
//
// With "--no-policy" the page is served without its policy header, and the inline script must
// then run (proof that the check bites). With "--fail-setup" the setup hook fails and the
// program must end with code 101.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/platform.hpp"

namespace {

using harvelo::fw::Asset;
using harvelo::fw::Json;

// The header the page is served with unless "--no-policy" is given. script-src 'self' without
// 'unsafe-inline' is what the page's inline-script probe expects to be blocked. The module loaded
// from the same origin still runs; only styles may be inline.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; frame-src 'none'; object-src 'none'";

// page() replaces {SCRIPT} with the module's path. The page loads nothing else, so every check is
// run from that one module.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>smoke</title>
<script type="module" src="/{SCRIPT}"></script></head>
<body><p>Harvelo smoke</p></body></html>
)";

// Both windows load this module and branch on the label baked into the transport. "pip" only
// announces its label and path. "main" runs the whole sequence and ends with "report", then
// "quit_now". Each field of r is checked by name in the quit_now handler, so a renamed field must
// be renamed there too. Any thrown error becomes a report holding only "fatal", which fails the
// first check.
constexpr const char* kSmokeScript = R"JS(
const ipc = window.__harvelo_ipc;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function pip() {
  await ipc.invoke("pip_loaded", {label: ipc.label, path: location.pathname});
}
async function main() {
  const r = {};
  r.label = ipc.label;
  r.enumerable = Object.keys(window).includes("__harvelo_ipc");
  r.frozen = Object.isFrozen(ipc);
  r.replaceable = (() => { try { window.__harvelo_ipc = null; } catch (e) {} return window.__harvelo_ipc !== ipc; })();
  window.__inlineRan = false;
  const s = document.createElement("script");
  s.textContent = "window.__inlineRan = true;";
  document.head.appendChild(s);
  await sleep(50);
  r.inlineRan = window.__inlineRan;
  r.version = await ipc.invoke("plugin:app|version");
  try { await ipc.invoke("no_such_command"); r.notFound = "resolved"; } catch (e) { r.notFound = e; }
  r.echo = await ipc.invoke("echo", {text: "h\u00e9llo \u2028 \u2713 </script>"});
  r.bytes = await ipc.invoke("bytes_sum", new Uint8Array([1, 2, 3, 250]));
  r.worker = await ipc.invoke("from_worker");
  let resolveEvent;
  const gotEvent = new Promise((res) => { resolveEvent = res; });
  const handler = ipc.transformCallback((ev) => resolveEvent(ev));
  r.eventId = await ipc.invoke("plugin:event|listen", {event: "smoke://ping", target: {kind: "Any"}, handler});
  await ipc.invoke("emit_ping");
  r.event = await Promise.race([gotEvent, sleep(3000).then(() => "timeout")]);
  await ipc.invoke("plugin:event|unlisten", {event: "smoke://ping", eventId: r.eventId});
  r.missing = await fetch("/missing.png").then((x) => x.status, () => "error");
  r.charset = document.characterSet;
  for (let i = 0; i < 100; i++) {
    if (await ipc.invoke("pip_seen")) break;
    await sleep(100);
  }
  r.windowOps = await ipc.invoke("window_ops");
  r.popup = window.open("https://example.invalid/") === null;
  location.href = "https://example.invalid/";
  await sleep(500);
  r.stayed = location.href;
  await ipc.invoke("close_pip");
  await sleep(300);
  r.pipAfterClose = await ipc.invoke("pip_state");
  await ipc.invoke("report", r);
  await ipc.invoke("quit_now");
}
(ipc.label === "main" ? main() : pip()).catch((e) => {
  ipc.invoke("report", {fatal: String(e && e.message || e)}).then(() => ipc.invoke("quit_now"));
});
)JS";

// Copies the text into the asset body. The csp defaults to empty, which is also what the page gets
// when the program runs with "--no-policy".
Asset text_asset(std::string body, std::string mime, std::string csp = {}) {
  return Asset{std::vector<uint8_t>(body.begin(), body.end()), std::move(mime), std::move(csp)};
}

// Swaps the first "{SCRIPT}" (8 characters, hence the 8) for the given path. kPage holds the
// marker, so find succeeds.
std::string page(const char* script) {
  std::string html = kPage;
  html.replace(html.find("{SCRIPT}"), 8, script);
  return html;
}

// State shared by invoke handler calls, some of which answer from posted tasks. report, pip_loaded
// and pip are touched under mutex. It is held by shared_ptr, so the handler lambda keeps it alive
// for the app's lifetime.
struct Checks {
  std::mutex mutex;
  Json report;
  // Set by the second window's "pip_loaded" call. The main page polls it through "pip_seen", up to
  // 100 times 100 ms, before going on.
  bool pip_loaded = false;
  Json pip;
  // Cleared by any call whose request is not marked as coming from the local origin. It is checked
  // last in quit_now.
  bool all_local = true;
  int failures = 0;

  // Prints one PASS or FAIL line with the observed value and counts failures. The count alone
  // decides exit code 0 or 1.
  void expect(bool ok, const std::string& what, const Json& seen) {
    std::printf("%s %s (seen: %s)\n", ok ? "PASS" : "FAIL", what.c_str(), seen.dump().c_str());
    if (!ok) ++failures;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool policy = true;
  bool fail_setup = false;  // the setup hook fails: the program must end with 101
  // Any other argument is ignored, and both flags may be given at once. With --fail-setup the
  // build fails first, so the code is 101 either way.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-policy") == 0) policy = false;
    if (std::strcmp(argv[i], "--fail-setup") == 0) fail_setup = true;
  }

  auto checks = std::make_shared<Checks>();
  harvelo::fw::Context context;
  context.identifier = "com.harvelo.smoke";
  context.package.product_name = "Harvelo";
  context.package.version = "2.7.1";
  harvelo::fw::WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Harvelo smoke";
  main_window.width = 640;
  main_window.height = 480;
  main_window.min_width = 320;
  main_window.min_height = 240;
  // Created hidden. Setup shows it, and window_ops later expects is_visible to be true.
  main_window.visible = false;
  main_window.additional_browser_args = "--autoplay-policy=no-user-gesture-required";
  context.windows.push_back(main_window);
  // A 2 by 2 icon needs 2 × 2 × 4 = 16 RGBA bytes, here all set to 200.
  context.default_window_icon.width = 2;
  context.default_window_icon.height = 2;
  context.default_window_icon.rgba.assign(16, 200);
  // The framework commands the page calls, for the application's own pages only.
  context.acl = [](std::string_view key, std::string_view, bool local_origin) {
    // Even these three keys are refused to a page from another origin. The test's own commands are
    // answered by the invoke handler below.
    return local_origin &&
           (key == "plugin:app|version" || key == "plugin:event|listen" || key == "plugin:event|unlisten");
  };
  // Three paths serve the same page, so the main window's index.html and pip's feed/compact both
  // load smoke.js, and only the HTML carries the policy. Any other path, such as the page's fetch
  // of /missing.png, gets nullopt.
  context.assets = [policy](std::string_view path) -> std::optional<Asset> {
    if (path == "/smoke.js") return text_asset(kSmokeScript, "text/javascript");
    if (path == "/" || path == "/index.html" || path == "/feed/compact")
      return text_asset(page("smoke.js"), "text/html", policy ? kPolicy : "");
    return std::nullopt;
  };

  harvelo::fw::Builder builder(harvelo::make_platform_backend());
  // With --fail-setup the hook returns an error before any window is touched. build() then fails
  // and main returns 101.
  builder.setup([fail_setup](const harvelo::fw::AppHandle& app) -> harvelo::fw::Status {
    if (fail_setup) return harvelo::fw::Error{"smoke setup failure"};
    // A failed show is ignored here; window_ops reports the visibility later.
    if (auto main = app.get_window("main")) (void)main->show();
    harvelo::fw::WindowConfig pip;
    pip.label = "pip";
    pip.url = "feed/compact";
    pip.title = "Harvelo smoke — compact";
    pip.width = 360;
    pip.height = 540;
    pip.min_width = 280;
    pip.min_height = 360;
    pip.x = 40;
    pip.y = 40;
    pip.maximizable = false;
    pip.decorations = false;
    // Created hidden, then set always on top and kept off the taskbar, and only then shown.
    pip.visible = false;
    pip.additional_browser_args = "--autoplay-policy=no-user-gesture-required";
    auto created = app.create_window(pip);
    // A failed creation fails setup, and with it the whole build.
    if (!created) return created.error();
    (void)created.value()->set_always_on_top(true);
    (void)created.value()->set_skip_taskbar(true);
    (void)created.value()->show();
    return {};
  });
  // Closing pip is cancelled and turned into a hide. That is why pip_state after close_pip expects
  // the window to exist but be invisible.
  builder.on_window_event([](harvelo::fw::Window& window, harvelo::fw::WindowEvent& event) {
    if (event.kind == harvelo::fw::WindowEvent::Kind::CloseRequested && window.label() == "pip") {
      event.prevent_close();
      (void)window.hide();
    }
  });
  // Returns true for a command it answered and false otherwise. For the false case the page
  // expects no_such_command to be rejected with "Command no_such_command not found".
  builder.invoke_handler([checks, policy](const harvelo::fw::AppHandle& app, const harvelo::fw::InvokeRequest& request,
                                          const harvelo::fw::Responder& responder) {
    const std::string& cmd = request.command;
    if (!request.local_origin) checks->all_local = false;
    const Json* args = request.json();
    if (cmd == "echo") {
      // A missing args object or missing "text" resolves with null. That fails the round-trip
      // check instead of rejecting.
      responder.resolve(args && args->contains("text") ? (*args)["text"] : Json());
    } else if (cmd == "bytes_sum") {
      // The comma operator rejects and still returns true, so the command counts as handled.
      if (!request.is_bytes()) return responder.reject("expected bytes"), true;
      const auto& bytes = std::get<std::vector<uint8_t>>(request.body);
      int sum = 0;
      // For the page's bytes 1, 2, 3, 250 this gives len 4 and sum 256. The int sum holds 256,
      // which a uint8_t could not.
      for (uint8_t b : bytes) sum += b;
      responder.resolve(Json{{"len", bytes.size()}, {"sum", sum}});
    } else if (cmd == "from_worker") {
      // The responder is copied into the posted task and resolved 20 ms later from there, after
      // this handler has already returned true.
      app.runtime().post([responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        responder.resolve("answered on a worker");
      });
    } else if (cmd == "emit_ping") {
      // Only the main window's emit decides the answer. The emit to a label with no window has its
      // result dropped; the page only checks that main still gets its event.
      auto status = app.emit_to("main", "smoke://ping", Json{{"n", 1}, {"s", "line\u2028sep"}});
      (void)app.emit_to("nowhere", "smoke://ping", nullptr);
      if (status) {
        responder.resolve(nullptr);
      } else {
        responder.reject(status.error().text);
      }
    } else if (cmd == "pip_loaded") {
      std::lock_guard lock(checks->mutex);
      checks->pip_loaded = true;
      checks->pip = args ? *args : Json();
      responder.resolve(nullptr);
    } else if (cmd == "pip_seen") {
      std::lock_guard lock(checks->mutex);
      // Read under the lock, because pip_loaded is set by the other window's calls.
      responder.resolve(checks->pip_loaded);
    } else if (cmd == "window_ops") {
      // From a worker thread: every operation goes through the loop.
      app.runtime().post([app, responder] {
        auto main = app.get_window("main");
        // Returns void from the task; the page receives the rejection.
        if (!main) return responder.reject("no main window");
        Json out;
        auto visible = main->is_visible();
        // Each query stores either its value or the error text. A failing query then shows up in
        // the report instead of ending the task.
        out["visible"] = visible ? Json(visible.value()) : Json(visible.error().text);
        (void)main->set_size({700, 500});
        auto scale = main->scale_factor();
        out["scale"] = scale ? Json(scale.value()) : Json(scale.error().text);
        auto monitor = main->primary_monitor();
        // primary_monitor can succeed with an empty result. The monitor key is then left out, and
        // the "primary monitor" check fails.
        if (monitor && monitor.value())
          out["monitor"] = Json{{"width", monitor.value()->width},
                                {"height", monitor.value()->height},
                                {"scale", monitor.value()->scale_factor}};
        auto position = main->outer_position();
        if (position) out["position"] = Json{{"x", position.value().x}, {"y", position.value().y}};
        auto minimized = main->is_minimized();
        out["minimized"] = minimized ? Json(minimized.value()) : Json(minimized.error().text);
        responder.resolve(out);
      });
    } else if (cmd == "close_pip") {
      auto pip = app.get_window("pip");
      if (!pip) return responder.reject("no pip"), true;
      // The on_window_event hook above intercepts this close. Success means a close was requested,
      // not that the window is gone.
      auto status = pip->close();
      if (status) {
        responder.resolve(nullptr);
      } else {
        responder.reject(status.error().text);
      }
    } else if (cmd == "pip_state") {
      auto pip = app.get_window("pip");
      Json out{{"exists", pip != nullptr}};
      if (pip) {
        auto visible = pip->is_visible();
        out["visible"] = visible ? Json(visible.value()) : Json(visible.error().text);
      }
      responder.resolve(out);
    } else if (cmd == "report") {
      std::lock_guard lock(checks->mutex);
      // A later report replaces an earlier one.
      checks->report = args ? *args : Json();
      responder.resolve(nullptr);
    } else if (cmd == "quit_now") {
      // Runs every check against the stored report, prints the summary, resolves the call and then
      // asks the app to exit with 0 or 1.
      std::lock_guard lock(checks->mutex);
      const Json& r = checks->report;
      // A missing key gives a null Json, so an absent field fails its equality check rather than
      // throwing.
      auto get = [&](const char* key) { return r.contains(key) ? r[key] : Json(); };
      checks->expect(!r.contains("fatal"), "page ran to the end", get("fatal"));
      checks->expect(get("label") == "main", "label baked into the transport", get("label"));
      checks->expect(get("enumerable") == false, "transport is not enumerable", get("enumerable"));
      checks->expect(get("frozen") == true, "transport is frozen", get("frozen"));
      checks->expect(get("replaceable") == false, "transport cannot be replaced", get("replaceable"));
      if (policy) {
        checks->expect(get("inlineRan") == false, "policy header blocks inline script", get("inlineRan"));
      } else {
        checks->expect(get("inlineRan") == true, "without the policy header inline script runs", get("inlineRan"));
      }
      checks->expect(get("version") == "2.7.1", "plugin:app|version", get("version"));
      checks->expect(get("notFound") == "Command no_such_command not found", "unknown command rejected",
                     get("notFound"));
      checks->expect(get("echo") == "h\u00e9llo \u2028 \u2713 </script>", "JSON round trip", get("echo"));
      // 1 + 2 + 3 + 250 = 256, over four bytes.
      checks->expect(get("bytes") == Json{{"len", 4}, {"sum", 256}}, "raw bytes call", get("bytes"));
      checks->expect(get("worker") == "answered on a worker", "answer from a worker thread", get("worker"));
      Json event = get("event");
      // The event must carry the id returned by plugin:event|listen and the exact payload sent by
      // emit_ping, line separator included.
      checks->expect(event.is_object() && event.value("event", "") == "smoke://ping" &&
                         event.value("id", Json()) == get("eventId") &&
                         event.value("payload", Json()) == Json{{"n", 1}, {"s", "line\u2028sep"}},
                     "event delivered to the listener", event);
      // A path the asset callback has no answer for may surface as a 404 status or as a fetch
      // failure; either passes.
      checks->expect(get("missing") == "error" || get("missing") == 404, "missing file refused", get("missing"));
      checks->expect(get("charset") == "UTF-8", "page decoded as UTF-8", get("charset"));
      checks->expect(checks->pip_loaded && checks->pip.value("label", "") == "pip" &&
                         checks->pip.value("path", "") == "/feed/compact",
                     "second window loaded its page", checks->pip);
      Json ops = get("windowOps");
      checks->expect(ops.is_object() && ops.value("visible", Json()) == true, "main shown by setup", ops);
      checks->expect(ops.is_object() && ops.contains("monitor") && ops["monitor"].value("width", 0) > 0,
                     "primary monitor", ops);
      checks->expect(get("popup") == true, "pop-up windows refused", get("popup"));
      // Navigating to another origin must leave location at the application's own index.html.
      checks->expect(get("stayed") == "harvelo://localhost/index.html", "navigation to another origin refused",
                     get("stayed"));
      Json after = get("pipAfterClose");
      checks->expect(after == Json{{"exists", true}, {"visible", false}}, "close of pip turned into a hide", after);
      checks->expect(checks->all_local, "every call came from the application's origin", checks->all_local);
      std::printf("%s\n", checks->failures == 0 ? "SMOKE OK" : "SMOKE FAILED");
      std::fflush(stdout);
      // Resolved before exit, so the page's call completes.
      responder.resolve(nullptr);
      (void)app.exit(checks->failures == 0 ? 0 : 1);
    } else {
      return false;
    }
    return true;
  });

  // build runs the setup hook. A setup error, including the --fail-setup one, ends the program
  // here with 101 before any window loop runs.
  auto built = builder.build(std::move(context));
  if (!built) {
    std::fprintf(stderr, "Failed to setup app: %s\n", built.error().text.c_str());
    return 101;
  }
  harvelo::fw::App app = std::move(built.value());
  // A detached watchdog. If the page has not quit within 40 s, it prints SMOKE TIMEOUT and exits
  // the app with 3. The handle is copied into the thread.
  std::thread([handle = app.handle()] {
    std::this_thread::sleep_for(std::chrono::seconds(40));
    std::printf("SMOKE TIMEOUT\n");
    std::fflush(stdout);
    (void)handle.exit(3);
  }).detach();
  // Returns the code given to app.exit: 0, 1 or 3.
  return app.run();
}
