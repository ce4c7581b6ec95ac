#!/usr/bin/env python3
"""Hostile calls against the application and a bare WebKitGTK program, under a private Xvfb.

Usage: bench/hostile.py <harvelo built with -DHARVELO_AUTOMATION=ON> <harvelo_bare_webview> [--runs N]

While the compact page pings the shell every 50 ms (a call of `is_pip_visible`, each timed from
the page), the main page makes one hostile call after another: a notification to a service that
owns its name but never answers, windows sized far beyond the desktop, oversized messages posted
straight to the message handler (past the page transport's own check: 100 MB strings, a
1M-element array, a path of 320,000 parts), the largest calls within the message cap, store
values that add up to more than a store file may hold, 120 new windows. For each case the report gives the
longest ping round trip of the application beside the bare program's under the same load (the
bare program answers every command it does not know with an error, after parsing it).

Targets: the application's longest ping stays under 100 ms in every case, except the oversized
messages (under 1 s: WebKit hands the whole message to the shell process before the shell can
refuse it). Needs what bench/compare.py needs.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import compare as c  # noqa: E402  (also puts tests/e2e on the path)

STUCK_SERVICE = os.path.join(HERE, "..", "tests", "support", "stuck_notifications.py")
PING_MS = 50

# In the compact page: a ping every 50 ms, each round trip timed; `max` since the last reset.
PING = """
const ipc = window.__harvelo_ipc;
const p = window.__ping = {max: 0, count: 0, pending: 0};
p.reset = () => { p.max = 0; p.count = 0; return null; };
setInterval(() => {
  const t = performance.now();
  p.pending++;
  const done = () => { p.pending--; p.count++; p.max = Math.max(p.max, performance.now() - t); };
  ipc.invoke("is_pip_visible").then(done, done);
}, args[0]);
return null;
"""

# Posts a message straight to the handler, as a page that skips the transport can.
RAW = """
const post = (cmd, args) => window.webkit.messageHandlers.harvelo.postMessage(JSON.stringify({cmd, args}))
  .then(() => "answered", (e) => String(e));
