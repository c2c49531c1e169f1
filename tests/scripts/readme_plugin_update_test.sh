#!/usr/bin/env bash
# Runs the README's install block of "The plugin" as written, with the real agent host, from a
# clone whose build/linux-release/plugin is the build's plugin directory: once to install, then
# again after a build of the next version (the same directory with its manifest's version raised
# and a file of the first build gone). The host must then run the new version: its cache holds
# that version's directory with this build's files and none of the last build's, and both its
# record of installed plugins and `claude plugin list` name it.
# A session started on the first version and resumed after the update runs the new one: its
# shell's $YAV names the new version's yav (the model is our stand-in, MODEL_SERVER).
# Usage: readme_plugin_update_test.sh README PLUGIN_DIR CLAUDE MODEL_SERVER
# Ends with 77 (skipped) where there is no git to serve the plugin from.
set -euo pipefail
readme=$1
plugin=$2
host=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
model_server=$4
command -v git >/dev/null || { echo "no git to serve the plugin from"; exit 77; }
command -v node >/dev/null || { echo "no node to read the host's records"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/yav-readme-plugin.XXXXXX")
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home" "$work/kdt" "$work/project" "$work/clone/build/linux-release"
ln -s "$host" "$work/bin/claude"

# The block: the first ```sh fence after the section's heading.
awk '/^## The plugin$/ {in_section=1; next}
     in_section && /^## / {exit}
     in_section && /^```sh$/ {in_block=1; next}
     in_block && /^```$/ {exit}
     in_block {print}' "$readme" >"$work/block.sh"
[ -s "$work/block.sh" ] || { echo "no sh block under \"The plugin\" in $readme" >&2; exit 1; }

# A user of their own: no git identity, no settings of the host's, nothing sent out.
run_block() {
  if ! out=$(cd "$work/clone" && env -u GIT_AUTHOR_NAME -u GIT_AUTHOR_EMAIL -u GIT_COMMITTER_NAME \
      -u GIT_COMMITTER_EMAIL -u EMAIL -u CLAUDE_CONFIG_DIR -u XDG_CONFIG_HOME \
      HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 PATH="$work/bin:$PATH" DISABLE_AUTOUPDATER=1 \
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 bash -euo pipefail "$work/block.sh" 2>&1); then
    printf 'the block failed (%s):\n%s\n' "$1" "$out" >&2
    exit 1
  fi
}
build=$work/clone/build/linux-release/plugin
cache=$work/home/.claude/plugins/cache/morvik/kdt
# The version in a plugin directory's manifest.
version_of() { node -e 'console.log(require(process.argv[1]).version)' "$1/.claude-plugin/plugin.json"; }
# The host's record of kdt@morvik: "<version> <installPath>".
recorded() {
  node -e 'const p = require(process.argv[1]).plugins["kdt@morvik"][0]; console.log(p.version + " " + p.installPath)' \
    "$work/home/.claude/plugins/installed_plugins.json"
}
listed() {
  HOME="$work/home" DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 "$host" plugin list --json |
    node -e 'let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
      for (const p of JSON.parse(s)) if (p.id === "kdt@morvik") console.log(p.version) })'
}

# The model: each run of the session has its shell print $YAV, then ends its turn.
echo_yav='{"tool_use":{"name":"Bash","input":{"command":"echo \"yav=[$YAV]\"","description":"env"}}}'
echo "[$echo_yav,{\"text\":\"before\"},$echo_yav,{\"text\":\"after\"}]" >"$work/model-script.json"
node "$model_server" "$work/model-script.json" "$work/model-requests.jsonl" "$work/model-port" &
server=$!
for _ in $(seq 500); do [ -s "$work/model-port" ] && break; sleep 0.02; done
[ -s "$work/model-port" ] || { echo "the model server did not listen" >&2; exit 1; }
session=2b7e4c1a-9d3f-4e6b-8a5c-0f1d2e3c4b5a
# One headless run of the session in the project: start it, or with --resume continue it.
run_session() {
  local how=$1 ran
  if ! ran=$(cd "$work/project" && HOME="$work/home" KDT_HOME="$work/kdt" DISABLE_AUTOUPDATER=1 \
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 ANTHROPIC_API_KEY=offline-test-key \
      ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$work/model-port")" \
      timeout 240 "$host" -p "Show the variable." --output-format json "$how" "$session" \
        --allowedTools Bash </dev/null 2>&1); then
    printf 'the session did not run (%s):\n%s\n' "$how" "$ran" >&2
    exit 1
  fi
}
# What the session's shell printed for the tool call `id`, as the model was given it.
shown() {
  node -e 'const fs = require("fs"); let shown = "";
    for (const line of fs.readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean)) {
      let body; try { body = JSON.parse(JSON.parse(line).body); } catch { continue; }
      for (const m of body.messages || []) for (const b of Array.isArray(m.content) ? m.content : [])
        if (b.type === "tool_result" && b.tool_use_id === process.argv[2]) shown = JSON.stringify(b.content);
    }
    console.log(shown)' "$work/model-requests.jsonl" "$1"
}
# The session's shell, at the tool call `id`, ran the yav of `version`.
ran_version() {
  local id=$1 version=$2 out
  out=$(shown "$id")
  grep -qF "yav=[$cache/$version/yav]" <<<"$out" ||
    { echo "at $id the session ran no yav of $version: $out" >&2; fail=1; }
}

fail=0
# The cache directory of `version` holds the build `from` as it is (beside the host's own
# markers), and the host runs it.
check_installed() {
  local version=$1 from=$2
  if ! diff -r -x .git -x .in_use -x .orphaned_at "$from" "$cache/$version" >"$work/diff" 2>&1; then
    printf 'the cache of %s is not the build:\n%s\n' "$version" "$(cat "$work/diff")" >&2
    fail=1
  fi
  [ "$(recorded)" = "$version $cache/$version" ] ||
    { echo "the host records $(recorded), not $version" >&2; fail=1; }
  [ "$(listed)" = "$version" ] || { echo "claude plugin list names $(listed), not $version" >&2; fail=1; }
}

# The first build, with a file that the next one no longer has.
cp -r "$plugin" "$build"
echo "only in the first build" >"$build/gone-next.txt"
first=$(version_of "$build")
run_block "install"
check_installed "$first" "$build"
[ "$fail" = 0 ] || { printf 'output of the install:\n%s\n' "$out" >&2; exit 1; }
run_session --session-id
ran_version toolu_0 "$first"
[ "$fail" = 0 ] || exit 1

# The next version's build, made over the first as a rebuild would.
next=$(node -e 'const v = process.argv[1].split("."); v[2] = String(Number(v[2]) + 1); console.log(v.join("."))' "$first")
rm "$build/gone-next.txt"
sed -i "s/\"version\": *\"${first//./\\.}\"/\"version\": \"$next\"/" "$build/.claude-plugin/plugin.json"
[ "$(version_of "$build")" = "$next" ] || { echo "could not set the next build's version" >&2; exit 1; }
run_block "update"
check_installed "$next" "$build"
# Sessions that run the older version keep it until they move on.
[ -x "$cache/$first/yav" ] || { echo "the update took away the version that running sessions use" >&2; fail=1; }
[ "$fail" = 0 ] || { printf 'output of the update:\n%s\n' "$out" >&2; exit 1; }
run_session --resume
ran_version toolu_2 "$next"
[ "$fail" = 0 ] || exit 1
echo "the README's plugin block installed $first and updated it to $next, and the resumed session runs $next"
