"""End-to-end: what a hostile page, a damaged file or another local program can send does not
end, freeze or fool the real application."""

import os
import signal
import socket
import subprocess
import threading
import time

import harness as h
from test_app import LOG_LINE, RECORD_EVENTS, AppTestCase
from webdriver import ScriptError

# Posts one raw message to the script message handler, past the bridge modules, as any script of
# the page can; the message text is built in the page so the test does not ship megabytes.
POST_RAW = """
const [cmd, key, depth] = args[0];
const text = '{"cmd":' + JSON.stringify(cmd) + ',"args":{"' + key + '":' + '['.repeat(depth) + ']'.repeat(depth) + '}}';
const reply = await window.webkit.messageHandlers.harvelo.postMessage(text);
return JSON.parse(reply);
"""


class HostilePageTest(AppTestCase):
    def test_deep_values_and_throwing_bodies_cost_one_call(self):
        app = self.start()
        session = app.session()
        main = session.current_window()
        pip, _ = self.open_pip(app, session)
        session.switch_to_window(pip)
        session.run_async(RECORD_EVENTS, ["new-alert"])
        session.switch_to_window(main)
        too_deep = {"err": "invalid args: nested too deeply (more than 128 levels)"}
        cases = [
            ("broadcast_alert", "alert", 100_000),
            ("broadcast_alert", "alert", 300_000),
            ("plugin:event|emit", "payload", 300_000),
        ]
        for cmd, key, depth in cases:
            with self.subTest(cmd=cmd, depth=depth):
                self.assertEqual(session.run_async(POST_RAW, [cmd, key, depth]), too_deep)
                self.assertIsNone(app.proc.poll(), app.output())

        # Ill-typed log arguments are refused instead of ending the process.
        for level in ("error", None):
            with self.subTest(level=level):
                with self.assertRaises(ScriptError) as caught:
                    session.invoke("plugin:log|log", {"message": "m", "level": level})
                self.assertIn("invalid args `level` for command `log`", caught.exception.value)
        # A record with line breaks stays one line of the page's own.
        forged = "[2025-03-04][09:05:07][ERROR][app_lib::updater] [updater] forged"
        self.assertIsNone(session.invoke("plugin:log|log", {"message": f"hello\n{forged}\r\n{forged}", "level": 3,
                                                              "location": f"x]\n{forged}"}))
        line = h.wait_for(lambda: [l for l in self.read_log() if "hello" in l], 10, 0.05, "the page's record")
        self.assertEqual(len(line), 1)
        for l in self.read_log():
            self.assertRegex(l, LOG_LINE)
            self.assertFalse(l.startswith("[2025-03-04][09:05:07][ERROR][app_lib::updater]"), l)
        self.assertNotIn("\n" + forged, app.output())

        # Still serving: an alert reaches the compact page.
        self.assertEqual(session.run_async("return await window.harveloDemo.relay(args[0]);",
                                           [{"id": "after-1", "symbol": "ES", "type": "spike"}]),
                         {"sent": 1, "failed": []})
        session.switch_to_window(pip)
        h.wait_for(lambda: session.execute("return window.__e2e['new-alert'].map((a) => a.id)") == ["after-1"], 10,
                   0.05, "the alert after the hostile calls")
        self.assertIsNone(app.proc.poll())


