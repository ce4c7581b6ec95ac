#!/usr/bin/env python3
"""The application against a bare WebKitGTK program, side by side under a private Xvfb.

Usage: bench/compare.py <harvelo built with -DHARVELO_AUTOMATION=ON> <harvelo_bare_webview>
                        [--pairs N] [--idle-pairs N] [--idle-seconds S] [--pages DIR]
                        [--only burst]

Each pair of runs starts both programs one after the other (the order alternates from pair to
pair), and each run measures, with a WebDriver session on its windows:
  start-up      from process start to the "main" page's load event
  memory        PSS and USS of the process and its WebKit processes, with one and two windows,
                and of the shell process alone
  invoke        round trip of a call from "main" (is_pip_visible), mean, median and p99
  latency       an alert from "main" to a listener of the compact page, median and p99, with
                alerts 20 ms apart so that the page draws each one
  burst         10,000 alerts sent at once: delivery rate to the compact page, alerts lost, and
                the compact page's longest gap between drawn frames (requestAnimationFrame) and
                between timer tasks; the bare program runs it twice, its page drawing each alert
                and then doing nothing per alert (the bare transport)
  chime         (application only) the longest gaps of the compact page from its window gaining
                the focus to just after its first in-page chime
  idle          CPU time and wake-ups (context switches of every thread) of the process tree
                over a quiet minute with both windows (first pairs)
Each pair also weighs the bare program serving the application's own pages (--pages, by default
the web-dist folder of the application's build) with both windows open. With --only burst, a
run measures start-up, memory and the burst alone (about 20 s a pair instead of minutes), to
compare settings of the delivery side by side.

Ratios are application / bare for each pair; the report gives their median and range, and says
of each target whether it is met. Page clocks tick in whole milliseconds: a figure of a few
milliseconds (invoke p99, alert latency median and p99) is read to that step; the means over
the calls and alerts (invoke, alert latency) are finer than the step, as each reading falls at
a random point of it.
Needs Xvfb, openbox, dbus-daemon, xdotool, x11-utils and WebKitWebDriver (scripts/install-deps.sh).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness as h  # noqa: E402
import webdriver  # noqa: E402

BURST = 10000
LATENCY_ALERTS = 300
LATENCY_GAP_MS = 20
INVOKE_CALLS = 2000

# (what, application figure, bare figure, bare run, how it compares, limit, target's words). A
# "ratio" target holds when application / bare (median over the pairs) is at most the limit (at
# least, for "ratio>="); "absolute" when the application's worst figure is at most the limit;
# "over" when application - bare (median over the pairs) is at most the limit.
TARGETS = [
    ("startup", "startup", "bare", "ratio", 1.05, "start to page loaded <= 1.05 x bare"),
    ("invoke_mean", "invoke_mean", "bare", "ratio", 1.1, "invoke round trip, mean <= 1.1 x bare"),
    ("invoke_p99", "invoke_p99", "bare", "ratio", 1.3, "invoke round trip, p99 <= 1.3 x bare"),
    ("latency_median", "latency_median", "bare", "ratio", 1.2, "alert latency, median <= 1.2 x bare"),
    ("latency_p99", "latency_p99", "bare", "ratio", 1.5, "alert latency, p99 <= 1.5 x bare"),
    ("throughput", "transport_throughput", "bare", "ratio>=", 1.0,
     "burst delivery >= 1.0 x the bare transport"),
    ("lost", None, None, "absolute", 0, "no alert lost in the burst"),
    ("burst_frame_gap", None, None, "absolute", 50, "compact page's longest frame gap in the burst <= 50 ms"),
    ("pss2", "pss2", "pages", "ratio", 1.05, "two-window PSS <= 1.05 x bare serving the same pages"),
    ("shell_uss2", "shell_uss2", "bare", "over", 5.0, "shell process USS <= bare + 5 MiB"),
    ("idle_cpu", "idle_cpu", "bare", "ratio", 1.0, "idle CPU no more than bare's"),
    ("idle_wakeups", "idle_wakeups", "bare", "ratio", 1.0, "idle wake-ups no more than bare's"),
    ("chime_frame_gap", None, None, "absolute", 50, "first in-page chime: no frame gap over 50 ms"),
]


# ---- the private display ----------------------------------------------------------------------

class Display:
    def __init__(self, work):
        self.procs = []
        num = next(n for n in range(150, 260)
                   if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))
        self.env = dict(os.environ)
        self.env.pop("WEBKIT_INSPECTOR_SERVER", None)
        self.env.update(DISPLAY=f":{num}", NO_AT_BRIDGE="1", LC_ALL="C.UTF-8")
        self._start(["Xvfb", f":{num}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"])
        wait_for(lambda: subprocess.run(["xdpyinfo"], env=self.env, capture_output=True).returncode == 0, 10, "Xvfb")
        self._start(["openbox", "--sm-disable"])
        bus = os.path.join(work, "bus")
        self._start(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={bus}"])
        wait_for(lambda: os.path.exists(bus), 10, "the session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
        time.sleep(0.5)

    def _start(self, argv):
        self.procs.append(subprocess.Popen(argv, env=getattr(self, "env", None), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True))

    def stop(self):
        for p in reversed(self.procs):
            end_group(p)


def wait_for(predicate, timeout, what, interval=0.02):
    return h.wait_for(predicate, timeout, interval, what)


end_group = h.end_group
free_port = h.free_port


# ---- processes --------------------------------------------------------------------------------

def process_tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [pid], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def memory_mib(pid, tree=True):
    """(PSS, USS) of the process (and by default its descendants) in MiB."""
    pss = uss = 0
    for p in process_tree(pid) if tree else [pid]:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    key, value = line.split(":", 1)[0], line.split()[1:2]
                    if key == "Pss":
                        pss += int(value[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        uss += int(value[0])
        except (OSError, IndexError, ValueError):
            continue
    return pss / 1024, uss / 1024


def cpu_seconds(pid):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            continue
    return total / tick


def wakeups(pid):
    """Context switches so far of each thread of the process tree, by (process, thread): each
    is a wake-up."""
    counts = {}
    for p in process_tree(pid):
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/status") as f:
                    counts[(p, t)] = sum(int(line.split()[1]) for line in f
                                         if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            except (OSError, ValueError, IndexError):
                continue
    return counts


def wakeups_since(before, after):
    """Wake-ups between two `wakeups` readings (threads that ended in between are not counted)."""
    return sum(n - before.get(key, 0) for key, n in after.items())


# ---- page scripts -----------------------------------------------------------------------------

# In the compact page: a listener of our own on "new-alert" (called after the page's own), and a
# stall meter (a chain of zero timers; a gap is a time the page could run nothing).
PROBE = """
const ipc = window.__harvelo_ipc;
const b = window.__bench = {arrivals: new Map(), last: 0, meter: null};
const handler = ipc.transformCallback((e) => {
  const now = performance.timeOrigin + performance.now();
  const seq = e.payload && e.payload.seq;
  if (seq !== undefined && !b.arrivals.has(seq)) b.arrivals.set(seq, now);
  b.last = now;
});
await ipc.invoke("plugin:event|listen", {event: "new-alert", target: {kind: "WebviewWindow", label: ipc.label}, handler});
b.startMeter = () => {
  const m = b.meter = {max: 0, frameMax: 0, running: true};
  let last = performance.now();
  let lastFrame = last;
  const tick = () => {
    const t = performance.now();
    m.max = Math.max(m.max, t - last);
    last = t;
    if (m.running) setTimeout(tick, 0);
  };
  const frame = () => {
    const t = performance.now();
    m.frameMax = Math.max(m.frameMax, t - lastFrame);
    lastFrame = t;
    if (m.running) requestAnimationFrame(frame);
  };
  setTimeout(tick, 0);
  requestAnimationFrame(frame);
};
b.stopMeter = () => { b.meter.running = false; return {max: b.meter.max, frameMax: b.meter.frameMax}; };
return null;
"""

ALERT = """
const alert = (seq, extra) => Object.assign({id: `bench-${args[0]}-${seq}`, seq, symbol: "ES", type: "proximity",
  subtype: "tier1", timeframe: "1m", created_at: new Date().toISOString(), level: 5000 + seq}, extra || {});
