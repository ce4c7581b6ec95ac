"""Private session buses and the services that the desktop tests put on them.

The bus starts no service on demand (tests/support/session-bus.conf): a test decides what
runs on it. Debian's python3 runs the services (python3-gi, python3-dbusmock)."""

import os
import re
import subprocess
import tempfile
import time

import harness as h

HERE = os.path.dirname(os.path.abspath(__file__))
BUS_CONFIG = os.path.join(HERE, "..", "support", "session-bus.conf")
SYSTEM_PYTHON = "/usr/bin/python3"


class Process:
    """A child in its own process group whose standard output is collected in a file."""

    def __init__(self, argv, env, name):
        self.path = os.path.join(h.WORK, f"{name}-{time.monotonic_ns()}.out")
        self._out = open(self.path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        h.remember_group(self.proc.pid)

    def output(self):
        with open(self.path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        h.end_group(self.proc, grace=3)
        self._out.close()


class PrivateBus:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="bus-", dir=h.WORK)
        self.address = f"unix:path={self.dir}/bus"
        self.daemon = Process(["dbus-daemon", f"--config-file={BUS_CONFIG}", f"--address={self.address}",
                               "--nofork", "--nopidfile"], dict(os.environ), "dbus-daemon")
        h.wait_for(lambda: os.path.exists(f"{self.dir}/bus"), 10, 0.02, "the private bus")

    def env(self):
        env = dict(os.environ)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return env

    def start(self, argv, name):
        return Process(argv, self.env(), name)

    def wait_name(self, name, timeout=20):
        r = subprocess.run(["gdbus", "wait", "--session", "--timeout", str(timeout), name], env=self.env(),
                           capture_output=True, text=True, timeout=timeout + 5)
        if r.returncode != 0:
            raise AssertionError(f"{name} did not appear on the bus: {r.stderr.strip()}")

    def call(self, dest, path, method, *args, check=True):
        """gdbus call; answers the printed reply."""
        r = subprocess.run(["gdbus", "call", "--address", self.address, "--dest", dest, "--object-path", path,
                            "--method", method, "--", *args], capture_output=True, text=True, timeout=20)
        if check and r.returncode != 0:
            raise AssertionError(f"{method} failed: {r.stderr.strip()}")
        return r.stdout if r.returncode == 0 else r.stderr

    def stop(self):
        self.daemon.stop()


def notification_service(bus):
    """python3-dbusmock's notification daemon; its call log is read with `notify_calls`."""
    log = os.path.join(bus.dir, f"notifications-{time.monotonic_ns()}.log")
    service = bus.start([SYSTEM_PYTHON, "-m", "dbusmock", "--template", "notification_daemon", "-l", log],
                        "notification-service")
    service.log = log
    bus.wait_name("org.freedesktop.Notifications")
    return service


def notify_calls(service):
    try:
        with open(service.log, encoding="utf-8", errors="replace") as f:
            return [line[line.index(" Notify ") + 1:].rstrip("\n") for line in f if " Notify " in line]
    except FileNotFoundError:
        return []


def stuck_notification_service(bus):
    """A service that owns org.freedesktop.Notifications and never answers; it prints each call."""
    service = bus.start([SYSTEM_PYTHON, "-u", os.path.join(HERE, "..", "support", "stuck_notifications.py")],
                        "stuck-notifications")
    bus.wait_name("org.freedesktop.Notifications")
    return service


def tray_watcher(bus):
    watcher = bus.start([SYSTEM_PYTHON, "-u", os.path.join(HERE, "tray_watcher.py")], "tray-watcher")
    h.wait_for(lambda: "watching" in watcher.output(), 20, 0.05, "the tray watcher to own its name")
    return watcher


def registrations(watcher):
    """(service, sender) of every registration the watcher received, in order."""
    return re.findall(r"^registered (\S+) (\S+)$", watcher.output(), re.M)
