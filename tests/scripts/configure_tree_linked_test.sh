#!/usr/bin/env bash
# A tree reached both by its own path and through a symbolic link is one tree: CMake keeps the path
# it was last given, and scripts/configure-tree.sh must not take the other name for a copy and
# configure the tree afresh (which rebuilds it all) each time the name changes.
# Usage: configure_tree_linked_test.sh <source tree>
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tmp=$(cd "$tmp" && pwd -P)
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$tmp/tree/scripts"
cp "$src/scripts/configure-tree.sh" "$tmp/tree/scripts/"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(linked NONE)\n' >"$tmp/tree/CMakeLists.txt"
ln -s tree "$tmp/link"
# By its own path, then by the link (the script, the build directory, the working directory),
# then by its own path again: only a tree never configured may be noted.
steps=("$tmp/tree" "$tmp/link" "$tmp/link" "$tmp/tree")
for i in "${!steps[@]}"; do
  at=${steps[$i]}
  (cd "$at" && scripts/configure-tree.sh "$at/build" -G Ninja) >/dev/null 2>"$tmp/err" ||
    fail "run $((i + 1)) by $at: $(cat "$tmp/err")"
  [ ! -s "$tmp/err" ] || fail "run $((i + 1)) by $at configured the tree afresh: $(cat "$tmp/err")"
done
echo ok
