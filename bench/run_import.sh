#!/usr/bin/env bash
# B8 at a given size, against the server that tests/server/with_server.sh
# started (its QM_SERVER_* variables; the server runs with --sink): the
# files of every format, then one load of each. The Parquet file needs
# node and the DuckDB package (scripts/setup.sh); without them it is left out.
# Beside the loads, each format's reader alone reads its file, folding every
# value (read-<format>), and DuckDB on one thread runs an aggregate over the
# same file that touches every value (duckdb-read-<format>); the CSV reader
# also reads a file whose one quoted field runs over <multiline MB> megabytes
# of short lines (the rate of a field of many lines against the plain file's).
#   run_import.sh <qm_file_import> <rows> [repeat] [multiline MB, default 50]
set -euo pipefail
bin=$1 rows=$2 repeat=${3:-1} multiline_mb=${4:-50}
root=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-import.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$bin" gen "$dir" "$rows"
"$bin" gen-multiline "$dir/multiline.csv" "$multiline_mb"
formats=(csv json jsonl)
node_dir=$root/tests/platform/parquet/node
if command -v node >/dev/null 2>&1 && [ -f "$node_dir/node_modules/@duckdb/node-api/package.json" ]; then
  node "$node_dir/sql.mjs" -e "COPY (SELECT i::INTEGER AS id, (i * 1000003)::BIGINT AS big,
      round(i / 3.0, 6)::DOUBLE AS f, 'row-' || i || '-of-the-import' AS s,
      CASE WHEN i % 10 = 9 THEN NULL ELSE (i * 7)::INTEGER END AS n
    FROM range($rows) t(i)) TO '$dir/import.parquet' (FORMAT parquet, COMPRESSION snappy)"
  formats+=(parquet)
else
  echo "run_import.sh: node or the DuckDB package is missing: no Parquet load" >&2
fi
duck=0
if [ "${formats[*]}" != "csv json jsonl" ]; then duck=1; fi
for _ in $(seq "$repeat"); do
  for f in "${formats[@]}"; do
    "$bin" read "$dir/import.$f" "read-$f" "$f"
    if [ "$duck" = 1 ]; then node "$node_dir/bench.mjs" import "$dir/import.$f" "duckdb-read-$f" "$f"; fi
  done
  "$bin" read "$dir/multiline.csv" read-csv-multiline
  for f in "${formats[@]}"; do
    "$bin" "$QM_SERVER_HOST" "$QM_SERVER_PORT" 0 "$QM_SERVER_CA" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" \
      "$f" "$dir/import.$f" "$rows"
  done
done
