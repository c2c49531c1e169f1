#!/usr/bin/env bash
# Installs what is missing, builds the Linux and Windows targets and runs every test.
# Usage: scripts/test.sh [--linux-only | --windows-only]
#   BUILD_ROOT (default: build) holds one tree per target.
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

if [ "$want_linux" = 1 ]; then
  echo "== Linux build"
  cmake -S "$root" -B "$build_root/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_root/linux" -j "$jobs"
  echo "== Linux tests"
  ctest --test-dir "$build_root/linux" --output-on-failure -j "$jobs" || status=1
fi

if [ "$want_windows" = 1 ]; then
  echo "== Windows build (mingw-w64)"
  cmake -S "$root" -B "$build_root/windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
  cmake --build "$build_root/windows" -j "$jobs"
  echo "== Windows tests (wine)"
  export WINEPREFIX="$build_root/windows/wineprefix" WINEDEBUG=-all
  # One wine server for the whole run keeps each start cheap.
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true   # let wineboot's server finish, then keep one alive
  wineserver -p || true
  ctest --test-dir "$build_root/windows" --output-on-failure -j "$jobs" || status=1
  wineserver -k || true
fi

exit $status
