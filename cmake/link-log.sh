#!/usr/bin/env bash
# Runs a link and keeps what it printed in LOG, printing it too: the test of the start order reads
# the link's warnings there (a name of the order that the build does not define).
# Usage: link-log.sh LOG LINK_COMMAND...
set -uo pipefail
log=$1
shift
"$@" 2>"$log.new"
status=$?
cat "$log.new" >&2
mv -f "$log.new" "$log"
exit "$status"
