#!/usr/bin/env bash
# Window and bridge benchmarks (see shell_bench.mjs) under a private Xvfb display.
# Needs xwininfo (x11-utils, which scripts/setup installs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export KESTRUNE_BIN=$(realpath "${KESTRUNE_BIN:-$here/../build/bin/kestrune}")
[[ -d "$here/../tests/e2e/node_modules/webdriverio" ]] || (cd "$here/../tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
display=""
for n in $(seq 141 190); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then display=$n; break; fi
done
[[ -n "$display" ]] || { echo "shell_bench: no free X display" >&2; exit 1; }
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
runtime_dir=$(mktemp -d /tmp/kestrune-bench-run-XXXXXX)
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$runtime_dir"' EXIT
for _ in $(seq 1 100); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.05; done
export DISPLAY=":$display" XDG_RUNTIME_DIR=$runtime_dir
chmod 700 "$runtime_dir"
node "$here/shell_bench.mjs"
