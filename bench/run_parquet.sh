#!/usr/bin/env bash
# run_parquet.sh <qm_parquet_bench> <rows>: the B7 benchmark once at a tiny
# size: writes the files, reads each with the reader and with DuckDB, and
# checks that both read every row. When node or the DuckDB package
# (scripts/setup.sh) is missing it exits 77 (skipped), or fails under
# QM_REQUIRE_PEERS=1 (missing_peer.sh).
set -euo pipefail
bench=$1 rows=$2
node_dir=$(cd "$(dirname "$0")/../tests/platform/parquet/node" && pwd)
if ! command -v node >/dev/null 2>&1 || [ ! -f "$node_dir/node_modules/@duckdb/node-api/package.json" ]; then
  "$(dirname "$0")/../tests/hosts/missing_peer.sh" "node or the DuckDB package (run scripts/setup.sh)"
  exit $?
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
