"""Every framework command a window is granted runs in the real application (see
framework/COMMANDS.md for the arguments)."""

import json
import os
import time

import harness as h
from test_app import AppTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFESTS = os.path.join(HERE, "..", "..", "config", "permissions", "manifests.json")

NOT_AVAILABLE = "is not available on this platform"
# Native menus, tray icons and images built from a page are not offered on this platform.
RESOURCE_FAMILIES = ("image", "menu", "resources", "tray")
# Granted plugins whose commands arrive with their own modules (notifications, start at login,
# updates); until then they answer "not available" and are not called here.
PLUGINS_OF_THEIR_OWN = ("notification", "autostart", "updater")

# Calls in the order they are made, with valid arguments. "$name" stands for a value the page
# knows only while it runs: a callback id ("$handler"), the listener id of the last
# "plugin:event|listen" ("$eventId"), the resource id of the last "plugin:store|load" ("$rid").
CALLS = [
    ("app|version", {}),
    ("app|name", {}),
    ("app|framework_version", {}),
    ("app|identifier", {}),
    ("app|bundle_type", {}),
    ("app|supports_multiple_windows", {}),
    ("app|register_listener", {"event": "e2e-app", "handler": "$handler"}),
    ("app|remove_listener", {"event": "e2e-app", "handler": "$handler"}),
    ("event|listen", {"event": "e2e-event", "handler": "$handler", "target": {"kind": "Any"}}),
    ("event|emit", {"event": "e2e-event", "payload": {"n": 1}}),
    ("event|emit_to", {"target": {"kind": "WebviewWindow", "label": "main"}, "event": "e2e-event", "payload": 2}),
    ("event|unlisten", {"event": "e2e-event", "eventId": "$eventId"}),
    ("path|resolve_directory", {"directory": "appData"}),
    ("path|resolve", {"paths": ["/tmp", "a", "../b"]}),
    ("path|normalize", {"path": "/a//b/../c/"}),
    ("path|join", {"paths": ["a", "", "b"]}),
    ("path|dirname", {"path": "/a/b/"}),
    ("path|extname", {"path": "a/b.tar.gz"}),
    ("path|basename", {"path": "/a/b.txt", "ext": ".txt"}),
    ("path|is_absolute", {"path": "a/b"}),
    ("webview|get_all_webviews", {}),
    ("webview|webview_position", {}),
    ("webview|webview_size", {}),
    ("webview|internal_toggle_devtools", {}),
    ("webview|webview_hide", {}),
    ("webview|webview_show", {}),
    ("webview|create_webview_window",
     {"label": "e2e-created", "url": "index.html", "width": 320, "height": 240, "visible": False}),
    ("window|get_all_windows", {}),
    ("window|scale_factor", {}),
    ("window|inner_position", {}),
    ("window|outer_position", {}),
    ("window|inner_size", {}),
    ("window|outer_size", {}),
    ("window|is_fullscreen", {}),
    ("window|is_minimized", {}),
    ("window|is_maximized", {}),
    ("window|is_focused", {}),
    ("window|is_decorated", {}),
    ("window|is_resizable", {}),
    ("window|is_maximizable", {}),
    ("window|is_minimizable", {}),
    ("window|is_closable", {}),
    ("window|is_visible", {}),
    ("window|is_enabled", {}),
    ("window|title", {}),
    ("window|current_monitor", {}),
    ("window|primary_monitor", {}),
    ("window|monitor_from_point", {"x": 10, "y": 10}),
    ("window|available_monitors", {}),
    ("window|cursor_position", {}),
    ("window|theme", {}),
    ("window|is_always_on_top", {}),
    ("window|activity_name", {}),
    ("window|scene_identifier", {}),
    ("window|internal_toggle_maximize", {}),
    ("window|internal_toggle_maximize", {}),
    ("window|hide", {}),
    ("window|show", {}),
    ("window|unminimize", {}),
    ("window|set_focus", {}),
    ("window|set_always_on_top", {"value": False}),
    ("window|set_position", {"x": 40, "y": 30}),
    ("window|set_size", {"width": 400, "height": 500, "unit": "logical"}),
    ("window|start_dragging", {}),
    ("log|log", {"level": 3, "message": "e2e: every granted command"}),
    ("os|arch", {}),
    ("os|exe_extension", {}),
    ("os|family", {}),
    ("os|locale", {}),
    ("os|os_type", {}),
    ("os|platform", {}),
    ("os|version", {}),
    ("store|load", {"path": "e2e-commands.json"}),
    ("store|get_store", {"path": "e2e-commands.json"}),
    ("store|set", {"rid": "$rid", "key": "k", "value": [1, 2]}),
    ("store|get", {"rid": "$rid", "key": "k"}),
    ("store|has", {"rid": "$rid", "key": "k"}),
    ("store|keys", {"rid": "$rid"}),
    ("store|values", {"rid": "$rid"}),
    ("store|entries", {"rid": "$rid"}),
    ("store|length", {"rid": "$rid"}),
    ("store|save", {"rid": "$rid"}),
    ("store|delete", {"rid": "$rid", "key": "k"}),
    ("store|clear", {"rid": "$rid"}),
    ("store|reset", {"rid": "$rid"}),
    ("store|reload", {"rid": "$rid"}),
]

