# Sourced by the benchmarks that put one of our commands against a standard tool on the same
# input: wall time of each (median of interleaved runs) and the memory our command adds.
# The caller sets $work, $invoke and $runs, and defines run_kestrune DEST and run_<tool> DEST;
# each run writes into a fresh $work/out-<name>.

# The median of the numbers on stdin, one a line (needs none of the above).
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Wall time in seconds of one run; our command must answer {"ok":null}.
time_one() {
  local tool=$1 dest=$work/out-$1
  rm -rf "$dest"
  sync
  local t0 t1 out
  t0=$(date +%s%N)
  out=$("run_$tool" "$dest")
  t1=$(date +%s%N)
  if [[ $tool == kestrune && $out != '{"ok":null}' ]]; then echo "$(basename "$0"): our command answered $out" >&2; exit 1; fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}

# compare TOOL OUR_LABEL TOOL_LABEL [TARGET]: one warm-up run of each, then $runs runs of
# each, interleaved (alternating which goes first) so that drift on a shared machine hits both alike; prints both medians and
# the ratio (target: at most TARGET, 1.25 unless given). The outputs of the last runs stay for
# the caller to compare.
compare() {
  local tool=$1 ours=$2 theirs=$3 target=${4:-1.25}
  time_one kestrune >/dev/null  # warms the page cache for both
  time_one "$tool" >/dev/null
  local k_times=() t_times=()
  # Each pair in the other order than the one before, so neither always runs second.
  for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
      k_times+=("$(time_one kestrune)")
      t_times+=("$(time_one "$tool")")
    else
      t_times+=("$(time_one "$tool")")
      k_times+=("$(time_one kestrune)")
    fi
  done
  local k t ratio
  k=$(printf '%s\n' "${k_times[@]}" | median)
  t=$(printf '%s\n' "${t_times[@]}" | median)
  ratio=$(awk -v k="$k" -v t="$t" 'BEGIN { printf "%.2f", k / t }')
  printf '%-15s median %s s  (runs: %s)\n' "$ours:" "$k" "${k_times[*]}"
  printf '%-15s median %s s  (runs: %s)\n' "$theirs:" "$t" "${t_times[*]}"
  echo "ratio $ours / $theirs: $ratio (target <= $target: $(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "met" : "MISSED" }'))"
}

# rss_growth LABEL ARGS...: peak memory of `$invoke ARGS...` over a trivial command of the same
# binary (target < 16 MB: the data is streamed, never held whole).
rss_growth() {
  local label=$1
  shift
  rss() { /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>>"$work/invoke.err" && cat "$work/rss"; }
  local base peak growth
  base=$(rss "$invoke" ffmpeg_batch_token)
  peak=$(rss "$invoke" "$@")
  growth=$((peak - base))
  echo "peak RSS: $label ${peak} KB, ffmpeg_batch_token ${base} KB, growth $(awk -v g="$growth" 'BEGIN { printf "%.1f", g / 1024 }') MB" \
       "(target < 16 MB: $( ((growth < 16384)) && echo met || echo MISSED))"
}
