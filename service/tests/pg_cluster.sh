#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the service tests.
#   pg_cluster.sh start STATE   starts one in a new temporary folder; writes its admin URI
#                               (first line) and its folder (second line) to STATE
#   pg_cluster.sh stop STATE    stops it and removes the folder and STATE
# It listens only on a Unix socket inside its folder. PostgreSQL refuses to run as root,
# so as root the cluster belongs to the postgres user.
#   PG_CLUSTER_DURABLE=1        keeps PostgreSQL's flushes to disk (for benchmarks)
set -euo pipefail
cmd=${1:?start or stop}
state=${2:?state file}

bindir=
for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
  [[ -x $d/initdb && -x $d/pg_ctl ]] && { bindir=$d; break; }
done
[[ -n $bindir ]] || bindir=$(dirname "$(command -v initdb)")

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case $cmd in
  start)
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-pg.XXXXXX")
    [[ $(id -u) -eq 0 ]] && chown postgres: "$dir"
    chmod 700 "$dir"
    # The socket's name carries the port; any port that no other cluster of this folder uses will do.
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    as_owner "$bindir/initdb" -D "$dir/data" -U kestrune -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; rm -rf "$dir"; exit 1; }
    # Durability does not matter for a cluster that lives for one test run.
    flush="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    [[ ${PG_CLUSTER_DURABLE:-} == 1 ]] && flush=
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-h '' -k $dir -p $port $flush -c max_connections=300" \
        start >/dev/null; then
      cat "$dir/server.log" >&2 || true
      rm -rf "$dir"
      exit 1
    fi
    printf 'postgresql:///postgres?host=%s&port=%s&user=kestrune\n%s\n' "$dir" "$port" "$dir" >"$state"
    ;;
  stop)
    [[ -f $state ]] || exit 0
    dir=$(sed -n 2p "$state")
    if [[ -n $dir && -d $dir/data ]]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    [[ -n $dir && $dir == */kestrune-pg.* ]] && rm -rf "$dir"
    rm -f "$state"
    ;;
  *)
    echo "usage: $0 start|stop STATE" >&2
    exit 2
    ;;
esac
