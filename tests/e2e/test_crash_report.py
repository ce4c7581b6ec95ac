"""Crash reporting of the real application, against a local ingest server that reads the
envelopes with the service's own JavaScript package (tests/crash_report/ingest)."""

import ctypes
import json
import os
import signal
import stat
import struct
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


def elf_with_note(path, namesz, descsz):
    """A 64-bit ELF file whose one PT_NOTE holds a GNU build-id note declaring these sizes."""
    note = struct.pack("<III", namesz, descsz, 3) + b"GNU\0" + bytes(20)
    ehdr = (b"\x7fELF\x02\x01\x01" + bytes(9) +
            struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 64, 0, 0, 64, 56, 1, 64, 0, 0))
    phdr = struct.pack("<IIQQQQQQ", 4, 4, 64 + 56, 0, 0, len(note), len(note), 4)
    with open(path, "wb") as f:
        f.write(ehdr + phdr + note)


def is_loaded_object(path, program):
    """The program itself, the kernel's vDSO or a shared library: an ELF file, not data."""
    if path == program or path.startswith("linux-vdso") or path.startswith("linux-gate"):
        return True
    if ".so" not in os.path.basename(path):
        return False
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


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
        self.assertEqual(start["attrs"], {"release": f"harvelo@{h.VERSION}", "environment": "e2e"})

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
        # A line break in the environment must not make the crash file unreadable.
        env = {"SENTRY_DSN": server.dsn(), "SENTRY_ENVIRONMENT": "e2e\nsecond line %0A"}
        app = self.start(automation=False, extra_env=env)
        self.main_window(app)
        crashed_sid = session_item(server.wait_for(session_with("ok"), what="the session at start"))["sid"]
        # To the main thread, as its own fault would be: a process-wide kill may land on any
        # thread, some of which have hardly a frame of the application on their stack.
        main_thread_fault(app.pid)
        self.assertEqual(app.wait_exit(15), -signal.SIGSEGV)
        files = [f for f in os.listdir(self.sandbox.crash_dir) if f.endswith(".crash")]
        self.assertEqual(len(files), 1, os.listdir(self.sandbox.crash_dir))
        # Private to the user, in a folder of the user's alone.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.sandbox.crash_dir, files[0])).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.sandbox.crash_dir).st_mode), 0o700)

        again = self.start(automation=False, extra_env=env)
        record = server.wait_for(lambda r: bool(items_of(r, "event")), what="the fatal event")
        event = items_of(record, "event")[0]["json"]
        self.assertEqual(event["level"], "fatal")
        self.assertEqual(event["release"], f"harvelo@{h.VERSION}")
        self.assertEqual(event["environment"], "e2e\nsecond line %0A")
        exception = event["exception"]["values"][0]
        self.assertEqual(exception["type"], "SIGSEGV")
        self.assertEqual(exception["mechanism"]["handled"], False)
        # Sent with tgkill by this test: the code is SI_TKILL, and there is no fault address
        # (the sender's pid is not one).
        self.assertEqual(exception["mechanism"]["meta"]["signal"]["code"], -6)
        self.assertEqual(exception["value"], "Segmentation fault")
        frames = exception["stacktrace"]["frames"]
        self.assertGreater(len(frames), 3, frames)
        program = os.path.realpath(h.BIN)
        self.assertIn(program, [f.get("package") for f in frames])
        images = {i["code_file"]: i for i in event["debug_meta"]["images"]}
        self.assertIn("code_id", images[program])
        # Only the program and its shared libraries: no fonts, locale files or caches, and
        # nothing of the user's folders.
        self.assertGreater(len(images), 20, sorted(images))
        for path in images:
            self.assertTrue(is_loaded_object(path, program), path)
            self.assertFalse(path.startswith(self.sandbox.root), path)
        self.assertEqual(session_item(record)["sid"], crashed_sid)
        self.assertEqual(session_item(record)["status"], "crashed")
        # What remains is the new run's open session.
        h.wait_for(lambda: [f for f in os.listdir(self.sandbox.crash_dir) if not f.endswith(".session")] == [], 10,
                   0.05, "the sent crash to be removed")
        self.main_window(again)

    def test_reporting_off_or_without_endpoint_runs_normally(self):
        for dsn in ("", "not an endpoint address"):
            app = self.start(automation=False, extra_env={"SENTRY_DSN": dsn})
            self.main_window(app)
            os.kill(app.pid, signal.SIGSEGV)
            self.assertEqual(app.wait_exit(15), -signal.SIGSEGV)
            crash_dir = self.sandbox.crash_dir
            waiting = os.listdir(crash_dir) if os.path.isdir(crash_dir) else []
            # Off, or without endpoint: nothing is captured, and nothing waits for a later run.
            self.assertEqual(waiting, [], dsn)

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

    def test_crash_files_naming_pipes_or_damaged_objects_neither_hang_nor_are_read(self):
        crash_dir = self.sandbox.crash_dir
        os.makedirs(crash_dir, mode=0o700)
        pipe = os.path.join(self.sandbox.root, "a-pipe.so")
        os.mkfifo(pipe)
        damaged = os.path.join(self.sandbox.root, "libdamaged.so")
        elf_with_note(damaged, 4, 0xFFFFFFFF)
        header = (f"harvelo-crash 1\nrelease harvelo@{h.VERSION}\nenvironment e2e\ntime 1741079107\nsignal 11\n"
                  "code 1\naddress 0x10\nthread 1\nframe 0x401010\n")
        with open(os.path.join(crash_dir, "modules.crash"), "w") as f:
            f.write(header + f"module 0x400000 0x1000 0011223344556677 {pipe}\n"
                             f"module 0x500000 0x1000 - {damaged}\n")
        # As an earlier version wrote them: the whole memory map, the pipe and the damaged
        # object among its files.
        with open(os.path.join(crash_dir, "memory-map.crash"), "w") as f:
            f.write(header + f"maps\n00400000-00401000 r-xp 00000000 08:01 1 {pipe}\n"
                             f"00500000-00501000 r-xp 00000000 08:01 2 {damaged}\n")
        server = self.ingest()
        app = self.start(automation=False, extra_env={"SENTRY_DSN": server.dsn()})
        self.main_window(app)

        def fatal_events():
            events = [items_of(r, "event")[0]["json"] for r in server.received() if items_of(r, "event")]
            return events if len(events) >= 2 else None

        events = h.wait_for(fatal_events, 15, 0.05, "both fatal events")
        self.assertEqual(len(events), 2)
        images = sorted((i["code_file"], i.get("code_id")) for e in events for i in e["debug_meta"]["images"])
        # As the crashed process declared them; neither file was opened.
        self.assertEqual(images, [(pipe, "0011223344556677"), (damaged, None)])
        h.wait_for(lambda: not [f for f in os.listdir(crash_dir) if f.endswith(".crash")], 10, 0.05,
                   "the crash files to be removed")
        self.assertIsNone(app.proc.poll())

    def test_second_launch_starts_no_session_and_a_killed_run_is_closed_as_abnormal(self):
        server = self.ingest()
        env = {"SENTRY_DSN": server.dsn()}
        app = self.start(automation=False, extra_env=env)
        self.main_window(app)
        sid = session_item(server.wait_for(session_with("ok"), what="the session at start"))["sid"]
        second = subprocess.run([h.BIN], env={**self.sandbox.env(), **env}, capture_output=True, timeout=20,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 0, second.stderr)
        time.sleep(2)  # what the second launch would have sent has arrived by now
        sessions = [i["json"] for r in server.received() for i in items_of(r, "session")]
        self.assertEqual([s["sid"] for s in sessions], [sid], sessions)

        os.kill(app.pid, signal.SIGKILL)
        self.assertEqual(app.wait_exit(15), -signal.SIGKILL)
        again = self.start(automation=False, extra_env=env)
        closed = session_item(server.wait_for(session_with("abnormal", sid), what="the killed run's session"))
        self.assertFalse(closed["init"])
        self.assertEqual(closed["attrs"]["release"], f"harvelo@{h.VERSION}")
        self.main_window(again)
        # The new run's own session is open; nothing of the killed one waits any more.
        h.wait_for(lambda: [f for f in os.listdir(self.sandbox.crash_dir) if f.endswith(".session")] and
                   all(not f.startswith(sid) for f in os.listdir(self.sandbox.crash_dir)), 10, 0.05,
                   "only the new run's session file")


if __name__ == "__main__":
    unittest.main()
