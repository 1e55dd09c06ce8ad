#!/usr/bin/env bash
# B13 at a given size, against the server that tests/server/with_server.sh
# started (its QM_SERVER_* variables; the server runs with --sink and at
# least 8 AMPs): a bulk load over 1, 2, 4 and 8 sessions, then the same rows
# as ordinary batches of 1000, each repeated.
#   run_rushfill.sh <qm_rushfill_bench> <rows> [repeat]
set -euo pipefail
bin=$1 rows=$2 repeat=${3:-1}
for _ in $(seq "$repeat"); do
  for mode in 1 2 4 8 batch; do
    "$bin" "$QM_SERVER_HOST" "$QM_SERVER_PORT" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" "$rows" "$mode"
  done
done