# Answers that are errors by nature of the call made here.
EXPECTED_ERRORS = {
    "window|start_dragging": "no mouse button is held down on the window",
}

RUN_CALLS = """
const [calls] = args;
const ipc = window.__harvelo_ipc;
const known = {handler: ipc.transformCallback(() => undefined)};
const fill = (v) => {
  if (typeof v === "string" && v.startsWith("$")) return known[v.slice(1)];
  if (v && typeof v === "object" && !Array.isArray(v))
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x)]));
  return v;
};
const out = [];
for (const [cmd, a] of calls) {
  try {
    const value = await ipc.invoke(cmd, fill(a));
    if (cmd === "plugin:event|listen") known.eventId = value;
    if (cmd === "plugin:store|load") known.rid = value;
    out.push({cmd, ok: true, value: value === undefined ? null : value});
  } catch (e) {
    out.push({cmd, ok: false, value: e});
  }
}
return out;
"""


def manifest_keys():
    with open(MANIFESTS, encoding="utf-8") as f:
        manifests = json.load(f)
    keys = set()
    for name, body in manifests.items():
        plugin = name[5:] if name.startswith("core:") else name
        keys.update(f"{plugin}|{c}" for c in body["commands"])
    return keys


class GrantedCommandsTest(AppTestCase):
    def run_calls(self, session, calls):
        return session.run_async(RUN_CALLS, [[f"plugin:{k}", a] for k, a in calls], timeout=60)

    def check_window(self, session, label, granted):
        """Calls every granted key with valid arguments, then every other key of the manifests."""
        plugin_of = lambda key: key.split("|")[0]
        calls = [(k, a) for k, a in CALLS if k in granted]
        called = {k for k, _ in calls}
        skipped = {k for k in granted if plugin_of(k) in RESOURCE_FAMILIES + PLUGINS_OF_THEIR_OWN}
        self.assertEqual(granted - skipped, called, f"keys granted to {label} without a call in the table")
        answers = self.run_calls(session, calls)
        ran = {}
        for (key, _), answer in zip(calls, answers):
            with self.subTest(window=label, key=key):
                self.assertNotIn(NOT_AVAILABLE, str(answer["value"]))
                self.assertNotIn("not allowed by ACL", str(answer["value"]))
                if key in EXPECTED_ERRORS:
                    self.assertEqual(answer, {"cmd": f"plugin:{key}", "ok": False, "value": EXPECTED_ERRORS[key]})
                else:
                    self.assertTrue(answer["ok"], answer)
            ran[key] = answer["value"]

        # The resource-handle families keep their clear answer.
        families = sorted(k for k in skipped if plugin_of(k) in RESOURCE_FAMILIES)
        for key, answer in zip(families, self.run_calls(session, [(k, {}) for k in families])):
            self.assertEqual(answer["value"], f"Command plugin:{key} {NOT_AVAILABLE}")

        # Whatever is not granted is refused, with the permission check's text.
        others = sorted(manifest_keys() - granted)
        for key, answer in zip(others, self.run_calls(session, [(k, {}) for k in others])):
            self.assertEqual(answer["value"], f"Command plugin:{key} not allowed by ACL")
        return ran

    def test_every_granted_command_runs_in_both_windows(self):
        app = self.start()
        session = app.session()
        main_handle = session.current_window()
        pip_handle, _ = self.open_pip(app, session)

        main_keys = {k for k in manifest_keys() if k.split("|")[0] not in ("sentry",)}
        main_granted = {k for k in main_keys if k not in NOT_GRANTED_TO_MAIN}
        ran = self.check_window(session, "main", main_granted)
        self.assertEqual(ran["app|version"], h.VERSION)
        self.assertEqual(ran["app|name"], "Harvelo")
        self.assertEqual(ran["app|identifier"], "com.harvelo.app")
        self.assertEqual(ran["path|resolve_directory"],
                         os.path.join(self.sandbox.dirs["XDG_DATA_HOME"], "com.harvelo.app"))
        self.assertEqual(ran["path|resolve"], "/tmp/b")
        self.assertEqual(ran["window|scale_factor"], 1)
        self.assertEqual(ran["window|title"], "Harvelo")
        self.assertIn("e2e-created", ran["window|get_all_windows"])
        self.assertEqual([screen(m) for m in ran["window|available_monitors"]], [SCREEN])
        self.assertEqual(screen(ran["window|primary_monitor"]), SCREEN)
        self.assertEqual(screen(ran["window|monitor_from_point"]), SCREEN)

        # The window made from the page exists and is granted nothing.
        handles = h.wait_for(lambda: [x for x in session.window_handles() if x not in (main_handle, pip_handle)],
                             15, 0.05, "the created window's browsing context")
        session.switch_to_window(handles[0])
        h.wait_for(lambda: session.execute("return document.readyState === 'complete'"), 15, 0.05, "its page")
        self.assertEqual(session.execute("return window.__harvelo_ipc.label"), "e2e-created")
        answers = self.run_calls(session, [("window|show", {}), ("app|version", {})])
        self.assertEqual([a["value"] for a in answers], ["Command plugin:window|show not allowed by ACL",
                                                         "Command plugin:app|version not allowed by ACL"])

        session.switch_to_window(pip_handle)
        pip_ran = self.check_window(session, "pip", PIP_GRANTED)
        self.assertEqual(pip_ran["window|scale_factor"], 1)
        self.assertEqual([screen(m) for m in pip_ran["window|available_monitors"]], [SCREEN])

    def test_geometry_round_trips_in_physical_pixels(self):
        app = self.start()
        session = app.session()
        pip_handle, wid = self.open_pip(app, session)
        session.switch_to_window(pip_handle)

        self.assertIsNone(session.invoke("plugin:window|set_size", {"width": 400, "height": 450}))
        h.wait_for(lambda: session.invoke("plugin:window|inner_size") == {"width": 400, "height": 450}, 10, 0.05,
                   "inner_size to answer the new size")
        info = h.wininfo(wid)
        self.assertEqual((info["width"], info["height"]), (400, 450))

        self.assertIsNone(session.invoke("plugin:window|set_position", {"x": 300, "y": 200, "unit": "physical"}))
        h.wait_for(lambda: session.invoke("plugin:window|outer_position") == {"x": 300, "y": 200}, 10, 0.05,
                   "outer_position to answer the new position")
        info = h.wininfo(wid)
        self.assertEqual((info["x"], info["y"]), (300, 200))
        self.assertEqual(screen(session.invoke("plugin:window|current_monitor")), SCREEN)

    def test_path_of_app_data_under_a_fresh_data_folder(self):
        fresh = os.path.join(self.sandbox.root, "fresh-data")
        os.makedirs(fresh)
        app = self.start(extra_env={"XDG_DATA_HOME": fresh})
        session = app.session()
        self.assertEqual(session.invoke("plugin:path|resolve_directory", {"directory": "appData"}),
                         os.path.join(fresh, "com.harvelo.app"))
        self.assertEqual(session.invoke("plugin:path|resolve_directory", {"directory": "appLog", "path": "harvelo.log"}),
                         os.path.join(fresh, "com.harvelo.app", "logs", "harvelo.log"))
        # The log file is where the folder says.
        h.wait_for(lambda: os.path.isfile(os.path.join(fresh, "com.harvelo.app", "logs", "harvelo.log")), 10, 0.05,
                   "the log file in the fresh data folder")


