"""End-to-end tests of the real application under a private X server (see run.sh)."""

import json
import os
import re
import signal
import stat
import subprocess
import time
import unittest

import harness as h
import webdriver
from webdriver import ScriptError, WebDriverError

LOG_LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(ERROR|WARN|INFO)\]\[[^\]]+\] .*$")

# Listeners of the test's own, registered through the page transport: they record every
# delivery of the named events in window.__e2e[event].
RECORD_EVENTS = """
const ipc = window.__harvelo_ipc;
window.__e2e = window.__e2e || {};
for (const name of args[0]) {
  window.__e2e[name] = [];
  const handler = ipc.transformCallback((e) => window.__e2e[name].push(e.payload));
  await ipc.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler});
}
return null;
"""


class AppTestCase(unittest.TestCase):
    automation = True

    def setUp(self):
        self.sandbox = h.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.apps = []

    def start(self, automation=None, args=(), extra_env=None, binary=None):
        app = h.App(self.sandbox, automation=self.automation if automation is None else automation, args=args,
                    extra_env=extra_env, binary=binary)
        self.apps.append(app)
        self.addCleanup(app.stop)
        return app

    def main_window(self, app):
        wid = h.find_window(app.pid, h.MAIN_TITLE)
        h.wait_for(lambda: h.is_viewable(wid), 15, 0.05, '"main" to be mapped')
        return wid

    def open_pip(self, app, session):
        """Opens the compact window from "main"; answers (pip window handle, X window id), with the
        session still on "main"."""
        main_handle = session.current_window()
        self.assertIsNone(session.invoke("open_pip_window"))
        handles = h.wait_for(lambda: [x for x in session.window_handles() if x != main_handle], 15, 0.05,
                             "the compact window's browsing context")
        self.assertEqual(len(handles), 1)
        wid = h.find_window(app.pid, h.PIP_TITLE)
        # The page shows its window itself once placed.
        h.wait_for(lambda: h.is_viewable(wid), 15, 0.05, '"pip" to be mapped')
        session.switch_to_window(handles[0])
        h.wait_for(lambda: session.execute("return !!window.harveloPip && window.harveloPip.visible()"), 15, 0.05,
                   "the compact page to report itself visible")
        session.switch_to_window(main_handle)
        return handles[0], wid

    def read_log(self):
        with open(self.sandbox.log_file, encoding="utf-8") as f:
            return f.read().splitlines()