"""

LATENCY = ALERT + """
const sent = [];
for (let i = 0; i < args[1]; i++) {
  const t = performance.timeOrigin + performance.now();
  await window.__harvelo_ipc.invoke("broadcast_alert", {alert: alert(i, {sent: t})});
  sent.push(t);
  await new Promise((r) => setTimeout(r, args[2]));
}
return sent;
"""

BURST_SCRIPT = ALERT + """
const calls = [];
const start = performance.timeOrigin + performance.now();
for (let i = 0; i < args[1]; i++) calls.push(window.__harvelo_ipc.invoke("broadcast_alert", {alert: alert(i)}));
const settled = await Promise.allSettled(calls);
return {start, failed: settled.filter((s) => s.status === "rejected").length};
"""

INVOKE = """
const times = [];
for (let i = 0; i < args[0]; i++) {
  const t = performance.now();
  await window.__harvelo_ipc.invoke("is_pip_visible");
  times.push(performance.now() - t);
}
return times;
"""


def quantile(values, q):
    values = sorted(values)
    if not values:
        return float("nan")
    pos = (len(values) - 1) * q
    lo, hi = int(pos), min(int(pos) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (pos - lo)


# ---- one run ----------------------------------------------------------------------------------

class Program:
    def __init__(self, name, binary, main_title, pip_title, args=()):
        self.name, self.binary, self.main_title, self.pip_title = name, binary, main_title, pip_title
        self.args = list(args)


def run_burst(s, main, pip, tag):
    """Sends BURST alerts from "main" at once; the compact page's probe counts them."""
    s.switch_to_window(pip)
    s.execute("window.__bench.arrivals.clear(); window.__bench.startMeter(); return null;")
    s.switch_to_window(main)
    burst = s.run_async(BURST_SCRIPT, tag, BURST, timeout=300)
    s.switch_to_window(pip)
    count = lambda: s.execute("return window.__bench.arrivals.size")  # noqa: E731
    last_count, stable_since = -1, time.monotonic()
    while time.monotonic() - stable_since < 2.0:
        c = count()
        if c >= BURST:
            break
        if c != last_count:
            last_count, stable_since = c, time.monotonic()
        time.sleep(0.1)
    got = count()
    last = s.execute("return window.__bench.last")
    meter = s.execute("return window.__bench.stopMeter()")
    return {"lost": BURST - got, "failed": burst["failed"],
            "throughput": got / max(1e-6, (last - burst["start"]) / 1000),
            "stall": meter["max"], "frame_gap": meter["frameMax"]}


