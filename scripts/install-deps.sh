#!/usr/bin/env bash
# Installs what the build, the application and the tests need, from Debian packages and npm.
# apt-get runs only when a package is missing, so a second run is fast.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libcurl4-openssl-dev libsodium-dev libbrotli-dev libsdl2-dev
  xvfb xauth openbox x11-utils xdotool wmctrl webkit2gtk-driver dbus-x11
  minisign imagemagick librsvg2-bin
  libdbusmenu-glib-dev libunwind-dev openssl python3-dbusmock python3-gi gir1.2-glib-2.0 dunst desktop-file-utils
  clang libclang-rt-14-dev weston xwayland
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another source already (with npm bundled); Debian's only when absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Several builds on one machine may install at once: wait for the package lock.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Vite 7 needs Node.js 20.19 or newer; Debian 12's own is older. The npm registry carries
# Node.js builds as packages, so an older Node.js is replaced from there.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  npm install -g --no-audit --no-fund node@20
  hash -r
fi

# The web interface, and the crash-report tests' ingest server (the service's own package).
for dir in web tests/crash_report/ingest; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