# Xvfb's one screen (see run.sh).
SCREEN = {"position": {"x": 0, "y": 0}, "size": {"width": 1920, "height": 1080}, "scaleFactor": 1}


def screen(monitor):
    """The parts of a monitor that Xvfb fixes; its name and work area are the server's and the
    window manager's to tell, and only checked for shape."""
    assert isinstance(monitor, dict), monitor
    assert isinstance(monitor["name"], str), monitor
    area = monitor["workArea"]
    assert 0 < area["size"]["width"] <= 1920 and 0 < area["size"]["height"] <= 1080, monitor
    return {k: monitor[k] for k in ("position", "size", "scaleFactor")}

# Of the manifests' commands, those "main" is not granted (and the crash-report bridge's, which no
# window is granted).
NOT_GRANTED_TO_MAIN = {
    "app|default_window_icon", "app|set_app_theme", "app|app_show", "app|app_hide",
    "app|fetch_data_store_identifiers", "app|remove_data_store", "app|set_dock_visibility",
    "os|hostname",
    "webview|create_webview", "webview|webview_close", "webview|set_webview_size", "webview|set_webview_position",
    "webview|set_webview_focus", "webview|set_webview_zoom", "webview|set_webview_background_color",
    "webview|set_webview_auto_resize", "webview|reparent", "webview|clear_all_browsing_data", "webview|print",
    "window|create", "window|close", "window|destroy", "window|center", "window|maximize", "window|unmaximize",
    "window|minimize", "window|toggle_maximize", "window|request_user_attention", "window|set_focusable",
    "window|set_enabled", "window|set_resizable", "window|set_maximizable", "window|set_minimizable",
    "window|set_closable", "window|set_title", "window|set_decorations", "window|set_shadow", "window|set_effects",
    "window|set_always_on_bottom", "window|set_visible_on_all_workspaces", "window|set_content_protected",
    "window|set_min_size", "window|set_max_size", "window|set_size_constraints", "window|set_fullscreen",
    "window|set_simple_fullscreen", "window|set_skip_taskbar", "window|set_cursor_grab", "window|set_cursor_visible",
    "window|set_cursor_icon", "window|set_cursor_position", "window|set_ignore_cursor_events", "window|set_icon",
    "window|set_progress_bar", "window|set_overlay_icon", "window|set_badge_count", "window|set_badge_label",
    "window|set_title_bar_style", "window|set_theme", "window|set_background_color", "window|start_resize_dragging",
}

PIP_GRANTED = {
    "event|listen", "event|unlisten", "event|emit", "event|emit_to",
    "log|log",
    *(f"notification|{c}" for c in (
        "is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
        "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
        "list_channels", "delete_channel", "create_channel", "permission_state")),
    *(f"store|{c}" for c in ("load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys",
                             "values", "entries", "length", "reload", "save")),
    "webview|webview_hide", "webview|webview_show",
    *(f"window|{c}" for c in ("available_monitors", "current_monitor", "hide", "inner_size", "is_focused",
                              "is_visible", "outer_position", "scale_factor", "set_always_on_top", "set_focus",
                              "set_position", "set_size", "show", "start_dragging")),
}
