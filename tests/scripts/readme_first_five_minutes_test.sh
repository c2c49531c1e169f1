#!/usr/bin/env bash
# Runs the README's "first five minutes" block as written, from the root of a fresh clone (no
# build/linux/yav yet, no YAV set), with a stand-in for the agent host's claude (the live agent's
# Psyche runs in it), and checks what a reader is told to expect: the block builds yav through
# the step it names (here a scripts/demo.sh that copies the built yav into place), then runs it.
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
if ! out=$(PATH="$work/bin:$PATH" TMPDIR="$work/tmp" bash -euo pipefail "$work/block.sh" 2>&1); then
  printf 'the block failed:\n%s\n' "$out" >&2
  exit 1
fi
fail=0
[ -e "$work/demo-ran" ] || { echo "the block ran without building yav first" >&2; fail=1; }
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then echo "missing from the output: $1" >&2; fail=1; fi
}
expect 'perch alice set up (mode listen)'
expect 'perch bob set up (mode listen)'
expect $'\nalice\n'
expect '<yav_message from=\"alice\" priority=\"high\">can you review my branch?</yav_message>'
expect '<yav_message from=\"bob\" priority=\"high\">yes, after lunch</yav_message>'
expect 'started live agent scout'
expect 'stopped live agent scout'
expect 'STOPPED:alice'
grep -qE '^alice +listener +online' <<<"$out" || { echo "alice is not listed online" >&2; fail=1; }
if [ "$fail" != 0 ]; then printf 'output:\n%s\n' "$out" >&2; exit 1; fi
echo "the README's first five minutes ran as written"
