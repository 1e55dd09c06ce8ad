#!/usr/bin/env bash
# B17 at a given size, against the server that tests/server/with_server.sh
# started (its QM_SERVER_* variables; at least 4 AMPs): the peak RSS of a
# bulk export to the application of <rows> rows and of 4 x <rows> rows over
# 4 export sessions, each run in a process of its own.
#   run_rushdrain.sh <qm_rushdrain_bench> <rows>
set -euo pipefail
bin=$1 rows=$2
for n in "$rows" $((rows * 4)); do
  "$bin" "$QM_SERVER_HOST" "$QM_SERVER_PORT" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" "$n" fill
  "$bin" "$QM_SERVER_HOST" "$QM_SERVER_PORT" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" "$n" 4 2>/dev/null
done
