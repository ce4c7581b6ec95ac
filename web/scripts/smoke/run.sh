#!/usr/bin/env bash
# Manual smoke check of web/dist in WebKitGTK (needs webkit2gtk-driver and xvfb):
# serves dist under the production policy, once with a stand-in for the shell's injected IPC
# global and once as a plain browser, and drives both through WebDriver.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist=$(cd "$here/../../dist" && pwd)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
node "$here/server.mjs" "$dist" fake 8765 & pids+=($!)
node "$here/server.mjs" "$dist" plain 8766 & pids+=($!)
Xvfb :97 -screen 0 1280x1024x24 -nolisten tcp & pids+=($!)
DISPLAY=:97 WebKitWebDriver --port=4445 >/dev/null 2>&1 & pids+=($!)
sleep 2
node "$here/drive.mjs" http://127.0.0.1:8765 fake
node "$here/drive.mjs" http://127.0.0.1:8766 plain
