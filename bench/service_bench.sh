#!/usr/bin/env bash
# The maker's service under load, on both engines side by side: wrk on loopback against
# build/bin/kestrune-service on an SQLite file and on a PostgreSQL database (a throwaway
# cluster that keeps its flushes to disk), each path at 256 connections, as requests/s, p99
# latency and the ratio to the service's own 404 path (the cheapest request it answers)
# measured in the same run. Then a 256-connection flood of reports, with the 404 path and the
# package list measured during it against their idle rate at 16 connections. Beside them,
# nginx (on a high loopback port with a configuration of its own, never as a system service)
# answering a static 404 and sending the same file as the service's /files/ download.
# Last, what the machine itself gave: the processors' time its host took back (steal) and how
# long a flush to disk took, both of which slow the write paths more than the 404 path.
#   SERVICE_BENCH_SECONDS=5     length of each measurement
#   SERVICE_BENCH_ROUNDS=3      rounds of the 256-connection figures, taken in turn; each figure
#                               is the median of its rounds, each ratio the median of the
#                               rounds' ratios
#   SERVICE_BENCH_SERVICE=PATH  another build of the service (to compare with an older one)
#   SERVICE_BENCH_ENGINES="sqlite postgresql"   the engines to run
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
svc=${SERVICE_BENCH_SERVICE:-$top/build/bin/kestrune-service}
seconds=${SERVICE_BENCH_SECONDS:-5}
rounds=${SERVICE_BENCH_ROUNDS:-3}
engines=${SERVICE_BENCH_ENGINES:-sqlite postgresql}
command -v wrk >/dev/null || { echo "service_bench: wrk is missing (scripts/setup installs it)"; exit 1; }
nginx=$(command -v nginx || true)
[[ -z $nginx && -x /usr/sbin/nginx ]] && nginx=/usr/sbin/nginx
if [[ -z $nginx && $(id -u) -eq 0 ]]; then
  # Only its program is wanted: the package's own service is never started.
  apt-get install -y nginx-light >/dev/null 2>&1 || true
  [[ -x /usr/sbin/nginx ]] && nginx=/usr/sbin/nginx
fi

