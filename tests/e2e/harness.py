"""Launching the application in a throw-away user environment and looking at its X11 windows.

Expects DISPLAY (a private X server with a window manager, see run.sh) and HARVELO_BIN.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import webdriver

BIN = os.environ.get("HARVELO_BIN", "")
WORK = os.environ.get("E2E_WORK") or tempfile.gettempdir()
PID_FILE = os.path.join(WORK, "pids")  # process groups for run.sh to end if we cannot


def _version_of_build(binary):
    """The version the build of `binary` has, from the header CMake generated beside it."""
    header = os.path.join(os.path.dirname(binary), "generated", "include", "harvelo", "version.hpp")
    with open(header, encoding="utf-8") as f:
        return re.search(r'kVersion = "([^"]+)"', f.read()).group(1)


VERSION = _version_of_build(BIN) if BIN else ""

MAIN_TITLE = "Harvelo"
PIP_TITLE = "Harvelo \u2014 Compact"


class Timeout(AssertionError):
    pass


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    """Polls `predicate` until it answers a true value (which is returned) or the time runs out."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = predicate()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise Timeout(f"timed out after {timeout:.1f}s waiting for {what} (last: {last!r})")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def remember_group(pid):
    with open(PID_FILE, "a") as f:
        f.write(f"{pid}\n")


def end_group(proc, grace=5.0):
    if proc is None or proc.poll() is not None:
        if proc is not None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)  # helpers left behind by a dead leader
            except (ProcessLookupError, PermissionError):
                pass
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass


# ---- user environment -----------------------------------------------------------------------

class Sandbox:
    """Fresh XDG directories: one application instance (and its single-instance lock) per sandbox."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="harvelo-e2e-", dir=WORK)
        self.dirs = {}
        for name, var in (("data", "XDG_DATA_HOME"), ("cache", "XDG_CACHE_HOME"),
                          ("config", "XDG_CONFIG_HOME"), ("runtime", "XDG_RUNTIME_DIR")):
            path = os.path.join(self.root, name)
            os.makedirs(path)
            self.dirs[var] = path
        os.chmod(self.dirs["XDG_RUNTIME_DIR"], 0o700)

    def env(self):
        env = dict(os.environ)
        env.pop("WEBKIT_INSPECTOR_SERVER", None)
        env.update(self.dirs)
        env["HOME"] = self.root
        env.setdefault("NO_AT_BRIDGE", "1")
        # Crash reports stay on this machine: an endpoint on a local port nobody listens on
        # (tests of crash reporting give their own).
        env["SENTRY_DSN"] = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1"
        return env

    @property
    def crash_dir(self):
        return os.path.join(self.dirs["XDG_DATA_HOME"], "com.harvelo.app", "crash-reports")

    @property
    def log_file(self):
        return os.path.join(self.dirs["XDG_DATA_HOME"], "com.harvelo.app", "logs", "harvelo.log")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


# ---- the application ------------------------------------------------------------------------

class App:
    """One application process started by the test (so its exit code is ours to read), in the
    sandbox's environment changed by `extra_env`. With `automation`, its web context listens for
    a WebDriver connection and `session()` attaches a WebKitWebDriver to it."""

    def __init__(self, sandbox, automation=False, args=(), extra_env=None, binary=None):
        self.sandbox = sandbox
        self.automation = automation
        self.binary = binary or BIN
        env = sandbox.env()
        for key, value in (extra_env or {}).items():  # None takes the variable away
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        argv = [self.binary]
        if automation:
            self.inspector_port = free_port()
            env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{self.inspector_port}"
            argv.append("--automation")
        argv.extend(args)
        self.output_path = os.path.join(sandbox.root, f"app-{time.monotonic_ns()}.out")
        self._out = open(self.output_path, "wb")
        self.started_at = time.time()
        self.proc = subprocess.Popen(argv, env=env, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        remember_group(self.proc.pid)
        self.driver = None
        self._session = None

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode(errors="replace")

    def session(self, timeout=30.0):
        """A WebDriver session on the running application, its current window "main" once the
        start page has loaded."""
        if self._session:
            return self._session
        assert self.automation, "start the application with automation=True"
        port = free_port()
        self._driver_log = open(os.path.join(self.sandbox.root, "driver.log"), "wb")
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{self.inspector_port}"],
            stdout=self._driver_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True, env=self.sandbox.env())
        remember_group(self.driver.pid)
        caps = {"webkitgtk:browserOptions": {"binary": self.binary, "args": ["--automation"]}}

        def attach():
            if self.proc.poll() is not None:
                raise AssertionError(f"the application ended with {self.proc.returncode}:\n{self.output()}")
            try:
                return webdriver.Session(f"http://127.0.0.1:{port}", caps, timeout=10)
            except (webdriver.WebDriverError, OSError):
                return None

        s = wait_for(attach, timeout, 0.1, "a WebDriver session")
        s.set_script_timeout(20000)
        wait_for(lambda: s.execute("return document.readyState === 'complete' && !!window.harveloDemo"),
                 timeout, 0.05, "the start page to load")
        self._session = s
        return s

    def adopt(self, pid):
        """Follows another process of the application (one that took over from this one, with
        the same environment and inspector port) in place of the one this object started."""
        self.proc = Adopted(pid)
        if self.driver is not None:
            end_group(self.driver)
            self._driver_log.close()
        self.driver = None
        self._session = None

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Timeout(f"the application did not end within {timeout}s") from None

    def stop(self):
        # Ending the application first: a deleted session would close its windows.
        end_group(self.proc)
        end_group(self.driver)
        self._out.close()
        if self.driver is not None:
            self._driver_log.close()


class Adopted:
    """The subset of subprocess.Popen that App uses, for a process this test did not start."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        return None if os.path.exists(f"/proc/{self.pid}") and not _is_zombie(self.pid) else -1

    def wait(self, timeout=None):
        wait_for(lambda: self.poll() is not None, timeout or 3600, 0.05, f"process {self.pid} to end")
        return self.poll()


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rindex(")") + 2] == "Z"
    except OSError:
        return True


