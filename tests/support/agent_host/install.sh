#!/usr/bin/env bash
# Installs the agent host's command line, pinned, into $1 (once: an install of that version there
# is kept). Usage: install.sh DIR
set -euo pipefail
dest=$1
version=2.1.328
bin=$dest/node_modules/.bin/claude
installed() { [ -x "$bin" ] && [ "$(DISABLE_AUTOUPDATER=1 "$bin" --version 2>/dev/null | cut -d' ' -f1)" = "$version" ]; }
installed && exit 0
mkdir -p "$dest"
npm install --prefix "$dest" --no-audit --no-fund --loglevel=error "@anthropic-ai/claude-code@$version"
installed || { echo "the agent host $version did not install into $dest" >&2; exit 1; }
