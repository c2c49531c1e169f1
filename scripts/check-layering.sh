#!/usr/bin/env bash
# Calls go downward: src/platform includes nothing from the rooms above it, and src/common
# nothing from yav, cli or live (yav and live may use each other). Prints each include that
# breaks the order and fails when there is one.
# Usage: scripts/check-layering.sh [source root, default: src]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
status=0
check() {
  local room=$1 forbidden=$2 found
  found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($forbidden)/" "$src/$room" \
            --include='*.hpp' --include='*.cpp' --include='*.h' || true)
  if [ -n "$found" ]; then
    status=1
    while IFS= read -r line; do
      local file=${line%%:*} rest=${line#*:}
      local number=${rest%%:*} text=${rest#*:}
      echo "layering: src/${file#"$src"/}:$number: $(echo "$text" | sed 's/^[[:space:]]*//') reaches above src/$room"
    done <<<"$found"
  fi
}
check platform 'common|yav|cli|live'
check common 'yav|cli|live'
[ "$status" = 0 ] && echo "layering: every include goes downward"
exit $status