"""

# (name, oversized message, script run in the main page; `ipc` is the transport)
CASES = [
    ("notify, service never answers", False,
     "return await ipc.invoke('plugin:notification|notify', {options: {title: 't'}}).catch(String);"),
    ("is_permission_granted, service never answers", False,
     "return await ipc.invoke('plugin:notification|is_permission_granted').catch(String);"),
    ("set_size 1e9 x 1e9", False,
     "const r = await ipc.invoke('plugin:window|set_size', {width: 1e9, height: 1e9}).catch(String);"
     "await new Promise((d) => setTimeout(d, 500));"
     "await ipc.invoke('plugin:window|set_size', {width: 1280, height: 800}).catch(String); return r;"),
    ("set_size 2147483647.6", False,
     "const r = await ipc.invoke('plugin:window|set_size', {width: 2147483647.6, height: 600}).catch(String);"
     "await new Promise((d) => setTimeout(d, 500));"
     "await ipc.invoke('plugin:window|set_size', {width: 1280, height: 800}).catch(String); return r;"),
    ("100 MB string argument (posted raw)", True,
     RAW + "return await post('plugin:log|log', {message: 'x'.repeat(100e6)});"),
    ("emit_to with 50 MB (posted raw)", True,
     RAW + "return await post('plugin:event|emit_to', {target: 'pip', event: 'x', payload: 'x'.repeat(50e6)});"),
    ("log of 50 MB (posted raw)", True,
     RAW + "return await post('plugin:log|log', {message: 'x'.repeat(50e6)});"),
    ("log of 7 MB (posted raw)", True, RAW + "return await post('plugin:log|log', {message: 'x'.repeat(7e6)});"),
    ("1M-element array (posted raw)", True,
     RAW + "return await post('plugin:path|join', {paths: new Array(1e6).fill('a')});"),
    ("path resolve, 320,000 parts (posted raw)", True,
     RAW + "return await post('plugin:path|resolve', {paths: new Array(320000).fill('ab')});"),
    ("log of 1,000,000 characters (within the cap)", False,
     "return await ipc.invoke('plugin:log|log', {message: 'x'.repeat(1e6)}).catch(String);"),
    ("emit_to with 250 KB", False,
     "return await ipc.invoke('plugin:event|emit_to', {target: 'main', event: 'x', payload: 'x'.repeat(250e3)})"
     ".catch(String);"),
    ("200,000-element array", False,
     "return await ipc.invoke('plugin:path|join', {paths: new Array(2e5).fill('a')}).then((r) => r.length, String);"),
    ("path resolve, 200,000 parts", False,
     "return await ipc.invoke('plugin:path|resolve', {paths: new Array(2e5).fill('ab')})"
     ".then((r) => r.length, String);"),
    ("path resolve, 4,096 parts (the most accepted)", False,
     "return await ipc.invoke('plugin:path|resolve', {paths: new Array(4096).fill('ab')})"
     ".then((r) => r.length, String);"),
    ("store: 5 x 1,000,000-character values saved", False,
     "const rid = await ipc.invoke('plugin:store|load', {path: 'bench.json'}).catch(String);"
     "for (let i = 0; i < 5; i++)"
     "  await ipc.invoke('plugin:store|set', {rid, key: 'big' + i, value: 'x'.repeat(1e6)}).catch(String);"
     "return await ipc.invoke('plugin:store|save', {rid}).catch(String);"),
    ("store path logs/harvelo.log", False,
     "return await ipc.invoke('plugin:store|load', {path: 'logs/harvelo.log'}).catch(String);"),
    ("120 create_webview_window", False,
     "const r = []; for (let i = 0; i < 120; i++) r.push(ipc.invoke('plugin:webview|create_webview_window',"
     " {label: 'w' + i, visible: false}).then(() => 'ok', String));"
     "const s = await Promise.all(r); return s.filter((x) => x === 'ok').length + ' created';"),
]


def run_once(program, display, work):
    root, env, port = c.sandbox(display, work, program.name)
    out = open(os.path.join(root, "out.log"), "wb")
    proc = subprocess.Popen([program.binary, "--automation"], env=env, stdout=out, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    driver = None
    results = {}
    try:
        driver, s = c.attach(program, proc, env, port)
        s.set_script_timeout(300000)
        c.wait_for(lambda: s.execute("return document.readyState === 'complete'"), 30, "the main page")
        main = s.current_window()
        s.invoke("open_pip_window")
        pip = c.wait_for(lambda: [w for w in s.window_handles() if w != main], 30, "the compact window")[0]
        s.switch_to_window(pip)
        c.wait_for(lambda: s.execute("return document.readyState === 'complete'"), 30, "the compact page")
        time.sleep(1.0)
        s.run_async(PING, PING_MS)
        for name, _, script in CASES:
            time.sleep(0.3)
            s.execute("return window.__ping.reset()")
            s.switch_to_window(main)
            started = time.monotonic()
            answer = s.run_async("const ipc = window.__harvelo_ipc;\n" + script, timeout=300)
            took = time.monotonic() - started
            s.switch_to_window(pip)
            time.sleep(2 * PING_MS / 1000)  # the pings sent during the call come back
            c.wait_for(lambda: s.execute("return window.__ping.pending") == 0, 60, "the pings")
            ping = s.execute("return {max: window.__ping.max, count: window.__ping.count}")
            results[name] = {"ping": ping["max"], "pings": ping["count"], "took": took, "answer": str(answer)[:90]}
            print(f"  {program.name:<4} {name:<46} longest ping {ping['max']:8.1f} ms  call {took * 1000:8.0f} ms"
                  f"  -> {str(answer)[:70]}", flush=True)
        s.delete()
    finally:
        c.end_group(proc)
        if driver:
            c.end_group(driver)
        out.close()
        shutil.rmtree(root, ignore_errors=True)
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("app")
    ap.add_argument("bare")
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    programs = [c.Program("app", os.path.abspath(a.app), "Harvelo", "Harvelo \u2014 Compact"),
                c.Program("bare", os.path.abspath(a.bare), "Bare", "Bare Compact")]
    work = tempfile.mkdtemp(prefix="harvelo-hostile-")
    display = c.Display(work)
    service = subprocess.Popen(["/usr/bin/python3", STUCK_SERVICE], env=display.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    runs = {"app": [], "bare": []}
    try:
        subprocess.run(["gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.Notifications"],
                       env=display.env, check=True, timeout=30)
        for run in range(a.runs):
            for program in programs if run % 2 == 0 else programs[::-1]:
                print(f"run {run + 1}/{a.runs}: {program.name}", flush=True)
                runs[program.name].append(run_once(program, display, work))
    finally:
        c.end_group(service)
        display.stop()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"longest ping round trip (ms, pings every {PING_MS} ms from the compact page), worst of {a.runs} run(s)")
    print(f"{'case':<46} {'app':>9} {'bare':>9}   target")
    met = True
    for name, oversized, _ in CASES:
        app = max(r[name]["ping"] for r in runs["app"])
        bare = max(r[name]["ping"] for r in runs["bare"])
        limit = 1000 if oversized else 100
        ok = app < limit
        met = met and ok
        print(f"{name:<46} {app:>9.1f} {bare:>9.1f}   < {limit} ms {'met' if ok else 'NOT met'}")
    print()
    print("all targets met" if met else "some targets NOT met")


if __name__ == "__main__":
    main()