class StartTest(AppTestCase):
    def test_main_window_at_start(self):
        watcher = h.MapWatcher(self.sandbox.root)
        self.addCleanup(watcher.stop)
        app = self.start()
        session = app.session()
        wid = self.main_window(app)

        self.assertEqual(h.windows_titled(app.pid, h.MAIN_TITLE), [wid], 'exactly one window titled "Harvelo"')
        info = h.wininfo(wid)
        self.assertEqual((info["width"], info["height"]), (1280, 800))
        self.assertEqual(h.normal_hints(wid)["min"], (1024, 640))

        # Let any late start-up work settle, then count how often its frame was mapped.
        frame = h.toplevel_ancestor(wid)
        h.wait_for(lambda: watcher.map_count(frame) >= 1, 5, 0.05, "the map notification of the main frame")
        time.sleep(0.5)
        self.assertEqual(watcher.map_count(frame), 1, '"main" is mapped exactly once at start-up')
        self.assertEqual(watcher.manage_count(wid), 1, '"main" is mapped exactly once at start-up')

        # The window manager keeps the window at or above its minimum size.
        subprocess.run(["xdotool", "windowsize", str(wid), "600", "400"], check=True, timeout=10)
        h.wait_for(lambda: (h.wininfo(wid)["width"], h.wininfo(wid)["height"]) != (1280, 800), 3, 0.05,
                   "the window manager to apply the resize")
        info = h.wininfo(wid)
        self.assertGreaterEqual(info["width"], 1024)
        self.assertGreaterEqual(info["height"], 640)

        loc = session.execute("return {href: location.href, protocol: location.protocol, host: location.host}")
        self.assertEqual(loc["protocol"], "harvelo:")
        self.assertEqual(loc["host"], "localhost")
        self.assertTrue(loc["href"].startswith("harvelo://localhost/"), loc["href"])
        self.assertEqual(session.execute("return window.__harvelo_ipc.label"), "main")
        self.assertEqual(session.execute("return document.title"), "Harvelo")
        # A page taller than its window shows a scrollbar whose fading keeps the window repainting.
        fits = session.execute("const e = document.documentElement;"
                               "return [e.scrollHeight, innerHeight, e.scrollWidth, innerWidth];")
        self.assertLessEqual(fits[0], fits[1], f"the start page fits its window: {fits}")
        self.assertLessEqual(fits[2], fits[3], f"the start page fits its window: {fits}")

        self.assertTrue(os.path.isfile(self.sandbox.log_file), self.sandbox.log_file)
        self.assertIsNone(app.proc.poll())

    def test_log_lines_and_overflow_warning(self):
        app = self.start()
        session = app.session()
        main = session.current_window()
        pip, _ = self.open_pip(app, session)
        session.switch_to_window(pip)
        self.assertIsNone(session.invoke("pip_closing"))
        session.switch_to_window(main)
        sent = session.run_async(
            "const calls = [];"
            "for (let i = 0; i < 201; i++) calls.push(window.__harvelo_ipc.invoke('broadcast_alert', "
            "{alert: {id: 'o' + i, symbol: 'NQ', type: 'overflow'}}));"
            "await Promise.all(calls); return calls.length;")
        self.assertEqual(sent, 201)

        def warning():
            return [l for l in self.read_log() if "PiP buffer exceeded 200, dropped 1 oldest entries" in l]

        lines = h.wait_for(warning, 10, 0.05, "the buffer overflow warning in the log")
        self.assertEqual(len(lines), 1)
        self.assertIn("[WARN][app_lib::commands::pip] [broadcast_alert]", lines[0])
        log = self.read_log()
        self.assertGreater(len(log), 0)
        for line in log:
            self.assertRegex(line, LOG_LINE)


    def test_log_file_that_is_a_pipe_or_a_link_is_moved_aside(self):
        for kind in ("pipe", "link"):
            with self.subTest(kind=kind):
                # A sandbox of its own: a leftover instance would take over the launch.
                self.sandbox = h.Sandbox()
                self.addCleanup(self.sandbox.cleanup)
                log = self.sandbox.log_file
                os.makedirs(os.path.dirname(log))
                elsewhere = os.path.join(self.sandbox.root, "elsewhere.txt")
                with open(elsewhere, "w") as f:
                    f.write("not the log\n")
                if kind == "pipe":
                    os.mkfifo(log)
                else:
                    os.symlink(elsewhere, log)
                app = self.start(automation=False)
                self.main_window(app)
                self.assertTrue(os.path.isfile(log) and not os.path.islink(log), kind)
                h.wait_for(lambda: os.path.getsize(log) > 0, 10, 0.05, "the first log line")
                aside = [n for n in os.listdir(os.path.dirname(log)) if n.startswith("harvelo.log.corrupt-")]
                self.assertEqual(len(aside), 1, aside)
                moved = os.path.join(os.path.dirname(log), aside[0])
                self.assertTrue(os.path.islink(moved) if kind == "link" else stat.S_ISFIFO(os.lstat(moved).st_mode))
                with open(elsewhere) as f:
                    self.assertEqual(f.read(), "not the log\n")
                app.stop()


