#!/usr/bin/env bash
# Runs the README's "first five minutes" block as written, from the root of a fresh clone (no
# build/linux/yav yet, no YAV set), with a stand-in for the agent host's claude (the live agent's
# Psyche runs in it), and checks what a reader is told to expect: the block builds yav through
# the step it names (here a scripts/demo.sh that copies the built yav into place), then runs it.
# Then once more without any claude on PATH, as on a machine where the host is not installed
# yet: the live agent's step says so and is skipped, and the rest runs as before.
# Usage: readme_first_five_minutes_test.sh README YAV
set -euo pipefail
readme=$1
built=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
unset YAV LIVE
work=$(mktemp -d "${TMPDIR:-/tmp}/yav-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tmp" "$work/clone/scripts"
cat >"$work/clone/scripts/demo.sh" <<STUB
#!/usr/bin/env bash
set -e
cd "\$(dirname "\$0")/.."
mkdir -p build/linux
cp "$built" build/linux/yav
touch "$work/demo-ran"
STUB
chmod +x "$work/clone/scripts/demo.sh"

# The block: the first ```sh fence after the section's heading.
awk '/^## The first five minutes/ {in_section=1; next}
     in_section && /^```sh$/ {in_block=1; next}
     in_block && /^```$/ {exit}
     in_block {print}' "$readme" >"$work/block.sh"
[ -s "$work/block.sh" ] || { echo "no sh block under the section heading in $readme" >&2; exit 1; }

# A host that answers every headless run for the session it was given.
cat >"$work/bin/claude" <<'STUB'
#!/usr/bin/env bash
sid= prev=
for a in "$@"; do case $prev in --session-id|--resume) sid=$a ;; esac; prev=$a; done
cat >/dev/null
printf '{"type":"result","session_id":"%s","result":"ready","is_error":false}\n' "$sid"
STUB
chmod +x "$work/bin/claude"

cd "$work/clone"
fail=0
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then echo "missing from the output: $1" >&2; fail=1; fi
}
# The steps every run shows.
expect_messaging() {
  expect 'perch alice set up (mode listen)'
  expect 'perch bob set up (mode listen)'
  expect $'\nalice\n'
  expect '<yav_message from=\"alice\" priority=\"high\">can you review my branch?</yav_message>'
  expect '<yav_message from=\"bob\" priority=\"high\">yes, after lunch</yav_message>'
  expect 'STOPPED:alice'
  grep -qE '^alice +listener +online' <<<"$out" || { echo "alice is not listed online" >&2; fail=1; }
}
run_block() {
  if ! out=$(PATH="$1" TMPDIR="$work/tmp" bash -euo pipefail "$work/block.sh" 2>&1); then
    printf 'the block failed (%s):\n%s\n' "$2" "$out" >&2
    exit 1
  fi
}

run_block "$work/bin:$PATH" "with the host"
[ -e "$work/demo-ran" ] || { echo "the block ran without building yav first" >&2; fail=1; }
expect_messaging
expect 'started live agent scout'
expect 'stopped live agent scout'
if [ "$fail" != 0 ]; then printf 'output with the host:\n%s\n' "$out" >&2; exit 1; fi

# The same PATH without the stand-in, and without any directory that holds a claude.
bare=
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do [ -x "$d/claude" ] || bare=${bare:+$bare:}$d; done
if PATH=$bare command -v mktemp >/dev/null 2>&1; then
  run_block "$bare" "without a host"
  expect_messaging
  expect 'step 5 skipped: no claude on PATH'
  if grep -qF 'live agent scout' <<<"$out"; then echo "a live agent started without a host" >&2; fail=1; fi
  if [ "$fail" != 0 ]; then printf 'output without a host:\n%s\n' "$out" >&2; exit 1; fi
else
  echo "a claude shares its directory with the shell's tools here: the run without a host is left out"
fi
echo "the README's first five minutes ran as written"
