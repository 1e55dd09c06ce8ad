#!/usr/bin/env bash
# The tiers set beside libpq, once at a tiny size (run under
# tests/server/with_server.sh, whose simulated server keeps its answers):
# wide rows, one-row requests and the batch insert against libpq's binary
# COPY. For the wide rows, whose values are texts on both sides, the driver's
# checksum must equal libpq's.
#   run_tiers.sh <qm_pg_replay_server> <qm_pg_fetch> <qm_hw_client> <rows> <requests>
set -euo pipefail
srv=$1 pgf=$2 hw=$3 rows=$4 requests=$5
# shellcheck source=bench/pg_replay.sh
. "$(dirname "$0")/pg_replay.sh"
start_pg_replay "$srv" 1000
db=("$QM_SERVER_HOST" "$QM_SERVER_PORT")
auth=("$QM_SERVER_CA" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD")
sum() { sed -n 's/^[^:]*: checksum \([0-9a-f]*\) bytes \([0-9]*\) values \([0-9]*\).*/\1 \2 \3/p' "$1"; }

for mode in all single; do
  timeout 120 "$pgf" "$port" $mode wide "$rows" 2> "$tmp/pg-$mode.err"
done
[ "$(sum "$tmp/pg-all.err")" = "$(sum "$tmp/pg-single.err")" ] || { echo "libpq's two modes differ" >&2; exit 1; }
for tp in 0 "$QM_SERVER_TLS_PORT"; do
  timeout 120 "$hw" wide "${db[@]}" "$tp" "${auth[@]}" "$rows" 2> "$tmp/hw.err"
  a=$(sum "$tmp/pg-single.err") b=$(sum "$tmp/hw.err")
  if [ -z "$a" ] || [ "$a" != "$b" ]; then
    echo "wide rows: libpq's checksum ($a) is not the driver's ($b)" >&2
    exit 1
  fi
  timeout 120 "$hw" small "${db[@]}" "$tp" "${auth[@]}" "$requests" | grep '"median_us"'
done
for mode in small small-simple; do
  timeout 120 "$pgf" "$port" $mode "$requests" | grep '"median_us"'
done
timeout 120 "$pgf" "$port" copy "$rows" | grep "\"rows\":$rows,"
timeout 120 "$hw" insert "${db[@]}" 0 "${auth[@]}" "$rows" | grep "\"rows\":$rows,"
echo "wide checksums equal: $(sum "$tmp/hw.err")"
