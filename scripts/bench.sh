#!/usr/bin/env bash
# Builds a release yav and the benchmark driver, and prints the messaging table (Linux only).
# Usage: scripts/bench.sh [section ...]   (latency, spooled, spool, idle, wrapper, list, hooks, kept, rest, claimed, session; all by default)
#   BUILD_ROOT (default: build) holds the linux-release tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_ROOT:-$root/build}/linux-release
"$root/scripts/install-deps.sh"
"$root/scripts/configure-tree.sh" "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYAV_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target yav yav_bench bench_trivial yav_session_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The host runs the plugin's copy of yav, never the linker's output, whose pages the page cache
# holds in another form: run in turns with a copy of itself, the output started up to a tenth slower.
# Both programs are measured as copies.
mkdir "$work/bin" "$work/messaging" "$work/session"
cp "$build/yav" "$build/bench_trivial" "$work/bin/"
yav=$work/bin/yav trivial=$work/bin/bench_trivial
messaging=() session=$#
for section in "$@"; do
  if [ "$section" = session ]; then session=0; else messaging+=("$section"); fi
done
if [ $# -eq 0 ] || [ ${#messaging[@]} -gt 0 ]; then
  "$build/yav_bench" "$yav" "$trivial" "$work/messaging" "${messaging[@]}"
fi
# The session-start hook: its own table.
if [ "$session" = 0 ]; then
  "$build/yav_session_bench" "$yav" "$trivial" "$work/session"
fi
