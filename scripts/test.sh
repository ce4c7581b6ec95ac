#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests (also under
# AddressSanitizer + UndefinedBehaviorSanitizer), the web interface's tests, every fuzz target for
# 30 seconds, and the end-to-end tests of the real application under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== web interface tests"
(cd web && npm test --silent)

echo "== build (warnings as errors) and unit tests"
BUILD_DIR=build scripts/build.sh -DHARVELO_WERROR=ON -DHARVELO_AUTOMATION=OFF
ctest --test-dir build -j "$jobs" --output-on-failure

# The web interface the first build made is embedded as it stands by the builds that follow.
web_dist=$PWD/build/config/web-dist

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DHARVELO_WERROR=ON -DHARVELO_SANITIZE=ON -DHARVELO_GUI=OFF \
  -DHARVELO_WEB_DIST="$web_dist"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== fuzzing (libFuzzer, 30 s per target)"
HARVELO_WEB_DIST="$web_dist" scripts/fuzz.sh 30

if [ -x tests/e2e/run.sh ]; then
  echo "== end-to-end tests (real application, WebKitGTK, Xvfb)"
  BUILD_DIR=build-e2e scripts/build.sh -DHARVELO_WERROR=ON -DHARVELO_AUTOMATION=ON -DHARVELO_TESTS=OFF
  tests/e2e/run.sh build-e2e/harvelo
fi
