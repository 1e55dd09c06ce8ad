#!/bin/sh
# By hand: one bind block of many rows (up to a million) ended while its
# segments go out, by each of the caller's controls at a few moments: a
# cancel from another thread, request_timeout, and a close of the
# connection from another thread (which waits for the request); through
# the generic C family (batchwaithost.c). Each case runs its trials on a
# server of its own and judges each (batchwaithost.c): a cancelled or timed
# out request returns within its moment plus QM_BATCHWAIT_SLACK seconds (3),
# a close within that slack after its request; what it is told is what it
# did (528 names the rows not in, the table read back agrees); with "list"
# the errors list names each of those rows once. A line per trial, then the
# table: for each case the trials, the faults, the longest time past the
# moment (for a close: the close past its request), the largest peak
# resident set of a request and the most it grew by during one.
#   tests/hosts/batchwait_sweep.sh <build folder> [trials] [library] [jobs] [cases...]
# library: the driver library to judge (default the build's own); jobs: the
# cases run at once (2: the old library's texts of a million rows took
# gigabytes); cases: "<rows>:<ender>:<moment>[:list]" (default the table
# below).
set -u
build=$(cd "$1" && pwd) trials=${2:-2}
lib=${3:-$build/libquelmarksql.so} jobs=${4:-2}
shift $(($# < 4 ? $# : 4))
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-batchwait.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export LD_LIBRARY_PATH="$(dirname "$lib")" QM_BATCHWAIT_SLACK=${QM_BATCHWAIT_SLACK:-3}

if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >"$dir/cases"
else
  # The batch of 160000 rows takes about 3 s uninterrupted, the million
  # about 18 s (against the simulated server); a close waits for it all.
  cat >"$dir/cases" <<'CASES'
160000:cancel:0.005
160000:cancel:0.5:list
160000:cancel:2
160000:timeout:1:list
160000:timeout:2
160000:close:0.5
1000000:cancel:0.02
1000000:cancel:0.5
1000000:cancel:3
1000000:cancel:9
1000000:cancel:15
1000000:timeout:1
1000000:timeout:3
1000000:timeout:9
1000000:close:3
CASES
fi

# One case on a server of its own: its trial lines, each prefixed by the case.
cat >"$dir/one.sh" <<'EOF2'
set -u
"$SWEEP_SERVER" "$SWEEP_BUILD/batchwaithost" "$SWEEP_TRIALS" "$1" 2>"$SWEEP_DIR/err.$$" | sed "s/^/$1 /"
grep -m 3 '^told\|^FAIL' "$SWEEP_DIR/err.$$" | cut -c1-240 | sed 's/^/    /'
rm -f "$SWEEP_DIR/err.$$"
EOF2
export SWEEP_DIR="$dir" SWEEP_BUILD="$build" SWEEP_TRIALS="$trials" SWEEP_SERVER="$here/../server/with_server.sh"
xargs -P "$jobs" -L 1 sh "$dir/one.sh" <"$dir/cases" | tee "$dir/results"

echo
echo "library: $lib"
printf '%-24s %7s %7s %12s %9s %9s\n' "rows:ender:moment" trials faults "most past" "peak RSS" "grown by"
grep -v '^ ' "$dir/results" | grep ' rows, ' | awk '
  {
    key = $1
    split(key, k, ":")
    moment = k[3] + 0
    took = $7; sub(/s,?$/, "", took)
    past = took - moment
    if ($0 ~ /the close /) { c = $0; sub(/.*the close /, "", c); sub(/s\).*/, "", c); past = c - took }
    rss = $0; sub(/.*peak RSS /, "", rss); sub(/ MiB.*/, "", rss)
    grown = $0; sub(/.*MiB \(\+/, "", grown); sub(/\).*/, "", grown)
    verdict = $0; sub(/.*MiB \(\+-?[0-9]+\): /, "", verdict)
    keys[key] = 1; n[key]++
    if (verdict != "ok") bad[key]++
    if (!(key in most) || past > most[key]) most[key] = past
    if (rss + 0 > peak[key]) peak[key] = rss + 0
    if (grown + 0 > up[key]) up[key] = grown + 0
  }
  END {
    for (key in keys) printf "%-24s %7d %7d %11.2fs %5d MiB %5d MiB\n", key, n[key], bad[key], most[key], peak[key], up[key]
  }' | sort -t: -k1,1n -k2,2 -k3,3n
grep -v '^ ' "$dir/results" | grep -c ' rows, ' | awk '{ printf "all: %d trials", $1 }'
grep -v '^ ' "$dir/results" | grep ' rows, ' | grep -vc "): ok$" | awk '{ printf ", %d faults\n", $1 }'
