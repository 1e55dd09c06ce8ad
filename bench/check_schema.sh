#!/usr/bin/env bash
# The benchmarks' C++ encoder and the simulated server's bench schema make the
# same record parcels: check_schema.sh <qm_bench_gen> <python> <tests/server>
set -euo pipefail
gen=$1 py=$2 server=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$gen" 3000 "$tmp/records"
"$py" - "$server" "$tmp/records" <<'PY'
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
PY
