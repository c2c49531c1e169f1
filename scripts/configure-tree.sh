#!/usr/bin/env bash
# Configures the CMake tree BUILD_DIR of this source tree: cmake -S <this tree> -B BUILD_DIR ARGS...
# A tree whose cache was made for another directory (a copy of a clone that took its build/
# along, or a clone moved) is configured afresh, as CMake's --fresh does: its CMakeCache.txt and
# CMakeFiles go, what the tree fetched (_deps) stays. The other scripts configure through here.
# Usage: scripts/configure-tree.sh BUILD_DIR [CMAKE_ARGS...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: scripts/configure-tree.sh BUILD_DIR [CMAKE_ARGS...]" >&2; exit 64; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
fresh=()
cache=$build/CMakeCache.txt
if [ -f "$cache" ]; then
  made_in=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
  made_for=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  # The same directory however it is named: by the path given or by its links resolved.
  same() { [ -n "$1" ] && [ -d "$1" ] && [ "$(cd "$1" && pwd -P)" = "$(cd "$2" && pwd -P)" ]; }
  if ! same "$made_in" "$build" || ! same "$made_for" "$source_dir"; then
    echo "note: $build was configured in ${made_in:-another directory}; configuring it afresh" >&2
    fresh=(--fresh)
  fi
fi
exec cmake "${fresh[@]}" -S "$source_dir" -B "$build" "$@"