def sandbox(display, work, name):
    """A home and XDG folders of their own for one run: (root, environment, inspector port)."""
    root = tempfile.mkdtemp(prefix=f"{name}-", dir=work)
    env = dict(display.env)
    for var in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(os.path.join(root, var), mode=0o700)
        env[var] = os.path.join(root, var)
    env["HOME"] = root
    env["SDL_AUDIODRIVER"] = "dummy"
    port = free_port()
    env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{port}"
    return root, env, port


def attach(program, proc, env, port):
    """A WebDriver for the program's inspector port and a session on its main page:
    (driver process, session)."""
    driver_port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{port}"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    caps = {"webkitgtk:browserOptions": {"binary": program.binary, "args": ["--automation"]}}

    def session():
        if proc.poll() is not None:
            raise RuntimeError(f"{program.name} ended with {proc.returncode}")
        try:
            return webdriver.Session(f"http://127.0.0.1:{driver_port}", caps, timeout=10)
        except (webdriver.WebDriverError, OSError):
            return None

    try:
        return driver, wait_for(session, 60, "a WebDriver session", 0.1)
    except BaseException:
        end_group(driver)
        raise


def run_once(program, display, work, run_no, idle_seconds, chime, memory_only=False, transport=False,
             burst_only=False):
    """One run of `program`; with `memory_only`, only start-up and memory; with `burst_only`,
    only start-up, memory and the burst; with `transport` (the bare program), a second burst with
    its page doing nothing per alert."""
    root, env, port = sandbox(display, work, program.name)
    out = open(os.path.join(root, "out.log"), "wb")
    started = time.time()
    proc = subprocess.Popen([program.binary, "--automation", *program.args], env=env, stdout=out, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    driver = None
    r = {}
    try:
        driver, s = attach(program, proc, env, port)
        s.set_script_timeout(120000)
        wait_for(lambda: s.execute("return document.readyState === 'complete'"), 30, "the main page")
        timing = s.execute("const n = performance.getEntriesByType('navigation')[0];"
                           "return {origin: performance.timeOrigin, load: n.loadEventEnd};")
        r["startup"] = ((timing["origin"] + timing["load"]) / 1000 - started) * 1000
        time.sleep(1.5)
        r["pss1"], r["uss1"] = memory_mib(proc.pid)
        r["shell_pss1"] = memory_mib(proc.pid, tree=False)[0]

        if memory_only:
            s.run_async(INVOKE, INVOKE_CALLS, timeout=120)  # as the other runs do before they weigh
            main = s.current_window()
            s.invoke("open_pip_window")
            pip = wait_for(lambda: [h for h in s.window_handles() if h != main], 30, "the compact window")[0]
            s.switch_to_window(pip)
            wait_for(lambda: s.execute("return document.readyState === 'complete'"), 30, "the compact page")
            time.sleep(3.0)
            r["pss2"], r["uss2"] = memory_mib(proc.pid)
            s.delete()
            return r

        times = s.run_async(INVOKE, INVOKE_CALLS, timeout=120)  # with --only burst, as a warm-up
        if not burst_only:
            r["invoke_median"], r["invoke_p99"] = quantile(times, 0.5), quantile(times, 0.99)
            r["invoke_mean"] = statistics.fmean(times)

        main = s.current_window()
        s.invoke("open_pip_window")
        pip = wait_for(lambda: [h for h in s.window_handles() if h != main], 30, "the compact window")[0]
        s.switch_to_window(pip)
        wait_for(lambda: s.execute("return document.readyState === 'complete'"), 30, "the compact page")
        time.sleep(2.0)  # the page announces itself and settles (its audio context is made when idle)
        s.run_async(PROBE)
        s.switch_to_window(main)
        # One alert to make sure the road is open.
        s.run_async("await window.__harvelo_ipc.invoke('broadcast_alert', {alert: {id: 'warm', seq: -1}});")
        s.switch_to_window(pip)
        wait_for(lambda: s.execute("return window.__bench.arrivals.has(-1)"), 30, "the first alert")
        time.sleep(1.0)
        r["pss2"], r["uss2"] = memory_mib(proc.pid)
        r["shell_pss2"], r["shell_uss2"] = memory_mib(proc.pid, tree=False)

        if idle_seconds:
            before, woken = cpu_seconds(proc.pid), wakeups(proc.pid)
            time.sleep(idle_seconds)
            r["idle_cpu"] = (cpu_seconds(proc.pid) - before) / idle_seconds * 100
            r["idle_wakeups"] = wakeups_since(woken, wakeups(proc.pid)) / idle_seconds

        if chime and not burst_only:
            # The page plays its own chime when its window has the focus.
            wid = subprocess.run(["xdotool", "search", "--sync", "--name", f"^{program.pip_title}$"], env=env,
                                 capture_output=True, text=True, timeout=20).stdout.split()[0]
            # From before the focus: the page makes its audio ready when its window gains it.
            s.execute("window.__bench.startMeter(); return null;")
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env, timeout=20, capture_output=True)
            wait_for(lambda: s.execute("return document.hasFocus()"), 10, "the compact page's focus")
            time.sleep(0.5)
            r["pss2_focused"] = memory_mib(proc.pid)[0]
            before = s.execute("return window.harveloPip.soundRequests()")
            s.switch_to_window(main)
            s.run_async(ALERT + "await window.__harvelo_ipc.invoke('broadcast_alert', {alert: alert(-2)});",
                        f"chime{run_no}")
            s.switch_to_window(pip)
            wait_for(lambda: s.execute("return window.harveloPip.soundRequests()") > before, 10, "the chime")
            time.sleep(1.0)
            meter = s.execute("return window.__bench.stopMeter()")
            r["chime_stall"], r["chime_frame_gap"] = meter["max"], meter["frameMax"]
            s.switch_to_window(main)
            s.invoke("focus_main_window")
            s.switch_to_window(pip)
            # The page lets its audio go when its window loses the focus.
            try:
                wait_for(lambda: not s.execute("return document.hasFocus()"), 10, "the compact page to lose the focus")
                time.sleep(1.0)
                r["pss2_blurred"] = memory_mib(proc.pid)[0]
            except h.Timeout:
                pass

        if not burst_only:
            # Latency while the page draws each alert.
            s.switch_to_window(main)
            sent = s.run_async(LATENCY, f"lat{run_no}", LATENCY_ALERTS, LATENCY_GAP_MS, timeout=300)
            s.switch_to_window(pip)
            wait_for(lambda: s.execute(f"return window.__bench.arrivals.size >= {LATENCY_ALERTS + 1}"), 30,
                     "the latency alerts")
            arrivals = s.execute("return Array.from(window.__bench.arrivals.entries())")
            got = {seq: t for seq, t in arrivals if seq >= 0}
            latencies = [got[i] - sent[i] for i in range(LATENCY_ALERTS) if i in got]
            r["latency_median"], r["latency_p99"] = quantile(latencies, 0.5), quantile(latencies, 0.99)
            r["latency_mean"] = statistics.fmean(latencies)
        s.execute("window.__bench.arrivals.clear(); return null;")

        # A burst of 10,000, with the page drawing each alert; the bare program's page then again
        # doing nothing per alert.
        b = run_burst(s, main, pip, f"burst{run_no}")
        r["lost"], r["burst_failed"], r["throughput"] = b["lost"], b["failed"], b["throughput"]
        r["burst_stall"], r["burst_frame_gap"] = b["stall"], b["frame_gap"]
        if transport:
            s.execute("window.__bareDraw = false; return null;")
            b = run_burst(s, main, pip, f"transport{run_no}")
            r["transport_lost"], r["transport_throughput"] = b["lost"], b["throughput"]
            r["transport_frame_gap"] = b["frame_gap"]
        s.delete()
    finally:
        end_group(proc)
        if driver:
            end_group(driver)
        out.close()
        shutil.rmtree(root, ignore_errors=True)
    return r


