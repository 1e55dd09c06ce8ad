#!/usr/bin/env bash
# Where the Parquet reader's time goes on B7's files (bench/parquet_bench.cpp,
# tests/platform/parquet/node/bench.mjs): for each file, the instructions per
# row of a whole read under callgrind (stable on a loaded machine; the count
# covers the program's two reads, the unmeasured first one included) and the
# heaviest symbols of a perf profile (the kernel's copy out of the page
# cache, the codec libraries, the decoders, the checksum loop).
#
#   bench/profile_parquet.sh [build-dir] [rows] [file-kinds...]
#     build-dir  default build/main (builds qm_parquet_bench there)
#     rows       default 1000000
#     file kinds default every one of scripts/bench.sh's B7 (uncompressed,
#                snappy, ..., hyp_snappy, ..., rs_lz4_raw)
# Needs node and the DuckDB package (scripts/setup.sh), valgrind and perf.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/profile_build.sh"
build=${1:-$root/build/main}
profile_build "$build" "" qm_parquet_bench
build=$(cd "$build" && pwd)
rows=${2:-1000000}
shift $(($# < 2 ? $# : 2))
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(uncompressed snappy zstd gzip lz4_raw hyp_uncompressed hyp_snappy hyp_gzip
                                 rs_uncompressed rs_snappy rs_zstd rs_gzip rs_lz4_raw)
bench=$build/bench/qm_parquet_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
node "$root/tests/platform/parquet/node/bench.mjs" write "$tmp" "$rows" >/dev/null
for kind in "${kinds[@]}"; do
  f=$tmp/bench_$kind.parquet
  ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" "$f" 2>&1 >/dev/null |
       sed -n 's/.*refs: *\([0-9,]*\).*/\1/p' | tr -d ,)
  awk -v i="$ir" -v n="$rows" -v k="$kind" 'BEGIN {printf "%s: %.0f instructions per row read (half of the two reads)\n", k, i / n / 2}'
  perf record -q -o "$tmp/perf.data" "$bench" "$f" >/dev/null 2>&1
  perf report -i "$tmp/perf.data" --no-children --percent-limit 2 --stdio --sort dso,sym 2>/dev/null |
    grep -E '^ +[0-9]' | head -12
done
