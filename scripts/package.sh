#!/usr/bin/env bash
# Builds release binaries and assembles the agent-host plugin directory for each target:
#   <build>/linux-release/plugin and <build>/windows-release/plugin, each holding
#   .claude-plugin/plugin.json (name kdt, the program's version), hooks/hooks.json, psyche.md and
#   CHANGELOG.md when the source tree has them, and the yav executable, directly in the plugin's
#   root as the host's plugin cache keeps one installed version.
# Usage: scripts/package.sh [linux] [windows]   (both by default)
#   BUILD_ROOT (default: build) holds the trees; JOBS (default: 3) the parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_root=${BUILD_ROOT:-$root/build}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(linux windows)
for target in "${targets[@]}"; do
  case "$target" in
    linux|windows) ;;
    *) echo "usage: scripts/package.sh [linux] [windows]" >&2; exit 64 ;;
  esac
done
# One line before each step, so a long build is never silent.
step() { printf '== %s\n' "$*"; }
step "checking the build dependencies"
# The Windows build also takes the cross-compiler, npm (its SQLite) and GoogleTest's sources.
deps=()
[ "${targets[*]}" != linux ] || deps=(--build)
"$root/scripts/install-deps.sh" "${deps[@]}"
for target in "${targets[@]}"; do
  case "$target" in
    linux) extra=() ;;
    windows) extra=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake") ;;
  esac
  build=$build_root/$target-release
  step "$target: configuring $build"
  "$root/scripts/configure-tree.sh" "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
  step "$target: building the release binary and the plugin (some minutes on a first build)"
  # Ninja's status lines show the build going, and a failing build's errors stay on the terminal.
  cmake --build "$build" -j "${JOBS:-3}" --target plugin || { echo "package: building $target failed" >&2; exit 1; }
  echo "$target: $build/plugin"
done
