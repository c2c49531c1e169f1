#!/usr/bin/env bash
# A copy of a clone that took its configured build/ along, and a clone moved: plain cmake stops
# there ("CMakeCache.txt directory ... is different"), scripts/configure-tree.sh configures the
# tree afresh, says so in one line, and leaves a tree of its own alone. Every other script
# configures through it.
# Usage: configure_tree_test.sh <source tree>
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cache_dir() { sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$1/CMakeCache.txt"; }

# A small tree with the script where the scripts keep it.
mkdir -p "$tmp/clone/scripts"
cp "$src/scripts/configure-tree.sh" "$tmp/clone/scripts/"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(copied NONE)\n' >"$tmp/clone/CMakeLists.txt"
"$tmp/clone/scripts/configure-tree.sh" "$tmp/clone/build" -G Ninja >/dev/null 2>"$tmp/err" || fail "first configure: $(cat "$tmp/err")"
[ ! -s "$tmp/err" ] || fail "a new tree was noted: $(cat "$tmp/err")"

cp -a "$tmp/clone" "$tmp/copy"
if cmake -S "$tmp/copy" -B "$tmp/copy/build" >/dev/null 2>&1; then fail "plain cmake took the copied cache: no fault to mend"; fi
"$tmp/copy/scripts/configure-tree.sh" "$tmp/copy/build" -G Ninja >/dev/null 2>"$tmp/err" || fail "copy: $(cat "$tmp/err")"
[ "$(wc -l <"$tmp/err")" = 1 ] && grep -q "^note: $tmp/copy/build was configured in $tmp/clone/build; configuring it afresh$" "$tmp/err" ||
  fail "copy: not one line saying so: $(cat "$tmp/err")"
[ "$(cache_dir "$tmp/copy/build")" = "$tmp/copy/build" ] || fail "copy: the cache still names $(cache_dir "$tmp/copy/build")"
# Configured once afresh, the tree is its own: no further note, and the original is untouched.
for tree in copy clone; do
  "$tmp/$tree/scripts/configure-tree.sh" "$tmp/$tree/build" -G Ninja >/dev/null 2>"$tmp/err" || fail "$tree again: $(cat "$tmp/err")"
  [ ! -s "$tmp/err" ] || fail "$tree again was noted: $(cat "$tmp/err")"
done
[ "$(cache_dir "$tmp/clone/build")" = "$tmp/clone/build" ] || fail "the original's cache was changed"

# A clone moved: the directory its cache names is gone.
mv "$tmp/clone" "$tmp/moved"
"$tmp/moved/scripts/configure-tree.sh" "$tmp/moved/build" -G Ninja >/dev/null 2>"$tmp/err" || fail "moved: $(cat "$tmp/err")"
grep -q "configuring it afresh$" "$tmp/err" || fail "moved: not noted: $(cat "$tmp/err")"

# No script runs CMake's configure step by itself.
if grep -n 'cmake -S\|cmake -B\|cmake \.\.' "$src"/scripts/*.sh | grep -v '^[^:]*/configure-tree.sh:'; then
  fail "a script configures without scripts/configure-tree.sh"
fi
echo ok
