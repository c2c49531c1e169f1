#!/usr/bin/env bash
# A short tour of yav in a temporary home: two perches, a message received by a streaming poll,
# stop, a message kept for a perch without a poll until its next poll, the list and an alarm.
# Builds the Linux binary first (incrementally); a first run installs what that build takes.
# Usage: scripts/demo.sh   (BUILD_ROOT, default build, holds the linux tree; JOBS, default: the
# number of CPUs, the parallel build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_ROOT:-$root/build}/linux
yav_bin=$build/yav

# Always brought up to date: a stale binary would show an older tour. Ninja's status lines show
# the build going, and a failing build's compiler errors stay on the terminal.
if [ ! -x "$yav_bin" ]; then
  echo "== installing what building yav takes (first run only)"
  "$root/scripts/install-deps.sh" --build
  echo "== configuring $build"
  "$root/scripts/configure-tree.sh" "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  echo "== building yav (first run only: some minutes)"
fi
cmake --build "$build" --target yav -j "${JOBS:-$(nproc)}" || { echo "demo: building yav failed" >&2; exit 1; }

KDT_HOME=$(mktemp -d "${TMPDIR:-/tmp}/yav-demo.XXXXXX")
export KDT_HOME
unset YAV_SESSION_ID
poll_pid=
cleanup() {
  [ -n "$poll_pid" ] && kill "$poll_pid" 2>/dev/null || true
  rm -rf "$KDT_HOME"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }
# Waits up to 10 s for a line in a file; prints it.
wait_line() {
  local file=$1 i
  for i in $(seq 100); do
    if [ -s "$file" ]; then head -n 1 "$file"; return 0; fi
    sleep 0.1
  done
  echo "(no line arrived)" >&2
  return 1
}
yav() { "$yav_bin" "$@"; }

echo "yav demo in the temporary home $KDT_HOME"

step "1. Two perches: alice and bob"
show yav setup alice
show yav setup bob

step "2. bob listens with a streaming poll; alice sends him a message"
printf '$ yav poll bob &\n'
yav poll bob >"$KDT_HOME/bob.out" 2>"$KDT_HOME/bob.err" &
poll_pid=$!
sleep 1
printf '$ echo "lunch at noon?" | yav send bob alice\n'
echo "lunch at noon?" | yav send bob alice
echo "bob's poll printed:"
wait_line "$KDT_HOME/bob.out"

step "3. bob is done: stop takes him offline and ends his poll"
show yav stop bob
wait "$poll_pid" 2>/dev/null || true
poll_pid=

step "4. alice runs no poll: bob's answer waits in her spool"
printf '$ echo "noon works" | yav send alice bob\n'
echo "noon works" | yav send alice bob
[ -e "$KDT_HOME/yavery/alice/.has-messages" ] && echo "(alice's spool holds it: .has-messages is set)"
echo "alice's next poll delivers it:"
show yav poll alice --once

step "5. The perches"
show yav list --all

step "6. An alarm for alice that is already due fires on her next poll"
show yav new-alarm alice +0m "stand-up in five minutes"
show yav poll alice --once

echo
echo "Done; the temporary home is removed."
