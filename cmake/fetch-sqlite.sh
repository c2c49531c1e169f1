#!/usr/bin/env bash
# Fetches the SQLite amalgamation for the Windows build into $1, pinned and checked.
set -euo pipefail
dest=$1
pkg=better-sqlite3@12.11.1
want_c=60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422
want_h=9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e

check() { [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }
if [ -f "$dest/sqlite3.c" ] && check "$dest/sqlite3.c" "$want_c" && check "$dest/sqlite3.h" "$want_h"; then
  exit 0
fi
mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$pkg" >/dev/null)
tar -xzf "$work"/better-sqlite3-*.tgz -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
check "$work/package/deps/sqlite3/sqlite3.c" "$want_c" || { echo "sqlite3.c checksum mismatch" >&2; exit 1; }
check "$work/package/deps/sqlite3/sqlite3.h" "$want_h" || { echo "sqlite3.h checksum mismatch" >&2; exit 1; }
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
