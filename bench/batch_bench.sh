#!/usr/bin/env bash
# A batch of 12 one-second 720p jobs, 4 at a time, run through the command table (one
# headless kestrune-invoke per job, as the page's batch runner sends them), against
# `xargs -P 4 ffmpeg` replaying the very same argument lists taken from the log.
# Target: wall time of the command table at most 1.03 times that of xargs.
#
#   bench/batch_bench.sh [BIN_DIR]     (default: build/bin)
#   ROUNDS=3 JOBS=12 PARALLEL=4 bench/batch_bench.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$top/build/bin}
rounds=${ROUNDS:-3}
jobs=${JOBS:-12}
parallel=${PARALLEL:-4}
invoke=$bin/kestrune-invoke
[ -x "$invoke" ] || { echo "batch_bench: $invoke not built" >&2; exit 1; }

tmp=$(mktemp -d /tmp/kestrune-batch-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME=$tmp/xdg
# Each run of the tool signs in at start: nothing listens here, so no run reaches a service.
export SERVER_URL=http://127.0.0.1:9
work=$XDG_DATA_HOME/com.kestrune.app
mkdir -p "$work/ffmpeg/bin"
ln -s "$(command -v ffmpeg)" "$work/ffmpeg/bin/ffmpeg"
ln -s "$(command -v ffprobe)" "$work/ffmpeg/bin/ffprobe"

clip=$tmp/clip.mp4
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25:duration=1 -f lavfi -i sine=duration=1 \
  -c:v libx264 -preset ultrafast -c:a aac -shortest "$clip"
video=$("$invoke" probe_video "{\"filePath\":\"$clip\",\"fileName\":\"clip.mp4\"}" | tail -n 1)
video=${video#\{\"ok\":}
video=${video%\}}

# One argument line per job for xargs: the command's JSON arguments.
requests=$tmp/requests.txt
: > "$requests"
for i in $(seq 1 "$jobs"); do
  echo "{\"requestData\":{\"video\":$video,\"isPreview\":false,\"outputPath\":\"$tmp/out_$i.mp4\",\"options\":{}},\"jobId\":\"job-$i\"}" >> "$requests"
done

log=$work/logs/kestrune-invoke_rCURRENT.log
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
# shellcheck source=lib/compare.sh
source "$top/bench/lib/compare.sh"

# The argument lists of the jobs just run, one argument per line, from the log's
# "FFmpeg arguments: [...]" lines (debug form: quoted, with \" and \\ escaped).
extract_lists() {
  grep -o 'FFmpeg arguments: \[.*\]$' "$log" | sed 's/^FFmpeg arguments: //' | awk '
    {
      s = $0; arg = ""; inq = 0; n = 0
      for (i = 2; i < length(s); i++) {
        c = substr(s, i, 1)
        if (!inq) { if (c == "\"") { inq = 1; arg = "" } continue }
        if (c == "\\") { i++; c = substr(s, i, 1); if (c == "n") c = "\n"; else if (c == "t") c = "\t"; arg = arg c; continue }
        if (c == "\"") { inq = 0; print arg; n++; continue }
        arg = arg c
      }
      counts[n] = 1
    }
    END { k = 0; for (c in counts) k++; if (k != 1) exit 3 }'
}

ours_total=0
xargs_total=0
ratios=""
echo "batch: $jobs jobs of 1 s 720p, $parallel at a time, $rounds rounds"
for r in $(seq 0 "$rounds"); do
  : > "$log"
  rm -f "$tmp"/out_*.mp4
  t0=$(now)
  # The answers of parallel processes would interleave on one pipe; the log tells the outcome.
  xargs -d '\n' -P "$parallel" -n 1 "$invoke" execute_ffmpeg < "$requests" > /dev/null
  t1=$(now)
  oks=$(grep -c 'FFmpeg finished with libx264$' "$log" || true)
  if [ "$oks" -ne "$jobs" ]; then
    echo "batch_bench: only $oks of $jobs jobs succeeded:" >&2
    grep -E 'ERROR|WARN' "$log" | cut -c1-2000 >&2
    exit 1
  fi

  extract_lists > "$tmp/lists.txt"
  per_job=$(( $(wc -l < "$tmp/lists.txt") / jobs ))
  rm -f "$tmp"/out_*.mp4
  t2=$(now)
  xargs -d '\n' -P "$parallel" -n "$per_job" ffmpeg < "$tmp/lists.txt" > /dev/null 2>&1
  t3=$(now)
  ours=$(calc "$t1 - $t0")
  theirs=$(calc "$t3 - $t2")
  if [ "$r" -eq 0 ]; then
    printf 'warm-up   command table %6.3f s   xargs %6.3f s\n' "$ours" "$theirs"
    continue
  fi
  printf 'round %d   command table %6.3f s   xargs %6.3f s   ratio %.3f\n' "$r" "$ours" "$theirs" "$(calc "$ours / $theirs")"
  ratios="$ratios $(calc "$ours / $theirs")"
  ours_total=$(calc "$ours_total + $ours")
  xargs_total=$(calc "$xargs_total + $theirs")
done
[ "$rounds" -gt 0 ] || exit 0
ratio=$(calc "$ours_total / $xargs_total")
median=$(echo $ratios | tr ' ' '\n' | median)
printf 'total     command table %6.3f s   xargs %6.3f s   ratio %.3f, median of rounds %.3f (target <= 1.03)\n' \
  "$ours_total" "$xargs_total" "$ratio" "$median"
