#!/usr/bin/env bash
# In-process instruction and allocation counts of the batch bind road from
# the host's bind-value block to the data parcels, general road (block ->
# host values -> converted batch -> one parcel per row) beside the direct
# road (planBindBlock, bindBlockSegments, appendDataParcels into one
# buffer). Both run on the same 40,000 rows of five columns (INTEGER,
# BIGINT, FLOAT, VARCHAR null every seventh row, INTEGER null every tenth),
# twice each, inside the test BindBlock.SameSegmentCutsOverManyRows;
# callgrind counts only inside each road's functions.
#
#   bench/profile_bind.sh [build-dir]      (default build/profile; builds quelmarksql_tests there)
#
# quelmarksql_tests is the unit test program of the core's folders against
# the plain core (-DQM_SANITIZE=OFF): build/profile is configured for it
# (without the sanitizer builds and the benchmarks) when it is not there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/profile_build.sh"
build=${1:-$root/build/profile}
profile_build "$build" "-DQM_UNIT_TESTS=ON -DQM_SANITIZE=OFF -DQM_TSAN=OFF -DQM_BENCH=OFF" quelmarksql_tests
build=$(cd "$build" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rows=80000  # 40,000 rows, each road run twice
general=(--toggle-collect='*parseBinaryBindValues*' --toggle-collect='*validateBatchValues*'
         --toggle-collect='*calculateBatchSegmentSizes*' --toggle-collect='*composeDataParcel*')
direct=(--toggle-collect='*planBindBlock*' --toggle-collect='*bindBlockSegments*'
        --toggle-collect='*appendDataParcels*')
run() {  # run <name> <toggles...>: instructions per row
  local name=$1
  shift
  valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$tmp/$name" "$@" "$build/quelmarksql_tests" \
    --gtest_filter=BindBlock.SameSegmentCutsOverManyRows > /dev/null 2>&1
  local ir
  ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$tmp/$name")
  awk -v i="$ir" -v n="$rows" -v l="$name" 'BEGIN {printf "%s road, per row: instructions %.0f\n", l, i / n}'
}
run general "${general[@]}"
run direct "${direct[@]}"
# The direct road's allocations: calls to operator new made by its own
# functions over both runs (callgrind counts calls outside the toggled
# functions too, so the general road's are taken by bench/profile.sh).
awk '/^fn=/ {cur = $0} /^cfn=/ {c = $0} /^calls=/ {
       if (cur ~ /planBindBlock|appendDataParcels|bindBlockSegments/ && c ~ /operator new|=malloc$/) {
         split($1, a, "="); n += a[2]
       }
     } END {printf "direct road: %d allocations in two runs of 40,000 rows, %.4f per row\n", n, n / 80000}' "$tmp/direct"
