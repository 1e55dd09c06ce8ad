#!/usr/bin/env bash
# Starts the PostgreSQL-protocol replay server with N rows, fetches them with
# libpq in both modes and checks the row counts:
#   run_peer.sh <qm_pg_replay_server> <qm_pg_fetch> <rows>
set -euo pipefail
srv=$1 fetch=$2 rows=$3
tmp=$(mktemp -d)
set -m
"$srv" "$rows" > "$tmp/out" &
pid=$!
set +m
trap 'kill -- -$pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 600); do
  grep -q LISTENING "$tmp/out" && break
  kill -0 $pid 2>/dev/null || { echo "server died" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^LISTENING port=\([0-9]*\).*/\1/p' "$tmp/out")
[ -n "$port" ] || { echo "server did not start" >&2; exit 1; }
for mode in all single; do
  line=$(timeout 600 "$fetch" "$port" "$mode")
  echo "$line"
  echo "$line" | grep -q "\"rows\":$rows," || { echo "wrong row count" >&2; exit 1; }
done