# ---- report -----------------------------------------------------------------------------------

def default_pages(app):
    return os.path.join(os.path.dirname(os.path.abspath(app)), "config", "web-dist")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("app")
    ap.add_argument("bare")
    ap.add_argument("--pairs", type=int, default=8)
    ap.add_argument("--idle-pairs", type=int, default=2, help="pairs that also measure a quiet minute")
    ap.add_argument("--idle-seconds", type=float, default=60.0)
    ap.add_argument("--only", choices=["burst"],
                    help="burst: only start-up, memory and the burst (no invoke, latency, chime, idle "
                         "minute or bare serving the application's pages)")
    ap.add_argument("--pages", help="the application's web files, for the bare program to serve "
                                    "(default: config/web-dist beside the application)")
    a = ap.parse_args()
    pages = os.path.abspath(a.pages or default_pages(a.app))
    programs = [Program("app", os.path.abspath(a.app), "Harvelo", "Harvelo \u2014 Compact"),
                Program("bare", os.path.abspath(a.bare), "Bare", "Bare Compact")]
    pages_program = Program("pages", os.path.abspath(a.bare), "Bare", "Bare Compact", ["--pages", pages])
    work = tempfile.mkdtemp(prefix="harvelo-bench-")
    display = Display(work)
    runs = {"app": [], "bare": [], "pages": []}
    print(f"load average at the start: {load_average()}", flush=True)
    try:
        for pair in range(a.pairs):
            order = programs if pair % 2 == 0 else programs[::-1]
            for program in order:
                idle = a.idle_seconds if pair < a.idle_pairs and not a.only else 0
                r = run_once(program, display, work, pair, idle, chime=program.name == "app",
                             transport=program.name == "bare", burst_only=a.only == "burst")
                runs[program.name].append(r)
                print_run(pair, a.pairs, program.name, r)
            if os.path.isdir(pages) and not a.only:
                r = run_once(pages_program, display, work, pair, 0, chime=False, memory_only=True)
                runs["pages"].append(r)
                print_run(pair, a.pairs, "pages", r)
    finally:
        display.stop()
        shutil.rmtree(work, ignore_errors=True)
    report(runs)
    print(f"load average at the end: {load_average()}")


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def print_run(pair, pairs, name, r):
    print(f"pair {pair + 1}/{pairs} {name:<5} load {load_average().split()[0]} " +
          " ".join(f"{k}={v:.3g}" for k, v in r.items()), flush=True)


