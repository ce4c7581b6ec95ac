"""Crash reporting of the real application, against a local ingest server that reads the
envelopes with the service's own JavaScript package (tests/crash_report/ingest)."""

import ctypes
import json
import os
import signal
import subprocess
import threading
import time
import unittest

import harness as h
from test_app import AppTestCase
from webdriver import ScriptError, WebDriverError

INGEST_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "crash_report", "ingest")


class IngestServer:
    def __init__(self, *args):
        self.proc = subprocess.Popen(["node", "server.mjs", *args], cwd=INGEST_DIR, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, start_new_session=True)
        h.remember_group(self.proc.pid)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port "):
            raise AssertionError(f"the ingest server did not start: {line!r}")
        self.port = int(line.split()[1])
        self.records = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.records.append(json.loads(line))

    def dsn(self, project="42"):
        return f"http://0123456789abcdef0123456789abcdef@127.0.0.1:{self.port}/{project}"

    def received(self):
        with self._lock:
            return list(self.records)

    def wait_for(self, match, timeout=15.0, what="an envelope"):
        return h.wait_for(lambda: next((r for r in self.received() if match(r)), None), timeout, 0.05, what)

    def stop(self):
        h.end_group(self.proc, grace=2)


def items_of(record, kind):
    return [i for i in record.get("items", []) if i["headers"].get("type") == kind]


def session_with(status, sid=None):
    def match(record):
        return any(i["json"].get("status") == status and (sid is None or i["json"].get("sid") == sid)
                   for i in items_of(record, "session"))
    return match


def session_item(record):
    return items_of(record, "session")[0]["json"]


def main_thread_fault(pid):
    libc = ctypes.CDLL(None, use_errno=True)
    sys_tgkill = 234  # x86-64
    if libc.syscall(sys_tgkill, pid, pid, signal.SIGSEGV) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


def quit_through_page(session):
    try:
        session.execute("window.__harvelo_ipc.invoke('quit_app').catch(() => {}); return null;")
    except (WebDriverError, OSError):
        pass  # the web view went away with the process


class CrashReportTest(AppTestCase):
    def ingest(self, *args):
        server = IngestServer(*args)
        self.addCleanup(server.stop)
        return server

    def test_session_bridge_refusals_and_exit(self):
        server = self.ingest()
        app = self.start(extra_env={"SENTRY_DSN": server.dsn(), "SENTRY_ENVIRONMENT": "e2e",
                                    "SENTRY_RELEASE": "other@9.9.9"})
        first = server.wait_for(session_with("ok"), what="the session at start")
        self.assertEqual(first["path"], "/api/42/envelope/")
        start = session_item(first)
        self.assertTrue(start["init"])
        self.assertEqual(start["attrs"], {"release": "harvelo@0.1.13", "environment": "e2e"})

        # Neither window is granted the bridge.
        session = app.session()
        main = session.current_window()
        pip, _ = self.open_pip(app, session)
        for handle, label in ((main, "main"), (pip, "pip")):
            session.switch_to_window(handle)
            self.assertEqual(session.execute("return window.__harvelo_ipc.label"), label)
            for command, args in (("plugin:sentry|envelope", {"envelope": "{}\n"}),
                                  ("plugin:sentry|breadcrumb", {"breadcrumb": {"message": "x"}})):
                with self.assertRaises(ScriptError) as caught:
                    session.invoke(command, args)
                self.assertEqual(caught.exception.value, f"Command {command} not allowed by ACL")
        session.switch_to_window(main)

        quit_through_page(session)
        self.assertEqual(app.wait_exit(15), 0)
        end = server.wait_for(session_with("exited", start["sid"]), 5, "the session's end")
        self.assertFalse(session_item(end)["init"])
        self.assertEqual([r for r in server.received() if items_of(r, "event")], [])

    def test_real_crash_reaches_the_server_at_the_next_start(self):
        server = self.ingest()
        env = {"SENTRY_DSN": server.dsn()}
        app = self.start(automation=False, extra_env=env)
        self.main_window(app)
        crashed_sid = session_item(server.wait_for(session_with("ok"), what="the session at start"))["sid"]
        # To the main thread, as its own fault would be: a process-wide kill may land on any
        # thread, some of which have hardly a frame of the application on their stack.
        main_thread_fault(app.pid)
        self.assertEqual(app.wait_exit(15), -signal.SIGSEGV)
        files = os.listdir(self.sandbox.crash_dir)
        self.assertEqual(len(files), 1, files)

        again = self.start(automation=False, extra_env=env)
        record = server.wait_for(lambda r: bool(items_of(r, "event")), what="the fatal event")
        event = items_of(record, "event")[0]["json"]
        self.assertEqual(event["level"], "fatal")
        self.assertEqual(event["release"], "harvelo@0.1.13")
        exception = event["exception"]["values"][0]
        self.assertEqual(exception["type"], "SIGSEGV")
        self.assertEqual(exception["mechanism"]["handled"], False)
        frames = exception["stacktrace"]["frames"]
        self.assertGreater(len(frames), 3, frames)
        self.assertIn(os.path.realpath(h.BIN), [f.get("package") for f in frames])
        images = {i["code_file"]: i for i in event["debug_meta"]["images"]}
        self.assertIn("code_id", images[os.path.realpath(h.BIN)])
        self.assertEqual(session_item(record)["sid"], crashed_sid)
        self.assertEqual(session_item(record)["status"], "crashed")
        h.wait_for(lambda: not os.listdir(self.sandbox.crash_dir), 10, 0.05, "the sent crash to be removed")
        self.main_window(again)

    def test_reporting_off_or_without_endpoint_runs_normally(self):
        for dsn in ("", "not an endpoint address"):
            app = self.start(automation=False, extra_env={"SENTRY_DSN": dsn})
            self.main_window(app)
            os.kill(app.pid, signal.SIGSEGV)
            self.assertEqual(app.wait_exit(15), -signal.SIGSEGV)
            crash_dir = self.sandbox.crash_dir
            waiting = os.listdir(crash_dir) if os.path.isdir(crash_dir) else []
            # Off: nothing is captured. Without endpoint: the crash waits, and is never sent.
            self.assertEqual(len(waiting), 0 if dsn == "" else 1, (dsn, waiting))

    def test_silent_or_unknown_endpoint_delays_neither_start_nor_quit(self):
        server = self.ingest("--mode", "silent")
        for dsn in (server.dsn(), "https://0123456789abcdef@harvelo-no-such-host.invalid/1"):
            with self.subTest(dsn=dsn):
                # A sandbox of its own: a leftover instance would take over the launch.
                self.sandbox = h.Sandbox()
                self.addCleanup(self.sandbox.cleanup)
                started = time.monotonic()
                app = self.start(extra_env={"SENTRY_DSN": dsn})
                session = app.session()
                self.main_window(app)
                shown_after = time.monotonic() - started
                print(f"\n    main shown {shown_after:.2f}s after launch ({dsn.split('@')[1]})", end=" ")
                # The page's call may only come back when the driver notices the end; the
                # process's own end is what is timed.
                quitting = time.monotonic()
                threading.Thread(target=quit_through_page, args=(session,), daemon=True).start()
                self.assertEqual(app.wait_exit(15), 0)
                took = time.monotonic() - quitting
                print(f"quit took {took:.2f}s", end=" ")
                # The 2 s shutdown timeout and the process's own end.
                self.assertLess(took, 4.0)
        self.assertTrue(server.received(), "the silent server saw no request")


if __name__ == "__main__":
    unittest.main()
