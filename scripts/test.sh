#!/usr/bin/env bash
# Installs what is missing, builds the Linux and Windows targets and runs every test; on Linux
# also the suite once more under AddressSanitizer + UndefinedBehaviorSanitizer, and each fuzz target
# for a bounded time (failing on any crash).
# Usage: scripts/test.sh [--linux-only | --windows-only] [--under-load [ROUNDS]]
#   BUILD_ROOT (default: build) holds one tree per target.
#   JOBS (default: the number of CPUs) the parallel build jobs and tests at once.
#   FUZZ_SECONDS (default: 20) is the time given to each fuzz target; 0 skips fuzzing.
#   --under-load runs every suite ROUNDS times (default 3) with twice as many tests at once as
#   there are CPUs while a CPU-bound loop per CPU runs beside them, and prints the slowest tests
#   of each round; fuzzing is left out. Not part of the default run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_root=${BUILD_ROOT:-$root/build}
want_linux=1 want_windows=1 under_load=0 rounds=1
usage="usage: scripts/test.sh [--linux-only | --windows-only] [--under-load [ROUNDS]]"
while [ $# -gt 0 ]; do
  case "$1" in
    --linux-only) want_windows=0 ;;
    --windows-only) want_linux=0 ;;
    --under-load)
      under_load=1 rounds=3
      if [[ "${2:-}" =~ ^[1-9][0-9]*$ ]]; then rounds=$2; shift; fi ;;
    *) echo "$usage" >&2; exit 64 ;;
  esac
  shift
done

# Everything: demo.sh installs only what building yav takes; the suites need the rest.
"$root/scripts/install-deps.sh"

cpus=$(nproc)
jobs=${JOBS:-$cpus}
test_jobs=$jobs
status=0
fuzz_seconds=${FUZZ_SECONDS:-20}
started=$SECONDS
phase() { echo "== $1 (at $((SECONDS - started)) s)"; }
if [ "$under_load" = 1 ]; then
  test_jobs=$((2 * cpus))
  fuzz_seconds=0
fi

# One suite: ctest in a build tree, its output kept beside it so that the slowest tests can be read.
suite() {
  local name=$1 dir=$2
  shift 2
  local log=$build_root/suite-$name.log
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  if [ "$under_load" = 1 ]; then
    echo "-- slowest in $name:"
    grep -E 'Test +#[0-9]+: ' "$log" | sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 s  \1/' \
      | sort -rn | head -n 8 | sed 's/^/   /'
  fi
  return "$rc"
}

linux_suites() {
  phase "Linux tests"
  suite linux "$build_root/linux" -LE realhost || status=1
  phase "Linux tests against the real agent host"
  suite linux-realhost "$build_root/linux" -L realhost || status=1
  phase "Linux tests under the sanitizers"
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
    suite linux-asan "$build_root/linux-asan" -LE realhost || status=1
}

windows_suites() {
  phase "Windows tests (wine)"
  export WINEPREFIX="$build_root/windows/wineprefix" WINEDEBUG=-all
  # One wine server for the whole run keeps each start cheap.
  # The persistent server first, then the prefix: services that wineboot starts belong to this
  # server, and are not started later under ctest, where they would hold its output pipe open.
  wineserver -p || true
  wineboot -i >/dev/null 2>&1 || true
  suite windows "$build_root/windows" || status=1
  wineserver -k || true
}

# A CPU-bound loop per CPU, for the load rounds.
load_pids=()
start_load() {
  for _ in $(seq "$cpus"); do
    (while :; do :; done) &
    load_pids+=($!)
  done
}
stop_load() {
  [ ${#load_pids[@]} -eq 0 ] && return 0
  kill "${load_pids[@]}" 2>/dev/null || true
  wait "${load_pids[@]}" 2>/dev/null || true
  load_pids=()
}
trap stop_load EXIT

phase "Include order"
"$root/scripts/check-layering.sh" "$root/src" || status=1

if [ "$want_linux" = 1 ]; then
  phase "Linux build"
  "$root/scripts/configure-tree.sh" "$build_root/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_root/linux" -j "$jobs"
  phase "Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
  "$root/scripts/configure-tree.sh" "$build_root/linux-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYAV_SANITIZE=ON >/dev/null
  cmake --build "$build_root/linux-asan" -j "$jobs"
fi
if [ "$want_windows" = 1 ]; then
  phase "Windows build (mingw-w64)"
  "$root/scripts/configure-tree.sh" "$build_root/windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
  cmake --build "$build_root/windows" -j "$jobs"
fi

for round in $(seq "$rounds"); do
  if [ "$under_load" = 1 ]; then
    start_load
    phase "Load round $round of $rounds: $test_jobs tests at once beside $cpus busy loops (load $(cut -d' ' -f1-3 /proc/loadavg))"
  fi
  before=$status
  [ "$want_linux" = 1 ] && linux_suites
  [ "$want_windows" = 1 ] && windows_suites
  if [ "$under_load" = 1 ]; then
    echo "== load round $round: $([ "$status" = "$before" ] && echo passed || echo FAILED) (load $(cut -d' ' -f1-3 /proc/loadavg))"
    stop_load
  fi
done

if [ "$want_linux" = 1 ] && [ "$fuzz_seconds" != 0 ]; then
  phase "Fuzz build (libFuzzer engine, g++ coverage hooks, sanitizers)"
  fuzz_dir=$build_root/linux-fuzz
  "$root/scripts/configure-tree.sh" "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYAV_FUZZ=ON >/dev/null
  cmake --build "$fuzz_dir" -j "$jobs" --target fuzzers
  phase "Fuzzing each target for ${fuzz_seconds} s"
  mapfile -t targets < <(sed -n 's/^FUZZ_TARGET(\([a-z_]*\))$/\1/p' "$root/tests/fuzz/targets.def")
  pids=()
  for t in "${targets[@]}"; do
    # New inputs go to the tree's own corpus; the kept ones under tests/fuzz/corpus are only read.
    mkdir -p "$fuzz_dir/corpus/$t" "$fuzz_dir/crashes"
    "$fuzz_dir/fuzz_$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$fuzz_dir/crashes/$t-" "$fuzz_dir/corpus/$t" "$root/tests/fuzz/corpus/$t" \
      >"$fuzz_dir/$t.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
      echo "fuzz $t: $(grep -E '^#[0-9]+.*DONE' "$fuzz_dir/$t.log" | tail -1 | tr -s '\t ' ' ')"
    else
      status=1
      echo "fuzz $t: FAILED (log: $fuzz_dir/$t.log)"
      grep -E 'ERROR|SUMMARY|fuzz target:|Test unit written' "$fuzz_dir/$t.log" | head -8 || true
      echo "   once fixed, keep the input above in tests/fuzz/corpus/$t/ as a regression case"
    fi
  done
fi

echo "== scripts/test.sh took $((SECONDS - started)) s, status $status"
exit $status
