#!/usr/bin/env bash
# The start of the built yav, read from the binary.
# Usage: start_link_test.sh static <yav>
#          a plain static executable: not position independent, no interpreter, no dynamic
#          section, and it starts at the C library's _start
#        start_link_test.sh order <cmake/start-order.txt> <yav> <what the link of yav printed>
#          the start order names only what this binary defines, and no clone the compiler made:
#          the link warned of none of its names
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
case $1 in
  static)
    yav=$2
    header=$(readelf -h "$yav")
    grep -Eq '^ *Type: +EXEC ' <<<"$header" || fail "not a plain executable: $(grep Type: <<<"$header")"
    segments=$(readelf -lW "$yav")
    ! grep -Eq '^ *(INTERP|DYNAMIC) ' <<<"$segments" || fail "has an interpreter or a dynamic section: $segments"
    entry=$(sed -n 's/^ *Entry point address: *0x0*\([0-9a-f]*\)$/\1/p' <<<"$header")
    start=$(nm "$yav" | awk '$3 == "_start" { sub(/^0*/, "", $1); print $1 }')
    [ -n "$entry" ] && [ "$entry" = "$start" ] || fail "entry point 0x$entry is not _start (0x$start)"
    echo "plain static executable, entry _start: ok"
    ;;
  order)
    order=$2 yav=$3 log=$4
    lines=$(grep -c . "$order" || true)
    [ "$lines" -gt 0 ] || fail "$order is empty"
    # Drop the names below from the order, or make it anew if many are gone (docs/developing.md).
    listed() { echo "$order: $2 ($(grep -c . <<<"$1")):"; head -20 <<<"$1"; }
    clones=$(grep -E '\.(isra|constprop|part|cold|lto_priv|localalias|clone|specialized)(\.|$)' "$order" || true)
    [ -z "$clones" ] || fail "$(listed "$clones" "clones the compiler made")"
    missing=$(nm "$yav" | awk 'NR == FNR { if (NF == 3) have[$3] = 1; next }
                                NF && !($0 in have)' - "$order")
    [ -z "$missing" ] || fail "$(listed "$missing" "names not in $yav")"
    # lld also warns of a name that an object leaves undefined, its copy of the section dropped.
    [ -f "$log" ] || fail "no output of the link of $yav in $log: link it again"
    warned=$(grep -E 'unable to order|symbol ordering file|ordered symbol' "$log" || true)
    [ -z "$warned" ] || fail "$(listed "$warned" "warnings of the link of $yav")"
    echo "start order: all $lines names in the binary, none a clone, no warning from the link: ok"
    ;;
  *) fail "unknown check $1" ;;
esac
