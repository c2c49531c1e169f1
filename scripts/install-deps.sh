#!/usr/bin/env bash
# Installs the Debian packages that are missing: with --build only those that building yav takes
# (scripts/demo.sh), else also those of the tests (scripts/test.sh): GoogleTest, the Windows
# cross-compiler and wine, clang's fuzzing runtime, valgrind (for scripts/start-order.sh), and npm and node.
# Usage: scripts/install-deps.sh [--build]
set -euo pipefail
build_only=0
case "${1:-}" in
  --build) build_only=1 ;;
  "") ;;
  *) echo "usage: scripts/install-deps.sh [--build]" >&2; exit 64 ;;
esac
# lld orders the start's functions side by side at the link.
packages=(cmake ninja-build g++ git libsqlite3-dev nlohmann-json3-dev libfmt-dev lld)
[ "$build_only" = 1 ] || packages+=(libgtest-dev googletest g++-mingw-w64-x86-64-posix wine wine64
                                   libclang-rt-14-dev valgrind)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches the Windows build's SQLite and the agent host of the real-host tests, for which node
# serves a stand-in model; a Node.js installed outside Debian counts too.
if [ "$build_only" = 0 ]; then
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
fi
[ ${#missing[@]} -eq 0 ] && exit 0
echo "== installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
# A new machine is often installing something else at the same moment: a held package-manager
# lock is waited for (up to YAV_APT_LOCK_WAIT_SECONDS, default 5 minutes), any other failure ends
# the run at once.
lock_wait=${YAV_APT_LOCK_WAIT_SECONDS:-300}
lock_poll=${YAV_APT_LOCK_POLL_SECONDS:-5}
lock_deadline=$((SECONDS + lock_wait))
waiting=0
apt() {
  local err
  while :; do
    if err=$("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>&1 >/dev/null); then
      return 0
    fi
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' <<<"$err"; then
      printf '%s\n' "$err" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$lock_deadline" ]; then
      printf '%s\n' "$err" >&2
      echo "== the package manager stayed locked for ${lock_wait} s; install ${missing[*]} once it is free" >&2
      return 1
    fi
    [ "$waiting" = 1 ] || echo "== the package manager is busy (another installation?); waiting for it"
    waiting=1
    sleep "$lock_poll"
  done
}
apt update -qq
install_opts=(-y -qq)
# What the build set's packages recommend (compilers' documentation, git's helpers) goes unused.
[ "$build_only" = 0 ] || install_opts+=(--no-install-recommends)
apt install "${install_opts[@]}" "${missing[@]}"
