#!/usr/bin/env bash
# unzip_file against bsdtar on one ~200 MB archive (large files, some stored, some deflated,
# mixed content): median wall time of each, their ratio (target <= 1.25), and the peak memory
# the unzip adds over a trivial command of the same binary (target < 16 MB).
# KESTRUNE_INVOKE overrides the binary (default: build/bin/kestrune-invoke of this checkout);
# UNZIP_BENCH_RUNS the number of timed runs of each tool (default 5).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
invoke=${KESTRUNE_INVOKE:-$top/build/bin/kestrune-invoke}
runs=${UNZIP_BENCH_RUNS:-5}
[[ -x "$invoke" ]] || { echo "unzip_bench: $invoke not built" >&2; exit 1; }
command -v bsdtar >/dev/null || { echo "unzip_bench: bsdtar missing (libarchive-tools)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/unzip-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/xdg
zip=$work/bench.zip

python3 - "$zip" <<'EOF'
import os, random, sys, zipfile
rng = random.Random(42)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
def text(n):  # log-like lines: compresses about 3:1
    out, size = [], 0
    while size < n:
        line = b" ".join(rng.choice(words) for _ in range(12)) + b" %d\n" % rng.randrange(10**9)
        out.append(line); size += len(line)
    return b"".join(out)[:n]
def mixed(n):  # text with runs of random bytes, like an executable
    out, size = [], 0
    while size < n:
        piece = os.urandom(64 * 1024) if rng.random() < 0.4 else text(64 * 1024)
        out.append(piece); size += len(piece)
    return b"".join(out)[:n]
MB = 1 << 20
files = [
    ("bin/ffmpeg", mixed(80 * MB), zipfile.ZIP_DEFLATED),
    ("bin/ffprobe", mixed(60 * MB), zipfile.ZIP_DEFLATED),
    ("share/media.bin", os.urandom(65 * MB), zipfile.ZIP_STORED),
    ("share/notes.txt", text(30 * MB), zipfile.ZIP_STORED),
]
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, data, method in files:
        z.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data, compress_type=method, compresslevel=6)
EOF
echo "archive: $(( $(stat -c %s "$zip") / 1048576 )) MB, $(( $(python3 -c "import zipfile,sys; print(sum(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist()))" "$zip") / 1048576 )) MB unpacked"

run_kestrune() { "$invoke" unzip_file "{\"zipPath\":\"$zip\",\"destDir\":\"$1\"}"; }
run_bsdtar() { mkdir -p "$1" && bsdtar -xf "$zip" -C "$1"; }

# Wall time in seconds of one extraction into a fresh folder.
time_one() {
  local tool=$1 dest=$work/out-$1
  rm -rf "$dest"
  sync
  local t0 t1 out
  t0=$(date +%s%N)
  out=$("run_$tool" "$dest")
  t1=$(date +%s%N)
  if [[ $tool == kestrune && $out != '{"ok":null}' ]]; then echo "unzip_bench: unzip_file answered $out" >&2; exit 1; fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

time_one kestrune >/dev/null  # warm the page cache for both
time_one bsdtar >/dev/null
k_times=() b_times=()
for ((i = 0; i < runs; i++)); do  # interleaved, so drift on a shared machine hits both alike
  k_times+=("$(time_one kestrune)")
  b_times+=("$(time_one bsdtar)")
done
diff -r "$work/out-kestrune" "$work/out-bsdtar" >/dev/null || { echo "unzip_bench: outputs differ" >&2; exit 1; }
k=$(printf '%s\n' "${k_times[@]}" | median)
b=$(printf '%s\n' "${b_times[@]}" | median)
ratio=$(awk -v k="$k" -v b="$b" 'BEGIN { printf "%.2f", k / b }')
echo "unzip_file: median ${k} s  (runs: ${k_times[*]})"
echo "bsdtar -xf: median ${b} s  (runs: ${b_times[*]})"
echo "ratio unzip_file / bsdtar: $ratio (target <= 1.25: $(awk -v r="$ratio" 'BEGIN { print (r <= 1.25) ? "met" : "MISSED" }'))"

rss() { /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null && cat "$work/rss"; }
rm -rf "$work/out-kestrune"
base=$(rss "$invoke" ffmpeg_batch_token)
peak=$(rss "$invoke" unzip_file "{\"zipPath\":\"$zip\",\"destDir\":\"$work/out-kestrune\"}")
growth=$(( (peak - base) ))
echo "peak RSS: unzip_file ${peak} KB, ffmpeg_batch_token ${base} KB, growth $(awk -v g="$growth" 'BEGIN { printf "%.1f", g / 1024 }') MB" \
     "(target < 16 MB: $( ((growth < 16384)) && echo met || echo MISSED))"
