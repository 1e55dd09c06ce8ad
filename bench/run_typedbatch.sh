#!/bin/sh
# By hand: the uncancelled Node.js batch of typed rows (bench/typed_batch.c)
# through two libraries in interleaved rounds on one simulated server each
# round, equal work: each round runs every library once per form (sync,
# async) with the same rows and repeats; the table gives each library's
# median, least and most of the call's CPU time (bench/typed_batch.c), in
# milliseconds.
#   bench/run_typedbatch.sh <build folder> <library A> <library B> [rows] [rounds] [repeats]
set -eu
build=$(cd "$1" && pwd) a=$2 b=$3 rows=${4:-200000} rounds=${5:-5} repeats=${6:-3}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/qm-typedbatch.XXXXXX")
trap 'rm -rf "$out"' EXIT
r=1
while [ "$r" -le "$rounds" ]; do
  for form in sync async; do
    for lib in "$a" "$b"; do
      name=$(basename "$(dirname "$lib")")
      LD_LIBRARY_PATH=$(dirname "$lib") "$here/../tests/server/with_server.sh" \
        "$build/bench/qm_typed_batch" "$rows" "$form" "$repeats" >"$out/one" 2>"$out/err" ||
        { cat "$out/err" >&2; exit 1; }
      sed "s|^|$form $lib |" "$out/one" >>"$out/all"
    done
  done
  r=$((r + 1))
done
echo "rows: $rows, rounds: $rounds, repeats per round: $repeats"
printf '%-6s %-50s %10s %10s %10s\n' form library median min max
for form in sync async; do
  for lib in "$a" "$b"; do
    grep "^$form $lib " "$out/all" | awk '{print $3}' | sort -n | awk -v f="$form" -v l="$lib" '
      { v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
        printf "%-6s %-50s %10.1f %10.1f %10.1f\n", f, l, m, v[1], v[NR] }'
  done
done
