#!/usr/bin/env bash
# The benchmarks' C++ encoder and the simulated server's bench and wide
# schemas make the same record parcels: check_schema.sh <qm_bench_gen> <python> <tests/server>
set -euo pipefail
gen=$1 py=$2 server=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$gen" 3000 "$tmp/records"
"$gen" 8300 "$tmp/wide" wide
"$py" - "$server" "$tmp/records" "$tmp/wide" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from quel import replay
rp = replay.BenchReplay(3000, path=sys.argv[2])
assert rp.block == 3000, rp.block
for i in range(3000):
    got = rp.blob[rp.ends[i]:rp.ends[i + 1]]
    if got != replay.bench_record(i):
        sys.exit("row %d differs:\n%s\n%s" % (i, got.hex(), replay.bench_record(i).hex()))
print("3000 records identical")
# the wide schema, past its period (row i repeats row i % WIDE_PERIOD)
wide = replay.BenchReplay(8300, path=sys.argv[3])
assert wide.block == 8300, wide.block
for i in range(8300):
    got = wide.blob[wide.ends[i]:wide.ends[i + 1]]
    if got != replay.wide_record(i):
        sys.exit("wide row %d differs:\n%s\n%s" % (i, got.hex(), replay.wide_record(i).hex()))
print("8300 wide records identical")
PY
