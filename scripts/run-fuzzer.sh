#!/usr/bin/env bash
# run-fuzzer.sh <fuzzer> <seed corpus dir> <work corpus dir> <runs> <time cap in seconds>
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 runs=$4 secs=$5
mkdir -p "$work"
args=("$work")
[ -d "$seeds" ] && args+=("$seeds")
exec "$fuzzer" -runs="$runs" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${args[@]}"
