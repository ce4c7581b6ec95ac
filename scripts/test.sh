#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests (also under
# AddressSanitizer + UndefinedBehaviorSanitizer), the web interface's tests, and the
# end-to-end tests of the real application under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== web interface tests"
(cd web && npm test --silent)

echo "== build (warnings as errors) and unit tests"
BUILD_DIR=build scripts/build.sh -DHARVELO_WERROR=ON -DHARVELO_AUTOMATION=OFF
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DHARVELO_WERROR=ON -DHARVELO_SANITIZE=ON -DHARVELO_GUI=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

if [ -x tests/e2e/run.sh ]; then
  echo "== end-to-end tests (real application, WebKitGTK, Xvfb)"
  BUILD_DIR=build-e2e scripts/build.sh -DHARVELO_WERROR=ON -DHARVELO_AUTOMATION=ON -DHARVELO_TESTS=OFF
  tests/e2e/run.sh build-e2e/harvelo
fi
