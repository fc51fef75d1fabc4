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

# E2E_JOBS=N runs the case files in N groups side by side, each group under an X server of
# its own: focus, pointer, clipboard and screen are per server, so the groups share none of
# them. The output of each group follows once all have ended.
jobs=${E2E_JOBS:-1}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "e2e: E2E_JOBS must be a positive number" >&2; exit 1; }

cd "$here"
files=()
for entry in ${E2E_CASES:-cases/}; do
  if [[ -d "$entry" ]]; then
    while IFS= read -r f; do files+=("$f"); done < <(find "$entry" -name '*.test.js' | sort)
  else
    files+=("$entry")
  fi
done
[[ ${#files[@]} -gt 0 ]] || { echo "e2e: no case files in ${E2E_CASES:-cases/}" >&2; exit 1; }
(( jobs > ${#files[@]} )) && jobs=${#files[@]}

xvfb_pids=()
node_pids=()
runtime_dirs=()
out_dir=$(mktemp -d /tmp/kestrune-e2e-out-XXXXXX)
cleanup() {
  for p in "${node_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Programs still running lose their display with Xvfb and end.
  for p in "${xvfb_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for d in "${runtime_dirs[@]}"; do rm -rf "$d"; done
  rm -rf "$out_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts an X server on a free display and prints its number.
start_xvfb() {
  local display=""
  for n in $(seq 90 140); do
    if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then display=$n; break; fi
  done
  [[ -n "$display" ]] || { echo "e2e: no free X display" >&2; return 1; }
  # Large enough for the widest window the layout cases use (1920 x 1080).
  Xvfb ":$display" -screen 0 2048x1280x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pids+=($!)
  for _ in $(seq 1 100); do
    [[ -e /tmp/.X11-unix/X$display ]] && { xvfb_display=$display; return 0; }
    kill -0 "${xvfb_pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "e2e: Xvfb did not start" >&2
  return 1
}

# Xvfb has no GPU: the web engine's painting threads then run on Mesa's software GL, which
# now and then faults (in swrast_dri.so) and takes the page with it. Painted on the
# processor instead, the page looks the same and the faults are gone.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1

for ((g = 0; g < jobs; g++)); do
  group=()
  for ((i = g; i < ${#files[@]}; i += jobs)); do group+=("${files[i]}"); done
  start_xvfb || exit 1
  # Each program gets its own runtime folder, so no lock or socket outlives the run.
  runtime_dirs+=("$(mktemp -d /tmp/kestrune-e2e-run-XXXXXX)")
  chmod 700 "${runtime_dirs[-1]}"
  # A layout case walks many states of one window size; on a loaded machine that takes minutes.
  cmd=(node --test --test-concurrency=1 --test-timeout="${E2E_TIMEOUT_MS:-600000}" "${group[@]}")
  if (( jobs == 1 )); then
    DISPLAY=":$xvfb_display" XDG_RUNTIME_DIR="${runtime_dirs[-1]}" "${cmd[@]}" &
  else
    DISPLAY=":$xvfb_display" XDG_RUNTIME_DIR="${runtime_dirs[-1]}" "${cmd[@]}" >"$out_dir/$g" 2>&1 &
  fi
  node_pids+=($!)
done

set +e
status=0
for ((g = 0; g < jobs; g++)); do
  wait "${node_pids[g]}"
  code=$?
  (( code != 0 )) && status=$code
done
node_pids=()
if (( jobs > 1 )); then
  for ((g = 0; g < jobs; g++)); do
    echo "# e2e group $((g + 1)) of $jobs"
    cat "$out_dir/$g"
  done
fi
exit "$status"
