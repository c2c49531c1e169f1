#!/usr/bin/env bash
# The start of the built yav, read from the binary.
# Usage: start_link_test.sh static <yav>
#          a plain static executable: not position independent, no interpreter, no dynamic
#          section, and it starts at the C library's _start
#        start_link_test.sh order <cmake/start-order.txt> <yav>
#          the start order names functions of this binary: more than a few missing means the
#          hot paths changed under it (run scripts/start-order.sh)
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
    order=$2 yav=$3
    limit=10
    missing=$(nm "$yav" | awk 'NR == FNR { if (NF == 3) have[$3] = 1; next }
                                NF && !($0 in have)' - "$order")
    count=$(grep -c . <<<"$missing" || true)
    lines=$(grep -c . "$order")
    [ "$lines" -gt 0 ] || fail "$order is empty"
    [ "$count" -le "$limit" ] || fail "$count of $lines names of $order are not in $yav (run scripts/start-order.sh):
$(head -20 <<<"$missing")"
    echo "start order: $((lines - count)) of $lines names in the binary: ok"
    ;;
  *) fail "unknown check $1" ;;
esac
