#!/usr/bin/env bash
# The maker's service under load: wrk on loopback against build/bin/kestrune-service, each
# path at 16 and 256 connections, as requests/s, p99 latency and the ratio to the 404 path
# (the cheapest request the server answers) measured in the same run. Then a 256-connection
# flood of reports, with the 404 path and the package list measured during it against their
# idle rate.
#   SERVICE_BENCH_DB=postgresql://…   runs it on PostgreSQL instead of an SQLite file
#   SERVICE_BENCH_SECONDS=5           length of each measurement
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
svc=$top/build/bin/kestrune-service
seconds=${SERVICE_BENCH_SECONDS:-5}
command -v wrk >/dev/null || { echo "service_bench: wrk is missing (scripts/setup installs it)"; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/files"
echo '{"linux-x64": [{"name": "ffmpeg", "version": "5.1.6", "file": "ffmpeg.zip"}]}' >"$work/files/libs.json"
db=${SERVICE_BENCH_DB:-$work/service.db}
"$svc" --listen 127.0.0.1:0 --db "$db" --files "$work/files" >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  grep -q '^listening on' "$work/service.log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/service.log"; exit 1; }
  sleep 0.05
done
base=$(sed -n 's/^listening on //p' "$work/service.log" | head -1)
[[ -n $base ]] || { echo "service_bench: the service did not start"; cat "$work/service.log"; exit 1; }

client=(-H "x-client-protocol: 2" -H "x-platform: linux-x64" -H "x-machine-id: bench-machine"
        -H "x-app-id: Kestrune" -H "x-client-version: 0.1.0")
curl_client=()
for ((i = 1; i < ${#client[@]}; i += 2)); do curl_client+=(-H "${client[i]}"); done
# One login for the whole run: every connection carries the same session, so the login limit
# never comes into play.
token=$(curl -sf -X POST "${curl_client[@]}" -H "x-installation-token: $(printf 'b%.0s' $(seq 64))" \
          -H 'Content-Type: application/json' -d '{}' "$base/private/login" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["machine_session"])')
session=("${client[@]}" -H "x-machine-session: $token")
curl -sf -X POST "${curl_client[@]}" -H "x-machine-session: $token" -H 'Content-Type: application/json' \
  -d '{"subject": "Export fails", "message": "It stops at 50%"}' "$base/private/support/create-ticket" >/dev/null

post_script() {  # name body
  printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n' "$2" >"$work/$1.lua"
  echo "$work/$1.lua"
}
tickets_lua=$(post_script tickets '{}')
report_lua=$(post_script report \
  '{"items": [{"category": "mode", "count": 1, "date": "2026-12-01", "fail_count": 0, "feature": "cpu", "platform": "linux-x64", "success_count": 1}]}')
libs=(-H "User-Agent: linux-x64" -H "X-Client-Id: bench-machine")

# wrk's output -> "requests_per_second p99_ms"
measure() {  # connections, then wrk arguments
  local c=$1
  shift
  wrk -t4 -c"$c" -d"${seconds}s" --latency "$@" 2>&1 | python3 -c '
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

engine="SQLite file"
[[ -n ${SERVICE_BENCH_DB:-} ]] && engine=PostgreSQL
echo "service on $base, database: $engine, ${seconds}s per figure"
for c in 16 256; do
  run "404/$c" "$c" "$base/nothing-here"
  run "summary/$c" "$c" "${session[@]}" "$base/private/support/summary"
  run "tickets/$c" "$c" "${session[@]}" -s "$tickets_lua" "$base/private/support/tickets?page=1&limit=20"
  run "check_libs_v2/$c" "$c" "${libs[@]}" "$base/front-api/check_libs_v2?beta=0&time=1"
  run "report/$c" "$c" "${session[@]}" -s "$report_lua" "$base/private/report_feature_usage"
done

# During a report flood at 256 connections: the cheap paths at 16 connections.
flood_seconds=$((seconds * 2 + 2))
wrk -t2 -c256 -d"${flood_seconds}s" "${session[@]}" -s "$report_lua" "$base/private/report_feature_usage" \
  >"$work/flood.txt" 2>&1 &
flood=$!
sleep 1  # let the flood reach full strength before measuring under it
run "404/flood" 16 "$base/nothing-here"
run "check_libs_v2/flood" 16 "${libs[@]}" "$base/front-api/check_libs_v2?beta=0&time=1"
wait "$flood"
flood_rate=$(sed -n 's/^Requests\/sec:\s*//p' "$work/flood.txt")

python3 - "$flood_rate" <<PY
import sys
rate = {$(for k in "${!rate[@]}"; do printf '"%s": %s, ' "$k" "${rate[$k]}"; done)}
p99 = {$(for k in "${!p99[@]}"; do printf '"%s": %s, ' "$k" "${p99[$k]}"; done)}
bad = {$(for k in "${!bad[@]}"; do printf '"%s": %s, ' "$k" "${bad[$k]}"; done)}
print(f"{'path':<16}{'conns':>6}{'req/s':>11}{'p99 ms':>9}{'vs 404':>8}{'non-2xx':>9}")
for c in (16, 256):
    for path in ("404", "summary", "tickets", "check_libs_v2", "report"):
        k = f"{path}/{c}"
        ratio = rate[k] / rate[f"404/{c}"]
        print(f"{path:<16}{c:>6}{rate[k]:>11.0f}{p99[k]:>9.2f}{ratio:>8.2f}{bad[k] if path != '404' else '-':>9}")
print(f"report flood at 256 connections: {float(sys.argv[1]):.0f} req/s")
for path in ("404", "check_libs_v2"):
    during, idle = rate[f"{path}/flood"], rate[f"{path}/16"]
    print(f"{path:<16} during the flood {during:>9.0f} req/s, {during / idle:.2f} of idle (target >= 0.5)")
for path in ("summary", "tickets", "report"):
    k = f"{path}/256"
    ok = rate[k] / rate["404/256"] >= 0.5 and p99[k] < 50
    print(f"{path:<16} at 256 connections: {rate[k] / rate['404/256']:.2f} of the 404 rate, p99 {p99[k]:.1f} ms "
          f"(target >= 0.5 and < 50 ms): {'met' if ok else 'NOT met'}")
PY
