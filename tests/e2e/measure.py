"""Prints start-up time and memory figures of the application (measured, not checked).

Start-up: from just before the process is started to the start page's load event (the page's
own navigation timing, so the WebDriver attach does not count), and to "main" being mapped.
Memory: Rss and Pss (smaps_rollup) of the application and of its WebKit helper processes,
after start-up and again with the compact window open.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness as h  # noqa: E402


def memory_report(pid, heading):
    print(f"  memory {heading}:")
    total_rss = total_pss = 0
    for p, comm in h.process_tree(pid):
        try:
            rss, pss = h.memory_kib(p)
        except OSError:
            continue
        total_rss += rss
        total_pss += pss
        print(f"    {comm:<18} pid {p:<7} Rss {rss / 1024:7.1f} MiB  Pss {pss / 1024:7.1f} MiB")
    print(f"    {'total':<18} {'':<11} Rss {total_rss / 1024:7.1f} MiB  Pss {total_pss / 1024:7.1f} MiB")


def main():
    sandbox = h.Sandbox()
    app = h.App(sandbox, automation=True)
    try:
        wid = h.find_window(app.pid, h.MAIN_TITLE, timeout=30)
        h.wait_for(lambda: h.is_viewable(wid), 30, 0.01, '"main" mapped')
        mapped_after = time.time() - app.started_at
        session = app.session()
        timing = session.execute(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return {origin: performance.timeOrigin, load: n.loadEventEnd, dcl: n.domContentLoadedEventEnd};")
        load_after = (timing["origin"] + timing["load"]) / 1000 - app.started_at
        dcl_after = (timing["origin"] + timing["dcl"]) / 1000 - app.started_at
        print("measurements (not checked):")
        print(f"  start-up: main mapped after {mapped_after * 1000:.0f} ms, "
              f"DOMContentLoaded after {dcl_after * 1000:.0f} ms, page loaded after {load_after * 1000:.0f} ms")
        time.sleep(1.0)  # let start-up allocations settle before reading memory
        memory_report(app.pid, "after start-up")
        session.invoke("open_pip_window")
        pip = h.find_window(app.pid, h.PIP_TITLE)
        h.wait_for(lambda: h.is_viewable(pip), 15, 0.05, '"pip" mapped')
        time.sleep(1.0)
        memory_report(app.pid, "with the compact window open")
    finally:
        app.stop()
        sandbox.cleanup()


if __name__ == "__main__":
    main()