class PageTest(AppTestCase):
    def test_policy_refuses_inline_script_and_version(self):
        app = self.start()
        session = app.session()
        result = session.run_async("""
            const violations = [];
            document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
            const s = document.createElement("script");
            s.textContent = "window.__e2eInlineRan = true;";
            document.head.appendChild(s);
            await new Promise((r) => setTimeout(r, 100));
            return {ran: window.__e2eInlineRan === true, violations};
        """)
        self.assertFalse(result["ran"], "an inline script ran despite the page's policy")
        self.assertTrue(any(v.startswith("script-src") for v in result["violations"]), result["violations"])
        # Scripts of the page's own origin still run: the page is alive and mounted.
        self.assertTrue(session.execute("return typeof window.harveloDemo.relay === 'function'"))

        self.assertEqual(session.invoke("plugin:app|version"), h.VERSION)

    def test_unknown_command_is_rejected(self):
        app = self.start()
        session = app.session()
        with self.assertRaises(ScriptError) as caught:
            session.invoke("nope")
        self.assertEqual(caught.exception.value, "Command nope not found")
        # The rejection reaches the page as a string, not an Error object.
        kind = session.run_async(
            "try { await window.__harvelo_ipc.invoke('nope', {}); return 'resolved'; }"
            " catch (e) { return typeof e; }")
        self.assertEqual(kind, "string")


class DriverLaunchTest(AppTestCase):
    def test_webdriver_starts_the_application(self):
        """WebKitWebDriver itself starts the program with "--automation" and drives "main"."""
        port = h.free_port()
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.sandbox.env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        h.remember_group(driver.pid)
        self.addCleanup(h.end_group, driver)
        caps = {"webkitgtk:browserOptions": {"binary": h.BIN, "args": ["--automation"]}}

        def attach():
            try:
                return webdriver.Session(f"http://127.0.0.1:{port}", caps, timeout=20)
            except (WebDriverError, OSError):
                return None

        session = h.wait_for(attach, 30, 0.1, "a WebDriver session")
        self.assertEqual(session.capabilities.get("browserName"), "Harvelo")
        self.assertEqual(session.capabilities.get("browserVersion"), h.VERSION)
        apps = [p for p, comm in h.process_tree(driver.pid) if comm == "harvelo"]
        self.assertEqual(len(apps), 1, h.process_tree(driver.pid))
        h.wait_for(lambda: session.execute("return document.readyState === 'complete'"), 15, 0.05, "the start page")
        self.assertEqual(session.execute("return window.__harvelo_ipc.label"), "main")
        self.assertEqual(session.invoke("plugin:app|version"), h.VERSION)
        wid = h.find_window(apps[0], h.MAIN_TITLE)
        h.wait_for(lambda: h.is_viewable(wid), 15, 0.05, '"main" to be mapped')
        session.delete()


class PageListenersTest(AppTestCase):
    def test_listeners_of_a_page_go_with_it(self):
        app = self.start()
        session = app.session()
        register = """
const ipc = window.__harvelo_ipc;
window.__calls = [];
const ids = [];
for (let i = 0; i < args[0]; i++) ids.push(ipc.transformCallback((e) => window.__calls.push([i, e.event])));
if (args[1]) {
  for (const handler of ids) {
    await ipc.invoke("plugin:event|listen", {event: "e2e://page", target: {kind: "Any"}, handler});
    await ipc.invoke("plugin:app|register_listener", {event: "e2e://app", handler});
  }
}
return ids;
"""
        emit = """
await window.__harvelo_ipc.invoke("plugin:event|emit", {event: "e2e://page", payload: 1});
await window.__harvelo_ipc.invoke("plugin:event|emit", {event: "e2e://app", payload: 2});
await new Promise((r) => setTimeout(r, 300));
return window.__calls;
"""
        ids = session.run_async(register, 3, True)
        self.assertEqual(len(session.run_async(emit)), 6)

        # The reloaded page has callbacks with the same ids but listens to nothing: nothing reaches them.
        session.execute("location.reload(); return null;")
        h.wait_for(lambda: session.execute("return document.readyState === 'complete' && !window.__calls"), 15, 0.05,
                   "the page to reload")
        self.assertEqual(session.run_async(register, 3, False), ids)
        self.assertEqual(session.run_async(emit), [])

        # Its own listeners, registered again, are called once each.
        session.run_async(register, 3, True)
        self.assertEqual(len(session.run_async(emit)), 6)


