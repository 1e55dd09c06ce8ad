#!/usr/bin/env bash
# Starts the PostgreSQL-protocol replay server with N rows, fetches them with
# libpq in both modes and checks the row counts:
#   run_peer.sh <qm_pg_replay_server> <qm_pg_fetch> <rows>
set -euo pipefail
srv=$1 fetch=$2 rows=$3
# shellcheck source=bench/pg_replay.sh
. "$(dirname "$0")/pg_replay.sh"
start_pg_replay "$srv" "$rows"
for mode in all single; do
  line=$(timeout 600 "$fetch" "$port" "$mode")
  echo "$line"
  echo "$line" | grep -q "\"rows\":$rows," || { echo "wrong row count" >&2; exit 1; }
done
