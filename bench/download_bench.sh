#!/usr/bin/env bash
# download_file of one 256 MB file from the local service against curl -o: median wall time of
# each, their ratio (target <= 1.05), and the peak memory the download adds over a trivial
# command of the same binary (target < 16 MB: the file is streamed, never held whole).
# KESTRUNE_INVOKE / KESTRUNE_SERVICE override the binaries (default: this checkout's build/bin);
# DOWNLOAD_BENCH_RUNS the number of timed runs of each (default 5).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
invoke=${KESTRUNE_INVOKE:-$top/build/bin/kestrune-invoke}
service=${KESTRUNE_SERVICE:-$top/build/bin/kestrune-service}
runs=${DOWNLOAD_BENCH_RUNS:-5}
for b in "$invoke" "$service"; do [[ -x "$b" ]] || { echo "download_bench: $b not built" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
svc_pid=
cleanup() { [[ -n $svc_pid ]] && kill "$svc_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export XDG_DATA_HOME=$work/xdg
# Nothing listens on port 9: the sign-in at start fails at once, as in the start-up benchmark.
export SERVER_URL=http://127.0.0.1:9
mkdir -p "$work/files"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/files/big.bin"

"$service" --listen 127.0.0.1:0 --db "$work/service.db" --files "$work/files" --threads 2 > "$work/service.out" &
svc_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/service.out" && break; sleep 0.05; done
base_url=$(sed -n 's/^listening on //p' "$work/service.out")
[[ -n $base_url ]] || { echo "download_bench: the service did not start" >&2; exit 1; }
url="$base_url/files/big.bin?t=1"

# The failed sign-in's error line goes to stderr: kept apart, not in the report.
run_kestrune() { "$invoke" download_file "{\"url\":\"$url\",\"path\":\"$1\"}" 2>>"$work/invoke.err" | tail -n1; }
run_curl() { curl -sS -o "$1" "$url"; }

# shellcheck source=lib/compare.sh
source "$top/bench/lib/compare.sh"
compare curl download_file "curl -o" 1.05
cmp -s "$work/out-kestrune" "$work/files/big.bin" || { echo "download_bench: the download differs" >&2; exit 1; }
echo "machine load (uptime): $(uptime)"
rss_growth download_file download_file "{\"url\":\"$url\",\"path\":\"$work/out-kestrune\"}"