class LifeCycleTest(AppTestCase):
    def test_close_hides_main_and_quit_app_exits_zero(self):
        app = self.start()
        session = app.session()
        wid = self.main_window(app)

        h.close_window(wid)
        h.wait_for(lambda: h.is_unmapped(wid), 10, 0.05, '"main" to be unmapped after a close request')
        # Still there a little later: the close was turned into a hide.
        time.sleep(0.5)
        self.assertIsNone(app.proc.poll(), "the process ended on a close request")
        self.assertEqual(h.windows_titled(app.pid, h.MAIN_TITLE), [wid], "the window was destroyed")
        self.assertEqual(session.execute("return document.readyState"), "complete")

        # Not waiting for the answer: the process may end before it is sent.
        try:
            session.execute("window.__harvelo_ipc.invoke('quit_app').catch(() => {}); return null;")
        except (WebDriverError, OSError):
            pass  # the web view went away with the process
        self.assertEqual(app.wait_exit(15), 0)

    def second_launch(self, args):
        started = time.monotonic()
        r = subprocess.run([h.BIN, *args], env=self.sandbox.env(), capture_output=True, timeout=20,
                           stdin=subprocess.DEVNULL)
        return r.returncode, time.monotonic() - started, r

    def assert_main_in_front(self, wid):
        h.wait_for(lambda: h.is_viewable(wid), 10, 0.05, '"main" to be mapped again')
        h.wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in h.net_wm_state(wid), 10, 0.05,
                   "_NET_WM_STATE_HIDDEN to go")
        h.wait_for(lambda: h.active_window() == wid, 10, 0.05, '"main" to become the active window')

    def test_second_launch_brings_back_minimized_main(self):
        app = self.start(automation=False)
        wid = self.main_window(app)
        subprocess.run(["xdotool", "windowminimize", str(wid)], check=True, timeout=10)
        h.wait_for(lambda: "_NET_WM_STATE_HIDDEN" in h.net_wm_state(wid), 10, 0.05, '"main" to be minimized')
        self.assertNotEqual(h.active_window(), wid)

        code, took, r = self.second_launch(["--open", "something", "extra argument"])
        self.assertEqual(code, 0, r.stderr)
        print(f"\n    second launch ended after {took:.2f}s", end=" ")
        self.assertLess(took, 15)
        self.assert_main_in_front(wid)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(h.windows_titled(app.pid, h.MAIN_TITLE), [wid])

    def test_second_launch_brings_back_hidden_main(self):
        app = self.start(automation=False)
        wid = self.main_window(app)
        h.close_window(wid)
        h.wait_for(lambda: h.is_unmapped(wid), 10, 0.05, '"main" to be hidden')

        code, _, r = self.second_launch(["--automation", "x"])
        self.assertEqual(code, 0, r.stderr)
        self.assert_main_in_front(wid)
        self.assertIsNone(app.proc.poll())