# (label, application figure, bare figure, bare run)
ROWS = [
    ("start to page loaded (ms)", "startup", "startup", "bare"),
    ("invoke round trip, mean (ms)", "invoke_mean", "invoke_mean", "bare"),
    ("invoke round trip, median (ms)", "invoke_median", "invoke_median", "bare"),
    ("invoke round trip, p99 (ms)", "invoke_p99", "invoke_p99", "bare"),
    ("alert latency while drawing, mean (ms)", "latency_mean", "latency_mean", "bare"),
    ("alert latency while drawing, median (ms)", "latency_median", "latency_median", "bare"),
    ("alert latency while drawing, p99 (ms)", "latency_p99", "latency_p99", "bare"),
    ("burst delivery vs bare transport (alerts/s)", "throughput", "transport_throughput", "bare"),
    ("burst delivery vs drawing bare (alerts/s)", "throughput", "throughput", "bare"),
    ("burst: alerts lost (bare: transport)", "lost", "transport_lost", "bare"),
    ("burst: longest frame gap (ms)", "burst_frame_gap", "burst_frame_gap", "bare"),
    ("burst: longest timer gap (ms)", "burst_stall", "burst_stall", "bare"),
    ("bare transport burst: longest frame gap (ms)", None, "transport_frame_gap", "bare"),
    ("memory, one window: PSS (MiB)", "pss1", "pss1", "bare"),
    ("memory, one window: USS (MiB)", "uss1", "uss1", "bare"),
    ("memory, two windows: PSS (MiB)", "pss2", "pss2", "bare"),
    ("memory, two windows: USS (MiB)", "uss2", "uss2", "bare"),
    ("two windows PSS vs bare serving the same pages", "pss2", "pss2", "pages"),
    ("two windows USS vs bare serving the same pages", "uss2", "uss2", "pages"),
    ("two windows PSS, compact window focused (MiB)", "pss2_focused", None, "bare"),
    ("two windows PSS, focus back on main (MiB)", "pss2_blurred", None, "bare"),
    ("shell process, one window: PSS (MiB)", "shell_pss1", "shell_pss1", "bare"),
    ("shell process, two windows: PSS (MiB)", "shell_pss2", "shell_pss2", "bare"),
    ("shell process, two windows: USS (MiB)", "shell_uss2", "shell_uss2", "bare"),
    ("idle CPU over a quiet minute (%)", "idle_cpu", "idle_cpu", "bare"),
    ("idle wake-ups over a quiet minute (/s)", "idle_wakeups", "idle_wakeups", "bare"),
    ("first in-page chime: longest frame gap (ms)", "chime_frame_gap", None, "bare"),
    ("first in-page chime: longest timer gap (ms)", "chime_stall", None, "bare"),
]


