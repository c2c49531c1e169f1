#!/usr/bin/env bash
# Installs what is missing, builds the Linux and Windows targets and runs every test; on Linux
# also the suite once more under AddressSanitizer + UndefinedBehaviorSanitizer, and each fuzz target
# for a bounded time (failing on any crash).
# Usage: scripts/test.sh [--linux-only | --windows-only]
#   BUILD_ROOT (default: build) holds one tree per target.
#   FUZZ_SECONDS (default: 20) is the time given to each fuzz target; 0 skips fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_root=${BUILD_ROOT:-$root/build}
want_linux=1 want_windows=1
case "${1:-}" in
  --linux-only) want_windows=0 ;;
  --windows-only) want_linux=0 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--linux-only | --windows-only]" >&2; exit 64 ;;
esac

"$root/scripts/install-deps.sh"

jobs=$(nproc)
status=0
fuzz_seconds=${FUZZ_SECONDS:-20}
started=$SECONDS
phase() { echo "== $1 (at $((SECONDS - started)) s)"; }

phase "Include order"
"$root/scripts/check-layering.sh" "$root/src" || status=1

if [ "$want_linux" = 1 ]; then
  phase "Linux build"
  cmake -S "$root" -B "$build_root/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_root/linux" -j "$jobs"
  phase "Linux tests"
  ctest --test-dir "$build_root/linux" --output-on-failure -j "$jobs" -LE realhost || status=1
  phase "Linux tests against the real agent host"
  ctest --test-dir "$build_root/linux" --output-on-failure -j "$jobs" -L realhost || status=1

  phase "Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S "$root" -B "$build_root/linux-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYAV_SANITIZE=ON >/dev/null
  cmake --build "$build_root/linux-asan" -j "$jobs"
  phase "Linux tests under the sanitizers"
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build_root/linux-asan" --output-on-failure -j "$jobs" -LE realhost || status=1

  if [ "$fuzz_seconds" != 0 ]; then
    phase "Fuzz build (libFuzzer engine, g++ coverage hooks, sanitizers)"
    fuzz_dir=$build_root/linux-fuzz
    cmake -S "$root" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYAV_FUZZ=ON >/dev/null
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
fi

if [ "$want_windows" = 1 ]; then
  phase "Windows build (mingw-w64)"
  cmake -S "$root" -B "$build_root/windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
  cmake --build "$build_root/windows" -j "$jobs"
  phase "Windows tests (wine)"
  export WINEPREFIX="$build_root/windows/wineprefix" WINEDEBUG=-all
  # One wine server for the whole run keeps each start cheap.
  # The persistent server first, then the prefix: services that wineboot starts belong to this
  # server, and are not started later under ctest, where they would hold its output pipe open.
  wineserver -p || true
  wineboot -i >/dev/null 2>&1 || true
  ctest --test-dir "$build_root/windows" --output-on-failure -j "$jobs" || status=1
  wineserver -k || true
fi

echo "== scripts/test.sh took $((SECONDS - started)) s, status $status"
exit $status