class CompactWindowTest(AppTestCase):
    def test_compact_window_properties(self):
        app = self.start()
        session = app.session()
        _, wid = self.open_pip(app, session)

        self.assertEqual(h.windows_titled(app.pid, h.PIP_TITLE), [wid])
        hints = h.motif_hints(wid)
        self.assertIsNotNone(hints, "no _MOTIF_WM_HINTS")
        self.assertTrue(hints[0] & 0x2, f"decorations flag not set: {hints}")
        self.assertEqual(hints[2], 0, f"decorations: {hints}")
        state = h.net_wm_state(wid)
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        info = h.wininfo(wid)
        self.assertEqual((info["width"], info["height"]), (360, 540))
        self.assertEqual((info["x"], info["y"]), (1528, 444))
        self.assertEqual(h.normal_hints(wid)["min"], (280, 360))
        # The main window is untouched.
        self.assertTrue(h.is_viewable(h.find_window(app.pid, h.MAIN_TITLE)))

    def test_pages_are_drawn_without_accelerated_compositing(self):
        # Composited on software GL, each page's process would load GL ES and hold tens of MiB
        # more for pages this simple.
        app = self.start()
        session = app.session()
        self.open_pip(app, session)
        web = [pid for pid, comm in h.process_tree(app.pid) if comm.startswith("WebKitWebProces")]
        self.assertEqual(len(web), 2, h.process_tree(app.pid))
        for pid in web:
            with open(f"/proc/{pid}/maps") as f:
                gles = sorted({line.split()[-1] for line in f if "libGLESv2" in line})
            self.assertEqual(gles, [], f"web process {pid} maps GL ES")

    def test_a_compact_window_moved_by_the_user_is_saved(self):
        app = self.start()
        session = app.session()
        pip_handle, wid = self.open_pip(app, session)
        session.switch_to_window(pip_handle)
        state_file = os.path.join(self.sandbox.dirs["XDG_DATA_HOME"], "com.harvelo.app", "pip-state.json")

        # The window manager moves it: the page hears of it and keeps the new place.
        subprocess.run(["xdotool", "windowmove", str(wid), "200", "150"], check=True, timeout=10)
        moved = h.wait_for(lambda: (lambda p: p if p != {"x": 1528, "y": 444} else None)(
            session.invoke("plugin:window|outer_position")), 10, 0.05, "the window manager to move the window")

        def saved():
            try:
                with open(state_file, encoding="utf-8") as f:
                    geometry = json.load(f).get("geometry")
            except (OSError, ValueError):
                return None
            return geometry if geometry and (geometry["x"], geometry["y"]) == (moved["x"], moved["y"]) else None

        geometry = h.wait_for(saved, 10, 0.05, f"{moved} in pip-state.json")
        self.assertEqual((geometry["width"], geometry["height"]), (360, 540))

    def test_relay_visibility_and_permissions(self):
        app = self.start()
        session = app.session()
        main = session.current_window()
        pip, wid = self.open_pip(app, session)

        session.switch_to_window(pip)
        self.assertEqual(session.execute("return [location.protocol, location.host, location.pathname]"),
                         ["harvelo:", "localhost", "/feed/compact"])
        self.assertEqual(session.execute("return window.__harvelo_ipc.label"), "pip")
        session.run_async(RECORD_EVENTS, ["new-alert", "pip://visibility"])

        # Permissions of "pip".
        with self.assertRaises(ScriptError) as caught:
            session.invoke("plugin:window|unminimize")
        self.assertEqual(caught.exception.value, "Command plugin:window|unminimize not allowed by ACL")
        self.assertIsNone(session.invoke("set_pip_geometry", {"x": 1528, "y": 444, "width": 360, "height": 540}))

        # Alerts relayed while the page is not ready wait for it.
        self.assertIsNone(session.invoke("pip_closing"))
        session.switch_to_window(main)
        alerts = [{"id": f"e2e-{i}", "symbol": "ES", "type": "breakout", "created_at": f"2025-01-0{i}T10:00:00Z"}
                  for i in (1, 2, 3)]
        # Given newest first: the relay sends them oldest first.
        self.assertEqual(session.run_async("return await window.harveloDemo.relay(args[0]);", alerts[::-1]),
                         {"sent": 3, "failed": []})
        session.switch_to_window(pip)
        time.sleep(0.3)
        self.assertEqual(session.execute("return window.__e2e['new-alert'].length"), 0,
                         "alerts reached the page before it was ready")
        self.assertIsNone(session.invoke("pip_ready"))
        got = h.wait_for(lambda: (lambda a: a if len(a) >= 3 else None)(
            session.execute("return window.__e2e['new-alert'].map((a) => a.id)")), 10, 0.05, "the buffered alerts")
        self.assertEqual(got, ["e2e-1", "e2e-2", "e2e-3"])

        # Once ready, a new alert arrives at once.
        session.switch_to_window(main)
        self.assertEqual(session.run_async("return await window.harveloDemo.relay(args[0]);",
                                           [{"id": "e2e-4", "symbol": "CL", "type": "spike"}]),
                         {"sent": 1, "failed": []})
        session.switch_to_window(pip)
        got = h.wait_for(lambda: (lambda a: a if len(a) >= 4 else None)(
            session.execute("return window.__e2e['new-alert'].map((a) => a.id)")), 5, 0.05, "the fourth alert")
        self.assertEqual(got, ["e2e-1", "e2e-2", "e2e-3", "e2e-4"])
        h.wait_for(lambda: len(session.execute("return window.harveloPip.alerts()")) == 4, 5, 0.05,
                   "the page's own list to hold the four alerts")
        self.assertEqual([a["id"] for a in session.execute("return window.harveloPip.alerts()")],
                         ["e2e-4", "e2e-3", "e2e-2", "e2e-1"])

        # Closing the compact window hides it and tells its page once.
        self.assertTrue(session.execute("return window.harveloPip.visible()"))
        session.execute("window.__e2e['pip://visibility'] = []; return null;")
        h.close_window(wid)
        h.wait_for(lambda: h.is_unmapped(wid), 10, 0.05, '"pip" to be unmapped')
        h.wait_for(lambda: session.execute("return window.harveloPip.visible() === false"), 5, 0.05,
                   "the page to hear it is hidden")
        time.sleep(0.5)
        self.assertEqual(session.execute("return window.__e2e['pip://visibility']"), [False])
        self.assertEqual(h.windows_titled(app.pid, h.PIP_TITLE), [wid], "the compact window was destroyed")
        self.assertTrue(h.is_viewable(h.find_window(app.pid, h.MAIN_TITLE)))
        self.assertIsNone(app.proc.poll())

    def test_compact_page_whose_web_process_ends_before_its_first_load(self):
        app = self.start()
        session = app.session()
        web_processes = lambda: {p for p, comm in h.process_tree(app.pid) if comm.startswith("WebKitWebProc")}  # noqa: E731
        before = web_processes()

        # The compact window's web process is held still as soon as it exists, before its page
        # can commit or announce itself; alerts relayed meanwhile wait for the page.
        session.execute("window.__harvelo_ipc.invoke('open_pip_window'); return null;")
        # (Not before it has told the shell its process id: an auxiliary process that ends
        # during that handshake takes the shell down with it, inside the engine.)
        new = h.wait_for(lambda: web_processes() - before, 15, 0.002, "the compact window's web process")
        h.wait_for(lambda: all(len(os.listdir(f"/proc/{pid}/task")) >= 4 for pid in new), 15, 0.001,
                   "the web process to start its threads")
        for pid in new:
            os.kill(pid, signal.SIGSTOP)
        h.find_window(app.pid, h.PIP_TITLE)
        alerts = [{"id": f"early-{i}", "symbol": "ES", "type": "breakout"} for i in (1, 2, 3)]
        self.assertEqual(session.run_async("return await window.harveloDemo.relay(args[0]);", alerts[::-1]),
                         {"sent": 3, "failed": []})
        for pid in new:
            os.kill(pid, signal.SIGKILL)

        # The window loads its own page again, which announces itself and receives the alerts. (The
        # driver's session does not outlive a crash in one of its browsing contexts: the log and a
        # new session tell.)
        h.wait_for(lambda: any("[pip_ready] flushing 3 buffered alerts" in line for line in self.read_log()), 15,
                   0.05, "the reloaded compact page to announce itself and take the held alerts")
        self.assertTrue(any("the web process of window pip ended" in line for line in self.read_log()))
        h.end_group(app.driver)
        app.driver, app._session = None, None
        session = app.session()
        pip = h.wait_for(lambda: [x for x in session.window_handles() if x != session.current_window()], 15, 0.05,
                         "the compact window's browsing context")[0]
        session.switch_to_window(pip)
        self.assertEqual(session.execute("return location.href"), "harvelo://localhost/feed/compact")
        got = h.wait_for(lambda: (lambda a: a if len(a) >= 3 else None)(
            session.execute("return window.harveloPip.alerts().map((a) => a.id)")), 15, 0.05, "the held alerts")
        self.assertEqual(got, ["early-3", "early-2", "early-1"])
        self.assertIsNone(app.proc.poll())

    def test_bursts_arrive_whole_and_in_order(self):
        app = self.start()
        session = app.session()
        main = session.current_window()
        pip, _ = self.open_pip(app, session)
        session.switch_to_window(pip)
        session.run_async(RECORD_EVENTS, ["new-alert", "e2e://own"])

        # Alerts from "main" far faster than the compact page takes them in: none lost, in order.
        count = 3000
        session.switch_to_window(main)
        failed = session.run_async("""
const calls = [];
for (let i = 0; i < args[0]; i++)
  calls.push(window.__harvelo_ipc.invoke("broadcast_alert", {alert: {id: `burst-${i}`, symbol: "ES", type: "spike"}}));
return (await Promise.allSettled(calls)).filter((r) => r.status === "rejected").length;
""", count, timeout=120)
        self.assertEqual(failed, 0)
        session.switch_to_window(pip)
        h.wait_for(lambda: session.execute("return window.__e2e['new-alert'].length") >= count, 60, 0.1,
                   "the burst of alerts")
        time.sleep(0.3)
        self.assertEqual(session.execute("return window.__e2e['new-alert'].map((a) => a.id)"),
                         [f"burst-{i}" for i in range(count)])
        h.wait_for(lambda: session.execute("return window.harveloPip.alerts().length") == 500, 10, 0.05,
                   "the page's list to be full")
        self.assertEqual(session.execute("return window.harveloPip.alerts()[0].id"), f"burst-{count - 1}")

        # A page calling while its own events queue up: every call answered, every event delivered, in order.
        answered = session.run_async("""
const calls = [];
for (let i = 0; i < args[0]; i++) calls.push(window.__harvelo_ipc.invoke("plugin:event|emit", {event: "e2e://own", payload: i}));
return (await Promise.allSettled(calls)).filter((r) => r.status === "fulfilled").length;
""", 1000, timeout=120)
        self.assertEqual(answered, 1000)
        h.wait_for(lambda: session.execute("return window.__e2e['e2e://own'].length") >= 1000, 10, 0.05,
                   "the page's own events")
        self.assertEqual(session.execute("return window.__e2e['e2e://own']"), list(range(1000)))

        # Events that take the page 20 ms each run in slices of their own; the answer to a call
        # made after they were sent still comes after every one of them.
        order = session.run_async("""
const ipc = window.__harvelo_ipc;
const order = [];
const handler = ipc.transformCallback((e) => {
  const until = performance.now() + 20;
  while (performance.now() < until) {}
  order.push(e.payload);
});
await ipc.invoke("plugin:event|listen", {event: "e2e://slow", target: {kind: "Any"}, handler});
const sent = [];
for (let i = 0; i < 50; i++) sent.push(ipc.invoke("plugin:event|emit", {event: "e2e://slow", payload: i}));
const answered = ipc.invoke("is_pip_visible").then(() => order.push("answer"));
await Promise.all(sent);
await answered;
return order;
""", timeout=60)
        self.assertEqual(order, list(range(50)) + ["answer"])
        self.assertIsNone(app.proc.poll())


