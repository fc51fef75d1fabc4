#!/usr/bin/env bash
# download_file of one 256 MB file from the local service against curl -o: median wall time of
# each, their ratio (target <= 1.25), and the peak memory the download adds over a trivial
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
mkdir -p "$work/files"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/files/big.bin"

"$service" --listen 127.0.0.1:0 --db "$work/service.db" --files "$work/files" --threads 2 > "$work/service.out" &
svc_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/service.out" && break; sleep 0.05; done
base_url=$(sed -n 's/^listening on //p' "$work/service.out")
[[ -n $base_url ]] || { echo "download_bench: the service did not start" >&2; exit 1; }
url="$base_url/files/big.bin?t=1"

run_kestrune() { "$invoke" download_file "{\"url\":\"$url\",\"path\":\"$1\"}" | tail -n1; }
run_curl() { curl -sS -o "$1" "$url"; }

time_one() {
  local tool=$1 dest=$work/out-$1
  rm -f "$dest"
  local t0 t1 out
  t0=$(date +%s%N)
  out=$("run_$tool" "$dest")
  t1=$(date +%s%N)
  if [[ $tool == kestrune && $out != '{"ok":null}' ]]; then echo "download_bench: download_file answered $out" >&2; exit 1; fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

time_one kestrune >/dev/null  # warm the page cache for both
time_one curl >/dev/null
k_times=() c_times=()
for ((i = 0; i < runs; i++)); do  # interleaved, so drift on a shared machine hits both alike
  k_times+=("$(time_one kestrune)")
  c_times+=("$(time_one curl)")
done
cmp -s "$work/out-kestrune" "$work/files/big.bin" || { echo "download_bench: the download differs" >&2; exit 1; }
k=$(printf '%s\n' "${k_times[@]}" | median)
c=$(printf '%s\n' "${c_times[@]}" | median)
ratio=$(awk -v k="$k" -v c="$c" 'BEGIN { printf "%.2f", k / c }')
echo "download_file: median ${k} s  (runs: ${k_times[*]})"
echo "curl -o:       median ${c} s  (runs: ${c_times[*]})"
echo "ratio download_file / curl: $ratio (target <= 1.25: $(awk -v r="$ratio" 'BEGIN { print (r <= 1.25) ? "met" : "MISSED" }'))"

rss() { /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null && cat "$work/rss"; }
base=$(rss "$invoke" ffmpeg_batch_token)
peak=$(rss "$invoke" download_file "{\"url\":\"$url\",\"path\":\"$work/out-kestrune\"}")
growth=$((peak - base))
echo "peak RSS: download_file ${peak} KB, ffmpeg_batch_token ${base} KB, growth $(awk -v g="$growth" 'BEGIN { printf "%.1f", g / 1024 }') MB" \
     "(target < 16 MB: $( ((growth < 16384)) && echo met || echo MISSED))"
