#!/usr/bin/env bash
# run_parquet.sh <qm_parquet_bench> <rows>: the B7 benchmark once at a tiny
# size: writes the files, reads each with the reader and with DuckDB, and
# checks that both read every row. Exits 77 (skipped) when node or the
# DuckDB package (scripts/setup.sh) is missing.
set -euo pipefail
bench=$1 rows=$2
node_dir=$(cd "$(dirname "$0")/../tests/platform/parquet/node" && pwd)
if ! command -v node >/dev/null 2>&1 || [ ! -f "$node_dir/node_modules/@duckdb/node-api/package.json" ]; then
  echo "node or the DuckDB package missing (run scripts/setup.sh): skipped"
  exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-parquet-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
node "$node_dir/bench.mjs" write "$dir" "$rows"
for f in "$dir"/bench_*.parquet; do
  ours=$("$bench" "$f")
  theirs=$(node "$node_dir/bench.mjs" time "$f")
  echo "$ours"
  echo "$theirs"
  for line in "$ours" "$theirs"; do
    case $line in
      *"\"rows\":$rows,"*) ;;
      *) echo "run_parquet: not every row was read: $line" >&2; exit 1 ;;
    esac
  done
done