if __name__ == "__main__":
    unittest.main()


class ChimeTest(AppTestCase):
    def test_unfocused_compact_page_plays_the_chime_on_the_device(self):
        # SDL's disk driver stands in for the sound card: what the device plays lands in a file.
        device = os.path.join(self.sandbox.root, "audio-device.raw")
        app = self.start(extra_env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": device})
        session = app.session()
        main = session.current_window()
        pip, _ = self.open_pip(app, session)
        self.assertIsNone(session.invoke("focus_main_window"))
        session.switch_to_window(pip)
        h.wait_for(lambda: session.execute("return !document.hasFocus()"), 10, 0.05, "the compact page to lose focus")
        session.switch_to_window(main)
        alert = {"id": "chime-1", "symbol": "NQ", "type": "proximity", "created_at": "2025-01-01T10:00:00Z"}
        session.run_async("return await window.harveloDemo.relay(args[0]);", [alert])
        session.switch_to_window(pip)
        h.wait_for(lambda: session.execute("return window.harveloPip.soundRequests()") == 1, 10, 0.05,
                   "the compact page to ask for the chime")
        # Tone 1 + tone 2: 5,520 samples at 48 kHz; the driver writes at least that many frames.
        h.wait_for(lambda: os.path.exists(device) and os.path.getsize(device) >= 5520 * 2, 10, 0.05,
                   "the chime to reach the audio device")
        log = "\n".join(self.read_log())
        self.assertIn("[audio] worker thread spawned", log)
        self.assertIn("[audio worker] OutputStream initialized", log)
        self.assertNotIn("play_two_tone failed", log)
