#!/usr/bin/env bash
# End-to-end tests of the real application under a private X server with a window manager.
# Usage: tests/e2e/run.sh <path-to-harvelo> [test-name-filter...]
# Needs: Xvfb, openbox, xdotool, wmctrl, x11-utils, WebKitWebDriver, python3; weston and xwayland
# for the Wayland tests, which start compositors of their own.
set -u

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <path-to-harvelo> [test-name-filter...]" >&2
  echo "0 passed, 1 failed"
  exit 2
fi
HARVELO_BIN=$(readlink -f "$1")
shift
HERE=$(cd "$(dirname "$0")" && pwd)

WORK=$(mktemp -d /tmp/harvelo-e2e.XXXXXX)
XVFB_PID=""
WM_PID=""
PY_PID=""
BUS_PID=""

cleanup() {
  [ -n "$PY_PID" ] && kill "$PY_PID" 2>/dev/null && wait "$PY_PID" 2>/dev/null
  # Process groups the tests started and could not end themselves.
  if [ -f "$WORK/pids" ]; then
    while read -r pgid; do
      [ -n "$pgid" ] && kill -KILL -- "-$pgid" 2>/dev/null
    done <"$WORK/pids"
  fi
  # Services the bus started (the accessibility bus) end with it.
  [ -n "$BUS_PID" ] && kill "$BUS_PID" 2>/dev/null && wait "$BUS_PID" 2>/dev/null
  [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null && wait "$WM_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display nobody uses.
DISPLAY_NUM=""
for n in $(seq 90 199); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISPLAY_NUM=$n; break; fi
done
if [ -z "$DISPLAY_NUM" ]; then echo "no free X display" >&2; echo "0 passed, 1 failed"; exit 1; fi

Xvfb ":$DISPLAY_NUM" -screen 0 1920x1080x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
if ! xdpyinfo >/dev/null 2>&1; then
  echo "Xvfb did not start:" >&2; cat "$WORK/xvfb.log" >&2; echo "0 passed, 1 failed"; exit 1
fi

openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
WM_PID=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.05; done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  echo "openbox did not start:" >&2; cat "$WORK/openbox.log" >&2; echo "0 passed, 1 failed"; exit 1
fi

# A session bus of our own: without one, the web engine would autolaunch one per display that
# outlives the run.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$WORK/bus" >"$WORK/dbus.log" 2>&1 &
BUS_PID=$!
for _ in $(seq 100); do [ -S "$WORK/bus" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/bus"

export HARVELO_BIN E2E_WORK="$WORK" E2E_RESULT="$WORK/result"
unset WEBKIT_INSPECTOR_SERVER
export NO_AT_BRIDGE=1 LC_ALL=C.UTF-8 PYTHONDONTWRITEBYTECODE=1

# In the background, so that a signal to this script is handled at once.
python3 "$HERE/runner.py" "$@" &
PY_PID=$!
wait "$PY_PID"
PY_PID=""
python3 "$HERE/measure.py" &
PY_PID=$!
wait "$PY_PID" || echo "(measurement failed; not counted)"
PY_PID=""

read -r PASSED FAILED <"$WORK/result" 2>/dev/null || { PASSED=0; FAILED=1; }
cleanup
trap - EXIT
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ] && [ "$PASSED" -gt 0 ]
