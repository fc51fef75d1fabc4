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

# shellcheck source=lib/compare.sh
source "$top/bench/lib/compare.sh"
compare bsdtar unzip_file "bsdtar -xf"
diff -r "$work/out-kestrune" "$work/out-bsdtar" >/dev/null || { echo "unzip_bench: outputs differ" >&2; exit 1; }
rm -rf "$work/out-kestrune"
rss_growth unzip_file unzip_file "{\"zipPath\":\"$zip\",\"destDir\":\"$work/out-kestrune\"}"