def group_members(pgid):
    """Pids of the live processes of a process group."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getpgid(int(entry)) == pgid and not _is_zombie(int(entry)):
                out.append(int(entry))
        except OSError:
            pass
    return out


def process_tree(pid):
    """pid and every descendant, with their command names."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append((int(entry), comm))
    out, todo = [], [pid]
    try:
        with open(f"/proc/{pid}/comm") as f:
            out.append((pid, f.read().strip()))
    except OSError:
        return []
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child[0])
    return out


def memory_kib(pid):
    """(Rss, Pss) of one process in KiB from smaps_rollup."""
    rss = pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


# ---- X11 ------------------------------------------------------------------------------------

def _run(*argv, check=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=15)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def windows_of(pid):
    """{window id: title} of the named windows of a process (by _NET_WM_PID), at any depth."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, timeout=15).stdout
    found = {}
    for m in re.finditer(rb"(0x[0-9a-f]+) \"(.*?)\": \(", tree):
        wid = int(m.group(1), 16)
        owner = xprop(wid, "_NET_WM_PID", check=False)
        if owner is not None and owner.isdigit() and int(owner) == pid:
            found[wid] = m.group(2).decode(errors="replace")
    return found


def windows_titled(pid, title):
    return [w for w, t in windows_of(pid).items() if t == title]


def find_window(pid, title, timeout=15.0):
    """The one window of the process with exactly this title (fails when there are several)."""
    ids = wait_for(lambda: windows_titled(pid, title), timeout, 0.05, f"a window titled {title!r}")
    if len(ids) != 1:
        raise AssertionError(f"{len(ids)} windows titled {title!r}")
    return ids[0]


def wininfo(wid):
    out = _run("xwininfo", "-id", str(wid))

    def num(label):
        return int(re.search(rf"{label}:\s+(-?\d+)", out).group(1))

    return {
        "x": num("Absolute upper-left X"),
        "y": num("Absolute upper-left Y"),
        "width": num("Width"),
        "height": num("Height"),
        "map_state": re.search(r"Map State:\s+(\w+)", out).group(1),
    }


def is_viewable(wid):
    return wininfo(wid)["map_state"] == "IsViewable"


def is_unmapped(wid):
    return wininfo(wid)["map_state"] == "IsUnMapped"


def xprop(wid, prop, check=True):
    """The value text of one property, or None when it is not set (or, unchecked, when the
    window is gone)."""
    target = ["-root"] if wid is None else ["-id", str(wid)]
    out = _run("xprop", *target, prop, check=check).strip()
    # "NAME(TYPE) = value", or "NAME(TYPE): window id # 0x..." for a window, or "NAME:  not found."
    m = re.match(r"^[^\s(:=]+(\([^)]*\))?\s*(=|:)\s*(.*)$", out, re.S)
    if not m or m.group(1) is None:
        return None
    return m.group(3).strip()


def net_wm_state(wid):
    value = xprop(wid, "_NET_WM_STATE")
    return set() if not value else {a.strip() for a in value.split(",") if a.strip()}


def motif_hints(wid):
    value = xprop(wid, "_MOTIF_WM_HINTS")
    return None if value is None else [int(v.strip(), 0) for v in value.split(",")]


def normal_hints(wid):
    out = _run("xprop", "-id", str(wid), "WM_NORMAL_HINTS")
    m = re.search(r"minimum size: (\d+) by (\d+)", out)
    return {"min": (int(m.group(1)), int(m.group(2))) if m else None}


def active_window():
    value = xprop(None, "_NET_ACTIVE_WINDOW")
    if not value:
        return None
    m = re.search(r"0x[0-9a-fA-F]+", value)
    return int(m.group(0), 16) if m else None


def close_window(wid):
    """Asks the window manager to close the window, as its close button would (WM_DELETE_WINDOW)."""
    _run("wmctrl", "-i", "-c", hex(wid))


def toplevel_ancestor(wid):
    """The child of the root window that holds `wid` (its window-manager frame, or itself)."""
    current = wid
    for _ in range(16):
        out = _run("xwininfo", "-children", "-id", str(current))
        root = int(re.search(r"Root window id: (0x[0-9a-f]+)", out).group(1), 16)
        parent = int(re.search(r"Parent window id: (0x[0-9a-f]+)", out).group(1), 16)
        if parent == root:
            return current
        current = parent
    raise AssertionError("window nesting too deep")


class MapWatcher:
    """Records the map notifications of the root window's children (window-manager frames)."""

    def __init__(self, work_dir):
        self.path = os.path.join(work_dir, "xev-root.out")
        self._out = open(self.path, "wb")
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                                     stdout=self._out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        remember_group(self.proc.pid)
        # xev prints nothing until an event comes; give it a moment to connect and select.
        time.sleep(0.3)
        if self.proc.poll() is not None:
            raise AssertionError("xev did not start")

    def _text(self):
        with open(self.path, "rb") as f:
            return f.read().decode(errors="replace")

    def manage_count(self, client):
        """How often the window manager took the client in (reparented it into a frame): once per
        mapping, since the window manager lets go of a client when it is unmapped."""
        text = self._text()
        moves = re.findall(r"ReparentNotify event.*?\n\s+event (0x[0-9a-f]+), window (0x[0-9a-f]+), parent (0x[0-9a-f]+)",
                           text)
        return sum(1 for root, w, parent in moves if int(w, 16) == client and parent != root)

    def map_count(self, wid):
        text = self._text()
        # "MapNotify event, serial N, synthetic NO, window 0xEVENT,\n    event 0xEVENT, window 0xMAPPED, ..."
        mapped = re.findall(r"MapNotify event.*?\n\s+event 0x[0-9a-f]+, window (0x[0-9a-f]+)", text)
        return sum(1 for w in mapped if int(w, 16) == wid)

    def stop(self):
        end_group(self.proc, grace=1)
        self._out.close()