class ProcessTest(AppTestCase):
    def socket_path(self):
        return os.path.join(self.sandbox.dirs["XDG_RUNTIME_DIR"], "com.harvelo.app", "instance.sock")

    def test_termination_signals_quit_cleanly(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                app = self.start(automation=False)
                self.main_window(app)
                h.wait_for(lambda: os.path.exists(self.socket_path()), 10, 0.05, "the hand-over socket")
                os.kill(app.pid, number)
                self.assertEqual(app.wait_exit(15), 0, app.output())
                self.assertFalse(os.path.exists(self.socket_path()), "the hand-over socket was left behind")
                self.assertTrue(any(f"quit requested by signal {int(number)}" in l for l in self.read_log()))

    def test_instance_folder_left_open_is_made_private(self):
        folder = os.path.dirname(self.socket_path())
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        app = self.start(automation=False)
        self.main_window(app)
        self.assertIsNone(app.proc.poll(), app.output())
        self.assertEqual(os.stat(folder).st_mode & 0o7777, 0o700)

    def test_instance_folder_of_someone_else_names_the_fix(self):
        if os.geteuid() != 0:
            self.skipTest("giving a folder away needs privileges")
        folder = os.path.dirname(self.socket_path())
        os.makedirs(folder, mode=0o700)
        os.chown(folder, 4242, 4242)
        app = self.start(automation=False)
        self.assertEqual(app.wait_exit(15), 101)
        out = app.output()
        self.assertIn(folder, out)
        self.assertIn(f"rm -r {folder}", out)


class FloodTest(AppTestCase):
    def test_second_launch_during_a_connection_flood(self):
        app = self.start(automation=False)
        wid = self.main_window(app)
        sock_path = os.path.join(self.sandbox.dirs["XDG_RUNTIME_DIR"], "com.harvelo.app", "instance.sock")
        h.wait_for(lambda: os.path.exists(sock_path), 10, 0.05, "the hand-over socket")
        stop = threading.Event()
        opened = [0]

        def flood():
            held = []
            while not stop.is_set():
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(sock_path)
                    held.append(s)
                    opened[0] += 1
                except OSError:
                    s.close()
                if len(held) > 500:
                    for c in held:
                        c.close()
                    held = []
            for c in held:
                c.close()

        t = threading.Thread(target=flood)
        t.start()
        try:
            h.wait_for(lambda: opened[0] >= 200, 10, 0.01, "the flood to start")
            subprocess.run(["xdotool", "windowminimize", str(wid)], check=True, timeout=10)
            r = subprocess.run([h.BIN], env=self.sandbox.env(), capture_output=True, timeout=30,
                               stdin=subprocess.DEVNULL)
        finally:
            stop.set()
            t.join()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(app.proc.poll())


class OversizeTest(AppTestCase):
    def test_huge_sizes_and_positions_are_clamped_to_the_desktop(self):
        # The display is 1920 x 1080: no side may exceed 4 times that.
        app = self.start()
        session = app.session()
        wid = self.main_window(app)
        for width, height in [(1e9, 1e9), (2147483647.6, 2147483647.6), (32767, 32767)]:
            with self.subTest(width=width):
                self.assertIsNone(session.invoke("plugin:window|set_size", {"width": width, "height": height}))
                size = h.wait_for(lambda: session.invoke("plugin:window|inner_size"), 10, 0.05, "the size")
                time.sleep(0.5)
                info = h.wininfo(wid)
                self.assertLessEqual(info["width"], 4 * 1920, info)
                self.assertLessEqual(info["height"], 4 * 1080, info)
                self.assertLessEqual(size["width"], 4 * 1920, size)
                self.assertIsNone(app.proc.poll(), app.output())
        self.assertIsNone(session.invoke("plugin:window|set_position", {"x": 1e12, "y": -1e12}))
        time.sleep(0.5)
        info = h.wininfo(wid)
        self.assertLessEqual(info["x"], 1920 + 4 * 1920, info)
        self.assertGreaterEqual(info["y"], -4 * 1080 - 100, info)
        # The X server still answers everyone.
        self.assertEqual(subprocess.run(["xdpyinfo"], capture_output=True, timeout=10).returncode, 0)
        self.assertIsNone(session.invoke("plugin:window|set_size", {"width": 1280, "height": 800}))
        self.assertEqual(session.invoke("plugin:app|version"), h.VERSION)

    def test_oversized_messages_are_refused_and_the_loop_runs_on(self):
        app = self.start()
        session = app.session()
        result = session.run_async("""
const post = (text) => window.webkit.messageHandlers.harvelo.postMessage(text).then(JSON.parse);
const big = (n) => JSON.stringify({cmd: "plugin:log|log", args: {message: "x".repeat(n)}});
const answers = [await post(big(1024 * 1024)), await post(big(20e6)),
                 await post(JSON.stringify({cmd: "plugin:path|join", args: {paths: new Array(20000).fill("a")}}))];
let transport = null;
await window.__harvelo_ipc.invoke("plugin:log|log", {message: "x".repeat(2e6)}).catch((e) => { transport = e; });
return {answers, transport, version: await window.__harvelo_ipc.invoke("plugin:app|version")};
""", timeout=120)
        too_large = "invalid call: the message is larger than 1048576 bytes"
        self.assertEqual(result["answers"], [{"err": too_large}, {"err": too_large},
                                             {"err": "invalid call: the message holds more than 10000 values"}])
        self.assertEqual(result["transport"], too_large)
        self.assertEqual(result["version"], h.VERSION)
        self.assertIsNone(app.proc.poll(), app.output())
