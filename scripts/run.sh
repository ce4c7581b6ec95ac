#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application (under Xvfb + openbox when
# there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DHARVELO_TESTS=OFF
if [ -n "${DISPLAY:-}" ]; then
  exec build/harvelo
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" bash -c 'openbox >/dev/null 2>&1 & exec build/harvelo'