# ---- Wayland --------------------------------------------------------------------------------

class Weston:
    """A headless weston compositor of the test's own, optionally with XWayland. Its socket is
    given to clients as an absolute WAYLAND_DISPLAY; `x_display` names its X server."""

    SOCKET = "wayland-e2e"

    def __init__(self, work_dir, xwayland):
        self.root = tempfile.mkdtemp(prefix="weston-", dir=work_dir)
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime)
        os.chmod(runtime, 0o700)
        self.socket = os.path.join(runtime, self.SOCKET)
        argv = ["weston", "--backend=headless-backend.so", f"--socket={self.SOCKET}", "--width=1920", "--height=1080",
                "--idle-time=0"]
        if xwayland:
            argv.append("--xwayland")
            # XWayland listens in the usual X socket folder, which only an X server creates.
            if not os.path.isdir("/tmp/.X11-unix"):
                os.makedirs("/tmp/.X11-unix", exist_ok=True)
                os.chmod("/tmp/.X11-unix", 0o1777)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_RUNTIME_DIR"] = runtime
        self.log_path = os.path.join(self.root, "weston.log")
        self._out = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        remember_group(self.proc.pid)
        self.x_display = None
        try:
            wait_for(lambda: self._alive() and os.path.exists(self.socket), 15, 0.05, "weston's socket")
            if xwayland:
                self.x_display = wait_for(self._announced_x_display, 15, 0.05, "weston's X display")
        except AssertionError:
            self.stop()
            raise

    def _alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"weston ended with {self.proc.returncode}:\n{self.log()}")
        return True

    def _announced_x_display(self):
        self._alive()
        m = re.search(r"xserver listening on display (:\d+)", self.log())
        return m.group(1) if m else None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def client_env(self):
        """What a client of this compositor finds in its environment."""
        env = {"WAYLAND_DISPLAY": self.socket, "XDG_SESSION_TYPE": "wayland"}
        if self.x_display:
            env["DISPLAY"] = self.x_display
        return env

    def stop(self):
        end_group(self.proc, grace=3)
        self._out.close()
        shutil.rmtree(self.root, ignore_errors=True)


class PropertySpy:
    """Records every value one property of a window takes (xprop -spy), from now on."""

    def __init__(self, work_dir, wid, prop):
        self.path = os.path.join(work_dir, f"spy-{wid:x}-{prop}.out")
        self._out = open(self.path, "wb")
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xprop", "-spy", "-id", str(wid), prop], stdout=self._out,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, start_new_session=True)
        remember_group(self.proc.pid)

    def values(self):
        with open(self.path, "rb") as f:
            return [line.strip() for line in f.read().decode(errors="replace").splitlines() if line.strip()]

    def stop(self):
        end_group(self.proc, grace=1)
        self._out.close()
