#!/usr/bin/env bash
# Writes cmake/start-order.txt: the functions a hook runs, then those a send and a hand-out add, each
# in the order it first runs, then the variables they touch, for the link to place side by side.
# The release tree is traced; only names present in both its yav and the test tree's are written,
# and no clone the compiler made, so one file serves both and neither link warns.
# Run it again when the start has decayed ("When to make the start order anew" in docs/developing.md).
# Needs valgrind (scripts/install-deps.sh installs it).
# Usage: scripts/start-order.sh   (BUILD_ROOT, default build, holds the linux-release and linux trees)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_ROOT:-$root/build}/linux-release
tests=${BUILD_ROOT:-$root/build}/linux
command -v valgrind >/dev/null || { echo "start-order: valgrind is needed (scripts/install-deps.sh installs it)" >&2; exit 1; }
[ -f "$root/cmake/start-order.txt" ] || : >"$root/cmake/start-order.txt"  # the link reads it
"$root/scripts/configure-tree.sh" "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target yav >/dev/null
"$root/scripts/configure-tree.sh" "$tests" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$tests" -j 4 --target yav >/dev/null
yav=$build/yav
work=$(mktemp -d)
poll=
cleanup() {
  [ -z "$poll" ] || kill "$poll" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
prepare=:
profile() {  # profile <name> <stdin text> <args...>: every instruction run and every access made
  local name=$1 input=$2
  shift 2
  eval "$prepare"
  printf '%s' "$input" | valgrind --tool=lackey --trace-mem=yes --log-file="$work/$name.mem" \
    "$yav" "$@" >/dev/null 2>&1 || true
}

session=0b7d2f8e-4c1a-4d3b-9e6f-2a5c8d1e7f90
check="{\"session_id\":\"$session\",\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}}"
export KDT_HOME=$work/hooks
YAV_SESSION_ID=$session /bin/sh -c '"$0" setup hk >/dev/null; exit $?' "$yav"
stranger='{"session_id":"11111111-2222-4333-8444-555555555555"}'
"$yav" hook-check <<<"$check" >/dev/null
profile check "$check" hook-check
# A session without a perch is remembered after its first hook.
"$yav" hook-check <<<"$stranger" >/dev/null
profile stranger "$stranger" hook-check
profile prompt "{\"session_id\":\"$session\",\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"hi\"}" hook-prompt
prepare='for i in 1 2 3; do printf "waiting %s" "$i" | "$yav" send hk order --deferred >/dev/null; done'
profile waiting "$check" hook-check
prepare=:

export KDT_HOME=$work/direct
mkdir -p "$KDT_HOME"
"$yav" poll lat --setup >"$work/poll.out" 2>&1 &
poll=$!
for _ in $(seq 100); do
  printf warm | "$yav" send lat order >/dev/null 2>&1 || true
  grep -q warm "$work/poll.out" && break
  sleep 0.1
done
profile direct hi send lat order
kill "$poll" 2>/dev/null || true
wait "$poll" 2>/dev/null || true
poll=

export KDT_HOME=$work/spooled
"$yav" setup offline >/dev/null
profile spooled hi send offline order

# First the process start and the resolvers of the string functions, then every function the
# profiles run, in the order each first runs (so the order does not hang on the layout the trace
# was taken with), each with every other name of its address. The
# string functions a machine picks at start may differ from those valgrind's CPU gets, so each
# comes with all its variants, grouped by instruction set right after the hooks' own functions:
# a machine's picks lie close to the hot code, and the variants it never runs do not part the
# functions that it does. A hook, which runs before every tool call, then reads its code in the
# fewest pages; a send's and a hand-out's own functions follow.
nm "$yav" >"$work/nm"
nm "$tests/yav" >"$work/nm-tests"
nm -S -n "$yav" >"$work/nm-sized"
# touched <symbol types> <trace line kinds> <trace>...: the symbols of those types that the traced
# lines reach, each once, in the order first reached.
touched() {
  awk -v types="$1" -v kinds="$2" '
     function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
     NR == FNR { if (NF == 4 && $3 ~ types) { n++; lo[n] = hex($1); hi[n] = lo[n] + hex($2); name[n] = $4 }
                 next }
     $1 ~ kinds { if ($2 in seen) next
                  seen[$2] = 1; split($2, f, ","); a = hex(f[1]); l = 1; h = n
                  while (l < h) { m = int((l + h + 1) / 2); if (lo[m] <= a) l = m; else h = m - 1 }
                  if (n && lo[l] <= a && a < hi[l] && !(name[l] in done)) { done[name[l]] = 1; print name[l] } }
     ' "$work/nm-sized" "${@:3}"
}
profiles=(check stranger prompt direct spooled waiting)
mems=()
for p in "${profiles[@]}"; do
  [ -s "$work/$p.mem" ] || { echo "start-order: no trace of $p" >&2; exit 1; }
  mems+=("$work/$p.mem")
  touched '^[tTwWi]$' '^I$' "$work/$p.mem"
  [ "$p" != prompt ] || echo "@variants"  # where the string functions go
done >"$work/named"
# Then the variables: each memory access the profiles made, taken to the variable that holds it.
touched '^[dDbBrRuvV]$' '^[LSM]$' "${mems[@]}" >"$work/touched"
{
  awk 'function put(n) { if ((n in at) && (n in other) && !(n in done)) { done[n] = 1; print n } }
       function all(n,   k, i) { if (!(n in at)) return
                                 k = split(names[at[n]], list, " "); for (i = 1; i <= k; i++) put(list[i]) }
       function variants(b,   i) { if (!(b in family)) { family[b] = 1
                                     for (i = 1; i <= count; i++) if (index(sym[i], b) == 1 && !(sym[i] in variant)) { variant[sym[i]] = 1; later[++kept] = sym[i] } } }
       function set(n) { return n ~ /avx512|evex/ ? 1 : n ~ /avx/ ? 2 : n ~ /sse/ ? 3 : 4 }
       FILENAME == ARGV[1] { if (NF == 3) other[$3] = 1; next }
       FILENAME == ARGV[2] { if (NF == 3) { at[$3] = $1; names[$1] = names[$1] " " $3; sym[++count] = $3
                                            if ($2 == "i") { resolver[++resolvers] = $3; picked[$3] = 1 } }
                             next }
       FNR == 1 { put("_start"); put("__libc_start_main"); put("__libc_start_call_main"); put("frame_dummy")
                  put("register_tm_clones"); put("__do_global_dtors_aux"); put("deregister_tm_clones")
                  for (i = 1; i <= resolvers; i++) all(resolver[i]) }
       $0 == "@variants" { for (i = 1; i <= resolvers; i++) variants("__" resolver[i] "_")
                           for (s = 1; s <= 4; s++) for (i = 1; i <= kept; i++) if (set(later[i]) == s) all(later[i])
                           next }
       { if ($0 in picked) variants("__" $0 "_")
         if (match($0, /_ifunc$/)) { b = $0; sub(/_ifunc$/, "", b); variants("__" b "_") }
         if (match($0, /^__[a-z0-9]+_(avx|sse|evex|erms)/)) { b = $0; sub(/_(avx|sse|evex|erms).*/, "_", b); variants(b) }
         if (!($0 in variant)) all($0) }
       END { for (s = 1; s <= 4; s++) for (i = 1; i <= kept; i++) if (set(later[i]) == s) all(later[i]) }
       ' "$work/nm-tests" "$work/nm" "$work/named"
  # Only variables of both binaries, each once: a name the link cannot find would only warn.
  awk 'FILENAME == ARGV[1] { if (NF == 3) other[$3] = 1; next }
       ($0 in other) && !($0 in done) { done[$0] = 1; print }' "$work/nm-tests" "$work/touched"
} >"$work/order"
# No clone the compiler made: it comes and goes as inlining elsewhere changes, and a clone of an
# inline function is a local name that each object whose copy the link drops leaves undefined, which
# the link warns of (scripts.start_order_in_binary fails on it).
grep -vE '\.(isra|constprop|part|cold|lto_priv|localalias|clone|specialized)(\.|$)' "$work/order" >"$work/named-only" || true
# Any other name the link cannot order is left out too.
cp "$work/named-only" "$root/cmake/start-order.txt"
cmake --build "$build" -j 4 --target yav 2>&1 |
  sed -n 's/^.*\(unable to order [a-z]* symbol\|symbol ordering file: no such symbol\): //p' | sort -u >"$work/unordered"
grep -vxFf "$work/unordered" "$work/named-only" >"$root/cmake/start-order.txt" || true
echo "cmake/start-order.txt: $(wc -l <"$root/cmake/start-order.txt") names"
