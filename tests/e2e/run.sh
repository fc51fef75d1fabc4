#!/usr/bin/env bash
# End-to-end tests of the real program: starts Xvfb on a free display, runs the test cases
# (each case file starts WebKitWebDriver and the program itself), and stops everything on exit.
# Usage: tests/e2e/run.sh [path/to/kestrune]
# E2E_CASES picks case files (default cases/). Screenshots for a person to look at go to
# build/e2e-screens/: the layout cases keep the window once a language and size and each
# dialog; E2E_SCREENS=all keeps every state they check as well (slower).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export KESTRUNE_BIN=${1:-${KESTRUNE_BIN:-$here/../../build/bin/kestrune}}
[[ -x "$KESTRUNE_BIN" ]] || { echo "e2e: no program at $KESTRUNE_BIN (build it first)" >&2; exit 1; }
KESTRUNE_BIN=$(realpath "$KESTRUNE_BIN")
[[ -d "$here/node_modules/webdriverio" ]] || (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)

display=""
for n in $(seq 90 140); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then display=$n; break; fi
done
[[ -n "$display" ]] || { echo "e2e: no free X display" >&2; exit 1; }

xvfb_pid=""
node_pid=""
runtime_dir=""
cleanup() {
  [[ -n "$node_pid" ]] && kill "$node_pid" 2>/dev/null || true
  # Programs still running lose their display with Xvfb and end.
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [[ -n "$runtime_dir" ]] && rm -rf "$runtime_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Large enough for the widest window the layout cases use (1920 x 1080).
Xvfb ":$display" -screen 0 2048x1280x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [[ -e /tmp/.X11-unix/X$display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "e2e: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$display"
# Each program gets its own runtime folder, so no lock or socket outlives the run.
runtime_dir=$(mktemp -d /tmp/kestrune-e2e-run-XXXXXX)
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR=$runtime_dir
# Xvfb has no GPU: the web engine's painting threads then run on Mesa's software GL, which
# now and then faults (in swrast_dri.so) and takes the page with it. Painted on the
# processor instead, the page looks the same and the faults are gone.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1

cd "$here"
# A layout case walks many states of one window size; on a loaded machine that takes minutes.
node --test --test-concurrency=1 --test-timeout=${E2E_TIMEOUT_MS:-600000} ${E2E_CASES:-cases/} &
node_pid=$!
set +e
wait "$node_pid"
status=$?
node_pid=""
exit "$status"