work=$(mktemp -d)
[[ $(id -u) -eq 0 ]] && chmod 755 "$work"
pids=()
pg_state=$work/pg.url
cleanup() {
  # A process ended by the signal waits with a failing status: that must not end the cleanup.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  [[ -f $pg_state ]] && "$top/service/tests/pg_cluster.sh" stop "$pg_state"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/files" "$work/static"
echo '{"linux-x64": [{"name": "ffmpeg", "version": "5.1.6", "file": "ffmpeg.zip"}]}' >"$work/files/libs.json"
head -c $((256 * 1024)) /dev/urandom >"$work/files/ffmpeg.zip"
cp "$work/files/ffmpeg.zip" "$work/static/ffmpeg.zip"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

client=(-H "x-client-protocol: 2" -H "x-platform: linux-x64" -H "x-machine-id: bench-machine"
        -H "x-app-id: Kestrune" -H "x-client-version: 0.1.0")
curl_client=()
for ((i = 1; i < ${#client[@]}; i += 2)); do curl_client+=(-H "${client[i]}"); done
libs=(-H "User-Agent: linux-x64" -H "X-Client-Id: bench-machine")

post_script() {  # name body [extra lua]
  printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n%s\n' \
    "$2" "${3:-}" >"$work/$1.lua"
  echo "$work/$1.lua"
}
tickets_lua=$(post_script tickets '{}')
report_lua=$(post_script report \
  '{"items": [{"category": "mode", "count": 1, "date": "2026-12-01", "fail_count": 0, "feature": "cpu", "platform": "linux-x64", "success_count": 1}]}')
# The same installation signing in again and again: each login replaces its session.
login_lua=$(post_script login '{}' "wrk.headers[\"x-installation-token\"] = string.rep(\"c\", 64)")
# A new credential each time: past the per-address budget every one is answered 429.
new_lua=$(post_script new '{}' '
local n = 0
local counter = 0
function setup(thread) n = n + 1; thread:set("id", n) end
function init(args) counter = 0 end
function request()
  counter = counter + 1
  wrk.headers["x-installation-token"] = string.format("%016x%048x", id, counter)
  return wrk.format()
end')

# wrk's output -> "requests_per_second p99_ms non_2xx"
measure() {  # connections, then wrk arguments
  local c=$1
  shift
  wrk -t4 -c"$c" -d"${seconds}s" --timeout 10s --latency "$@" 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if not rps or not p99:
    sys.exit("wrk gave no figures:\n" + text)
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
print(rps.group(1), round(float(p99.group(1)) * scale, 2), errors.group(1) if errors else 0)'
}

declare -A rate p99 bad
run() {  # key connections wrk-arguments…
  local key=$1 c=$2
  shift 2
  read -r rate[$key] p99[$key] bad[$key] < <(measure "$c" "$@")
}

declare -A base token
# start_service NAME DB: a service on DB, signed in once; its address in base[NAME].
start_service() {
  local name=$1 db=$2 log=$work/service-$1.log
  # wrk's 256 connections all come from one address: lift the per-peer cap meant for
  # desktop clients.
  "$svc" --listen 127.0.0.1:0 --db "$db" --files "$work/files" --max-connections-per-peer 1024 \
    >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do
    grep -q '^listening on' "$log" && break
    kill -0 "$pid" 2>/dev/null || { cat "$log"; exit 1; }
    sleep 0.05
  done
  base[$name]=$(sed -n 's/^listening on //p' "$log" | head -1)
  [[ -n ${base[$name]} ]] || { echo "service_bench: the service did not start"; cat "$log"; exit 1; }
  # One login for the reading and reporting paths: every connection carries that session.
  token[$name]=$(curl -sf -X POST "${curl_client[@]}" -H "x-installation-token: $(printf 'b%.0s' $(seq 64))" \
            -H 'Content-Type: application/json' -d '{}' "${base[$name]}/private/login" |
          python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["machine_session"])')
  curl -sf -X POST "${curl_client[@]}" -H "x-machine-session: ${token[$name]}" -H 'Content-Type: application/json' \
    -d '{"subject": "Export fails", "message": "It stops at 50%"}' "${base[$name]}/private/support/create-ticket" >/dev/null
  echo "$name: service on ${base[$name]}" >&2
}

# measure_paths NAME ROUND: every path at 256 connections, keys "NAME:path/256#ROUND".
measure_paths() {
  local name=$1 round=$2 at=${base[$1]}
  local session=("${client[@]}" -H "x-machine-session: ${token[$1]}")
  run "$name:404/256#$round" 256 "$at/nothing-here"
  run "$name:summary/256#$round" 256 "${session[@]}" "$at/private/support/summary"
  run "$name:tickets/256#$round" 256 "${session[@]}" -s "$tickets_lua" "$at/private/support/tickets?page=1&limit=20"
  run "$name:check_libs_v2/256#$round" 256 "${libs[@]}" "$at/front-api/check_libs_v2?beta=0&time=1"
  run "$name:report/256#$round" 256 "${session[@]}" -s "$report_lua" "$at/private/report_feature_usage"
  run "$name:login/256#$round" 256 "${client[@]}" -s "$login_lua" "$at/private/login"
  run "$name:login-429/256#$round" 256 "${client[@]}" -s "$new_lua" "$at/private/login"
  run "$name:files/256#$round" 256 "$at/files/ffmpeg.zip"
}

# measure_flood NAME: during a report flood at 256 connections, the cheap paths at 16.
measure_flood() {
  local name=$1 at=${base[$1]}
  local session=("${client[@]}" -H "x-machine-session: ${token[$1]}")
  run "$name:404/16" 16 "$at/nothing-here"
  run "$name:check_libs_v2/16" 16 "${libs[@]}" "$at/front-api/check_libs_v2?beta=0&time=1"
  local flood_seconds=$((seconds * 2 + 2))
  wrk -t2 -c256 -d"${flood_seconds}s" "${session[@]}" -s "$report_lua" "$at/private/report_feature_usage" \
    >"$work/flood-$name.txt" 2>&1 &
  local flood=$!
  sleep 1  # let the flood reach full strength before measuring under it
  run "$name:404/flood" 16 "$at/nothing-here"
  run "$name:check_libs_v2/flood" 16 "${libs[@]}" "$at/front-api/check_libs_v2?beta=0&time=1"
  wait "$flood"
  rate[$name:flood]=$(sed -n 's/^Requests\/sec:\s*//p' "$work/flood-$name.txt")
}

for engine in $engines; do
  case $engine in
    sqlite) start_service sqlite "$work/service.db" ;;
    postgresql)
      PG_CLUSTER_DURABLE=1 "$top/service/tests/pg_cluster.sh" start "$pg_state"
      admin=$(head -1 "$pg_state")
      psql "$admin" -qc 'CREATE DATABASE bench' >/dev/null
      start_service postgresql "${admin/\/postgres\?//bench?}"
      ;;
    *) echo "service_bench: unknown engine $engine"; exit 2 ;;
  esac
done

if [[ -n $nginx ]]; then
  port=$(free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server { listen 127.0.0.1:$port; root $work/static; }
}
CONF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/out.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
else
  echo "service_bench: no nginx (apt-get install -y nginx-light); its rows are left out" >&2
fi

# Processors' time as /proc/stat counts it (in clock ticks): all of it, and what the host
# took for itself (steal), which slows every figure of a virtual machine alike.
cpu_ticks() { awk '/^cpu /{t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9}' /proc/stat; }
# How long the disk takes to keep a small write (the median of 200 in µs): every commit of a
# write path waits for one such flush.
flush_us() {
  python3 - "$work/flush-probe" <<'PY'
import os, statistics, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
taken = []
for i in range(200):
    os.pwrite(fd, os.urandom(4096), (i % 16) * 4096)
    start = time.perf_counter()
    os.fdatasync(fd)
    taken.append(time.perf_counter() - start)
os.close(fd)
print(round(statistics.median(taken) * 1e6))
PY
}
flush_start=$(flush_us)
read -r ticks_start steal_start < <(cpu_ticks)

# The rounds take turns, so that a spell of load from elsewhere on the machine falls on one
# round of every figure rather than on all of one figure.
for ((round = 1; round <= rounds; round++)); do
  for engine in $engines; do measure_paths "$engine" "$round"; done
  if [[ -n $nginx ]]; then
    run "nginx:404/256#$round" 256 "http://127.0.0.1:$port/nothing-here"
    run "nginx:files/256#$round" 256 "http://127.0.0.1:$port/ffmpeg.zip"
  fi
done
for engine in $engines; do measure_flood "$engine"; done
read -r ticks_end steal_end < <(cpu_ticks)
flush_end=$(flush_us)

python3 - "$engines" "$rounds" "$((ticks_end - ticks_start))" "$((steal_end - steal_start))" "$(nproc)" \
  "$flush_start" "$flush_end" <<PY
import statistics, sys
engines = sys.argv[1].split()
rounds = range(1, int(sys.argv[2]) + 1)
ticks, steal, processors, flush_start, flush_end = (int(a) for a in sys.argv[3:8])
rate = {$(for k in "${!rate[@]}"; do printf '"%s": %s, ' "$k" "${rate[$k]}"; done)}
p99 = {$(for k in "${!p99[@]}"; do printf '"%s": %s, ' "$k" "${p99[$k]}"; done)}
bad = {$(for k in "${!bad[@]}"; do printf '"%s": %s, ' "$k" "${bad[$k]}"; done)}
# A 256-connection figure: the median of its rounds; a ratio: the median of the rounds' ratios.
def med(table, k):
    return statistics.median(table[f"{k}#{r}"] for r in rounds)
def ratio(k, to):
    return statistics.median(rate[f"{k}#{r}"] / rate[f"{to}#{r}"] for r in rounds)
names = {"sqlite": "SQLite file", "postgresql": "PostgreSQL"}
print(f"${seconds}s per figure, 256 connections, medians of {len(rounds)} rounds taken in turn; "
      "'vs 404' is the ratio to the same service's 404 path in the same round")
head = f"{'path':<15}"
for e in engines:
    head += f"| {names[e] + ' req/s':>18}{'p99 ms':>9}{'vs 404':>8}{'non-2xx':>9} "
print(head)
for path in ("404", "summary", "tickets", "check_libs_v2", "report", "login", "login-429", "files"):
    line = f"{path:<15}"
    for e in engines:
        k = f"{e}:{path}/256"
        errors = f"{med(bad, k):.0f}" if path != "404" else "-"
        line += f"| {med(rate, k):>18.0f}{med(p99, k):>9.2f}{ratio(k, e + ':404/256'):>8.2f}{errors:>9} "
    print(line)
if "nginx:404/256#1" in rate:
    for path in ("404", "files"):
        k = f"nginx:{path}/256"
        line = f"nginx {path:<9}| {med(rate, k):>18.0f}{med(p99, k):>9.2f}"
        for e in engines:
            line += f"   {names[e]} {path} / nginx {path}: {ratio(f'{e}:{path}/256', k):.2f}"
        print(line)
for e in engines:
    print(f"{names[e]}: report flood at 256 connections: {float(rate[e + ':flood']):.0f} req/s")
    for path in ("404", "check_libs_v2"):
        during, idle = rate[f"{e}:{path}/flood"], rate[f"{e}:{path}/16"]
        print(f"  {path:<14} during the flood {during:>9.0f} req/s, {during / idle:.2f} of idle at 16 connections (target >= 0.5)")
    for path in ("summary", "tickets", "report", "login", "login-429"):
        k = f"{e}:{path}/256"
        r, tail = ratio(k, e + ":404/256"), med(p99, k)
        ok = r >= 0.5 and tail < 50
        print(f"  {path:<14} {r:.2f} of the 404 rate, p99 {tail:.1f} ms (target >= 0.5 and < 50 ms): {'met' if ok else 'NOT met'}")
print(f"The machine: the host took {processors * steal / max(ticks, 1):.1f} of its {processors} "
      "processors for itself (steal time) on average over the measurements; a 4 KiB write kept "
      f"on disk (fdatasync) took {flush_start} µs before them and {flush_end} µs after (medians)")
PY
