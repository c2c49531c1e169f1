#!/usr/bin/env bash
# Calls go downward, in one order: cli -> hooks -> live -> yav -> common -> platform. A room may
# include only itself and the rooms after it. A module (a header and the sources beside it that
# share its name) never reaches itself again through the quoted includes of other modules, so no
# two files include each other. Prints each include that breaks the order and each cycle, and
# fails when there is one.
# Usage: scripts/check-layering.sh [source root, default: src]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
rooms=(cli hooks live yav common platform)
status=0

check() {
  local room=$1 forbidden=$2 found
  [ -d "$src/$room" ] || return 0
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
for ((i = 1; i < ${#rooms[@]}; i++)); do
  above=$(IFS='|'; echo "${rooms[*]:0:i}")
  check "${rooms[i]}" "$above"
done

# Every quoted include of a file under the root, as an edge between the two modules.
edges=$(cd "$src" && find . -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sed 's|^\./||' | sort |
  while IFS= read -r file; do
    sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file" |
      while IFS= read -r included; do
        [ -f "$included" ] || continue
        [ "${included%.*}" = "${file%.*}" ] || echo "${file%.*} ${included%.*}"
      done
  done | sort -u)
if [ -n "$edges" ] && ! loops=$(tsort <<<"$edges" 2>&1 >/dev/null); then
  status=1
  # tsort names the members of each loop it breaks, one a line, after "input contains a loop:".
  awk '/input contains a loop/ { if (line != "") print "layering: include cycle:" line; line = ""; next }
       { sub(/^tsort: /, ""); line = line " " $0 }
       END { if (line != "") print "layering: include cycle:" line }' <<<"$loops"
fi

[ "$status" = 0 ] && echo "layering: every include goes downward, and none comes back"
exit $status
