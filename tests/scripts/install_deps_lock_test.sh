#!/usr/bin/env bash
# install-deps.sh against fake dpkg-query (everything missing), sudo and apt-get on PATH: it waits
# while another installation holds the package-manager lock, gives up after its limit, and does
# not wait on any other failure.
# Usage: install_deps_lock_test.sh <path of scripts/install-deps.sh>
set -euo pipefail
script=$1
tmp=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
cat >"$tmp/bin/apt-get" <<EOF
#!/bin/sh
if [ -e "$tmp/held" ]; then
  echo refused >>"$tmp/refused"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [ -n "\${FAKE_APT_ERROR:-}" ]; then echo "\$FAKE_APT_ERROR" >&2; exit 100; fi
echo "\$*" >>"$tmp/calls"
EOF
chmod +x "$tmp/bin/"*
fail() { echo "FAIL: $*" >&2; exit 1; }
run() { PATH="$tmp/bin:$PATH" YAV_APT_LOCK_POLL_SECONDS=0.2 "$@" bash "$script" 2>&1; }

# The holder lets go once the script has met the lock (however long its checks took before that):
# update and install run once it has.
touch "$tmp/held"
(while [ ! -e "$tmp/refused" ]; do sleep 0.1; done; rm -f "$tmp/held") &
holder=$!
out=$(run env) || fail "the held lock was not waited for: $out"
grep -q "waiting for it" <<<"$out" || fail "no line saying it waits: $out"
grep -q "^-o DPkg::Lock::Timeout=300 update" "$tmp/calls" || fail "no update: $(cat "$tmp/calls")"
grep -q "^-o DPkg::Lock::Timeout=300 install -y -qq .*cmake" "$tmp/calls" || fail "no install: $(cat "$tmp/calls")"
wait "$holder"
holder=

# A lock that is never let go: the run fails after the limit, with the reason and nothing installed.
rm -f "$tmp/calls"
touch "$tmp/held"
if out=$(run env YAV_APT_LOCK_WAIT_SECONDS=1); then fail "succeeded under a held lock: $out"; fi
grep -q "Could not get lock" <<<"$out" || fail "the lock error is not shown: $out"
grep -q "stayed locked for 1 s" <<<"$out" || fail "no line saying it gave up: $out"
[ ! -e "$tmp/calls" ] || fail "apt-get ran past the lock: $(cat "$tmp/calls")"

# Any other failure ends the run at once, without waiting.
rm -f "$tmp/held"
if out=$(run env FAKE_APT_ERROR="E: Unable to fetch some archives"); then fail "succeeded on a failure: $out"; fi
grep -q "Unable to fetch some archives" <<<"$out" || fail "the failure is not shown: $out"
! grep -q "waiting" <<<"$out" || fail "waited on a failure that is no lock: $out"
echo "install-deps lock wait: ok"
