#!/usr/bin/env python3
"""The application against a bare WebKitGTK program, side by side under a private Xvfb.

Usage: bench/compare.py <harvelo built with -DHARVELO_AUTOMATION=ON> <harvelo_bare_webview>
                        [--pairs N] [--idle-pairs N] [--idle-seconds S]

Each pair of runs starts both programs one after the other (the order alternates from pair to
pair), and each run measures, with a WebDriver session on its windows:
  start-up      from process start to the "main" page's load event
  memory        PSS and USS of the process and its WebKit processes, with one and two windows
  invoke        round trip of a call from "main" (is_pip_visible), mean, median and p99 (the
                page clock ticks in whole milliseconds: a sub-millisecond round trip shows in
                the mean over the calls, not in the median)
  latency       an alert from "main" to a listener of the compact page, median and p99, with
                alerts 20 ms apart so that the page draws each one
  burst         10,000 alerts sent at once: throughput to the compact page, alerts lost, the
                longest stall of the compact page
  chime         (application only) the longest stall of the compact page around its first
                in-page chime
  idle CPU      CPU time of the process tree over a quiet minute with both windows (first pairs)
Ratios are application / bare for each pair; the report gives their median and range.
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

TARGETS = [
    # (metric, limit, what) - ratios to the bare program unless absolute
    ("latency_median", 1.5, "alert latency with rendering, median <= 1.5 x bare"),
    ("latency_p99", 2.0, "alert latency with rendering, p99 <= 2 x bare"),
    ("throughput", -1.0, "10,000-alert burst throughput >= 1.0 x bare"),
    ("startup", 1.18, "start-up <= 1.18 x bare"),
    ("invoke_mean", 1.14, "invoke round trip (mean) <= 1.14 x bare"),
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
    def __init__(self, name, binary, main_title, pip_title):
        self.name, self.binary, self.main_title, self.pip_title = name, binary, main_title, pip_title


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


def run_once(program, display, work, run_no, idle_seconds, chime):
    root, env, port = sandbox(display, work, program.name)
    out = open(os.path.join(root, "out.log"), "wb")
    started = time.time()
    proc = subprocess.Popen([program.binary, "--automation"], env=env, stdout=out, stderr=subprocess.STDOUT,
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

        times = s.run_async(INVOKE, INVOKE_CALLS, timeout=120)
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

        if idle_seconds:
            before = cpu_seconds(proc.pid)
            time.sleep(idle_seconds)
            r["idle_cpu"] = (cpu_seconds(proc.pid) - before) / idle_seconds * 100

        if chime:
            # The page plays its own chime when its window has the focus.
            wid = subprocess.run(["xdotool", "search", "--sync", "--name", f"^{program.pip_title}$"], env=env,
                                 capture_output=True, text=True, timeout=20).stdout.split()[0]
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env, timeout=20, capture_output=True)
            wait_for(lambda: s.execute("return document.hasFocus()"), 10, "the compact page's focus")
            before = s.execute("return window.harveloPip.soundRequests()")
            s.execute("window.__bench.startMeter(); return null;")
            s.switch_to_window(main)
            s.run_async(ALERT + "await window.__harvelo_ipc.invoke('broadcast_alert', {alert: alert(-2)});",
                        f"chime{run_no}")
            s.switch_to_window(pip)
            wait_for(lambda: s.execute("return window.harveloPip.soundRequests()") > before, 10, "the chime")
            time.sleep(1.0)
            meter = s.execute("return window.__bench.stopMeter()")
            r["chime_stall"], r["chime_frame_gap"] = meter["max"], meter["frameMax"]
            s.switch_to_window(main)
            subprocess.run(["xdotool", "search", "--name", f"^{program.main_title}$", "windowactivate"], env=env,
                           timeout=20, capture_output=True)
            s.switch_to_window(pip)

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
        s.execute("window.__bench.arrivals.clear(); return null;")

        # A burst of 10,000.
        s.execute("window.__bench.startMeter(); return null;")
        s.switch_to_window(main)
        burst = s.run_async(BURST_SCRIPT, f"burst{run_no}", BURST, timeout=300)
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
        r["lost"] = BURST - got
        r["burst_failed"] = burst["failed"]
        r["throughput"] = got / max(1e-6, (last - burst["start"]) / 1000)
        r["burst_stall"] = meter["max"]
        r["burst_frame_gap"] = meter["frameMax"]
        s.delete()
    finally:
        end_group(proc)
        if driver:
            end_group(driver)
        out.close()
        shutil.rmtree(root, ignore_errors=True)
    return r


# ---- report -----------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("app")
    ap.add_argument("bare")
    ap.add_argument("--pairs", type=int, default=6)
    ap.add_argument("--idle-pairs", type=int, default=2, help="pairs that also measure a quiet minute")
    ap.add_argument("--idle-seconds", type=float, default=60.0)
    a = ap.parse_args()
    programs = [Program("app", os.path.abspath(a.app), "Harvelo", "Harvelo \u2014 Compact"),
                Program("bare", os.path.abspath(a.bare), "Bare", "Bare Compact")]
    work = tempfile.mkdtemp(prefix="harvelo-bench-")
    display = Display(work)
    runs = {"app": [], "bare": []}
    try:
        for pair in range(a.pairs):
            order = programs if pair % 2 == 0 else programs[::-1]
            for program in order:
                idle = a.idle_seconds if pair < a.idle_pairs else 0
                r = run_once(program, display, work, pair, idle, chime=program.name == "app")
                runs[program.name].append(r)
                print(f"pair {pair + 1}/{a.pairs} {program.name:<4} " +
                      " ".join(f"{k}={v:.3g}" for k, v in r.items()), flush=True)
    finally:
        display.stop()
        shutil.rmtree(work, ignore_errors=True)
    report(runs)


def report(runs):
    rows = [
        ("start-up to page loaded (ms)", "startup"),
        ("invoke round trip mean (ms)", "invoke_mean"),
        ("invoke round trip median (ms)", "invoke_median"),
        ("invoke round trip p99 (ms)", "invoke_p99"),
        ("alert latency with rendering, median (ms)", "latency_median"),
        ("alert latency with rendering, p99 (ms)", "latency_p99"),
        ("10,000-alert throughput (alerts/s)", "throughput"),
        ("10,000-alert burst: alerts lost", "lost"),
        ("10,000-alert burst: longest page stall (ms)", "burst_stall"),
        ("memory, one window: PSS (MiB)", "pss1"),
        ("memory, one window: USS (MiB)", "uss1"),
        ("memory, one window: PSS of the shell process", "shell_pss1"),
        ("memory, two windows: PSS (MiB)", "pss2"),
        ("memory, two windows: USS (MiB)", "uss2"),
        ("idle CPU over a quiet minute (%)", "idle_cpu"),
    ]
    pairs = list(zip(runs["app"], runs["bare"]))
    print()
    print(f"{len(pairs)} alternating pairs; application / bare ratio per pair: median [min - max]")
    print(f"{'':<46} {'app':>10} {'bare':>10}   ratio")
    ratios = {}
    for label, key in rows:
        app = [p[0][key] for p in pairs if key in p[0]]
        bare = [p[1][key] for p in pairs if key in p[1]]
        if not app:
            continue
        ratio = [x / y for x, y in ((p[0].get(key), p[1].get(key)) for p in pairs) if x is not None and y]
        ratios[key] = ratio
        spread = f"{statistics.median(ratio):6.2f} [{min(ratio):.2f} - {max(ratio):.2f}]" if ratio else "     -"
        print(f"{label:<46} {statistics.median(app):>10.3g} {statistics.median(bare):>10.3g}   {spread}")
    chime = [r["chime_stall"] for r in runs["app"] if "chime_stall" in r]
    if chime:
        print(f"{'first in-page chime: longest page stall (ms)':<46} {statistics.median(chime):>10.3g}"
              f"   (max {max(chime):.3g})")

    print()
    print("targets:")

    def verdict(ok, text, figure):
        print(f"  [{'met' if ok else 'NOT met'}] {text}: {figure}")

    for key, limit, text in TARGETS:
        if key not in ratios or not ratios[key]:
            continue
        m = statistics.median(ratios[key])
        verdict(m >= -limit if limit < 0 else m <= limit, text, f"{m:.2f}")
    lost = max(r["lost"] for r in runs["app"])
    verdict(lost == 0, "no alert lost in the burst", f"{lost} lost at most")
    stall = max(r["burst_stall"] for r in runs["app"])
    verdict(stall <= 50, "no page stall over 50 ms in the burst", f"{stall:.1f} ms at most")
    if chime:
        verdict(max(chime) <= 50, "first in-page chime: no stall over 50 ms", f"{max(chime):.1f} ms at most")
    pss = statistics.median(r["shell_pss1"] - b["shell_pss1"] for r, b in pairs)
    verdict(pss <= 1.2, "shell process memory over bare (PSS, one window) <= +1.2 MiB", f"{pss:+.1f} MiB")


if __name__ == "__main__":
    main()