def pair_values(runs, app_key, bare_key, bare_run):
    """(application figures, bare figures, per-pair ratios) over the pairs that have both."""
    app = [r[app_key] for r in runs["app"] if app_key and app_key in r]
    bare = [r[bare_key] for r in runs.get(bare_run, []) if bare_key and bare_key in r]
    ratios = []
    for x, y in zip(runs["app"], runs.get(bare_run, [])):
        if app_key in x and bare_key in y and y[bare_key]:
            ratios.append(x[app_key] / y[bare_key])
    return app, bare, ratios


def fmt(values):
    return f"{statistics.median(values):.3g}" if values else "-"


def report(runs):
    print()
    print(f"{len(runs['app'])} alternating pairs; application / bare ratio per pair: median [min - max]")
    print(f"{'':<48} {'app':>9} {'bare':>9}   ratio")
    for label, app_key, bare_key, bare_run in ROWS:
        app, bare, ratios = pair_values(runs, app_key, bare_key, bare_run)
        if not app and not bare:
            continue
        spread = f"{statistics.median(ratios):6.2f} [{min(ratios):.2f} - {max(ratios):.2f}]" if ratios else "     -"
        print(f"{label:<48} {fmt(app):>9} {fmt(bare):>9}   {spread}")

    print()
    print("targets:")
    for app_key, bare_app_key, bare_run, how, limit, text in TARGETS:
        app, bare, ratios = pair_values(runs, app_key, bare_app_key, bare_run)
        if not app:
            continue
        if how == "absolute":
            figure, ok = max(app), max(app) <= limit
            shown = f"{figure:.3g} at most"
        elif how == "over":
            diffs = [x[app_key] - y[bare_app_key] for x, y in zip(runs["app"], runs[bare_run])
                     if app_key in x and bare_app_key in y]
            if not diffs:
                continue
            figure = statistics.median(diffs)
            ok, shown = figure <= limit, f"{figure:+.1f}"
        else:
            if not ratios:
                continue
            figure = statistics.median(ratios)
            ok = figure >= limit if how == "ratio>=" else figure <= limit
            shown = f"{figure:.2f} x [{min(ratios):.2f} - {max(ratios):.2f}]"
        print(f"  [{'met' if ok else 'NOT met'}] {text}: {shown}")


if __name__ == "__main__":
    main()
