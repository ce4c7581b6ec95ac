#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs each for a given time, several targets at once.
#
#   scripts/fuzz.sh [seconds per target (default 30)] [target ...]   (default: every target)
#
# Environment: BUILD_DIR (default build-fuzz); FUZZ_JOBS, targets run at once (default one per
# core); FUZZ_WORKERS, libFuzzer processes per target (default 1); HARVELO_WEB_DIST, an already
# built web interface to embed instead of building web/ again.
#
# Each target starts from its seeds (fuzz/corpus/<target>/) and regression inputs
# (fuzz/regressions/<target>/) and keeps what it finds in <build>/fuzz-corpus/<target>/, so a
# later run goes on from there. Extra libFuzzer flags of a target are in fuzz/<target>.options.
# A crash leaves its input in <build>/fuzz-artifacts/<target>/; the script then exits 1. Each
# target's line gives its runs and libFuzzer's executions per second.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build_dir=${BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
workers=${FUZZ_WORKERS:-1}

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARVELO_FUZZ=ON \
  -DHARVELO_GUI=OFF -DHARVELO_TESTS=OFF -DHARVELO_BENCH=OFF ${HARVELO_WEB_DIST:+-DHARVELO_WEB_DIST=$HARVELO_WEB_DIST} >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/corpus/*/; do targets+=("$(basename "$source")"); done
fi
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

run_target() {
  local name=$1
  local work="$build_dir/fuzz-corpus/$name" artifacts="$build_dir/fuzz-artifacts/$name/"
  local log="$build_dir/fuzz-logs/$name.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local dict=fuzz/harvelo.dict
  [ -f "fuzz/$name.dict" ] && dict="fuzz/$name.dict"
  local options=()
  [ -f "fuzz/$name.options" ] && read -r -a options <"fuzz/$name.options"
  local corpora=("$work" "fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && corpora+=("fuzz/regressions/$name")
  local flags=(-max_total_time="$seconds" -dict="$dict" -artifact_prefix="$artifacts" -close_fd_mask=1
               -print_final_stats=1 "${options[@]}")
  if ((workers > 1)); then flags+=(-fork="$workers" -ignore_crashes=0); fi
  if "$build_dir/fuzz/fuzz_$name" "${flags[@]}" "${corpora[@]}" >"$log" 2>&1; then
    local runs per_second
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    # libFuzzer's own figure, from its last status line.
    per_second=$(grep -o 'exec/s: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $name: $runs runs, $per_second executions/s, no crash"
  else
    echo "fuzz $name: FAILED (input in $artifacts, log $log)"
    tail -n 60 "$log"
    return 1
  fi
}

failed=0
running=0
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
