#!/bin/sh
# By hand: batches of a million rows of eight typed columns (INTEGER,
# BIGINT, FLOAT, DECIMAL, DATE, TIMESTAMP, VARCHAR, VARBYTE) ended during
# the work after their values are read, through the R family (rhwCreateRows,
# the block little-endian) and the Rust family (rusthwCreateRows, the rows
# as JSON), with auto-commit off and a row of the trial's own inserted
# first (prepcancelhost.c). Each case runs its trials on a server of its
# own. Cases:
#   <family>[@<ms>]:<log>   family rhw-typed or rust-typed: a cancel from
#       another thread once the values' last page is read, or <ms>
#       milliseconds after (the work after the reading still runs); -close
#       after the family (rhw-typed-close@<ms>): a close of the connection
#       from another thread instead; rhw-timeout-typed, rust-timeout-typed:
#       request_timeout=1 and no other thread. log: the call's log bits (0
#       or 2, per-row debug logging written to /dev/null).
# A trial is right when the call returns within QM_PREPCANCEL_BOUND seconds
# (0.5) of its cancel or close with the cancel's error (530, or 528 caused
# by it when nothing went out; 598 never), none of its rows in the table,
# the next request on the connection works and the commit puts the trial's
# own row in (read from a second connection); a close is judged by its
# error and its own return within the bound. A timed out call's time past
# counts from its start plus 1 s, the reading included (the deadline begins
# with the request): told, not judged. A cancel that lands once the batch
# has begun to go out is judged as the batch sweeps judge it: the rows named
# not in are not in, and a transaction the database rolled back is said to
# be (3110).
# A line per trial, then the table: for each case the trials, the faults,
# the median and the longest time past the ender, and the trials over
# 0.5 s.
#   tests/hosts/stagecancel_sweep.sh <build folder> [trials] [library] [jobs] [cases...]
# library: the driver library to judge (default the build's own); jobs: the
# cases run at once (2: a million typed rows take a gigabyte or more).
set -u
build=$(cd "$1" && pwd) trials=${2:-3}
lib=${3:-$build/libquelmarksql.so} jobs=${4:-2}
shift $(($# < 4 ? $# : 4))
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-stagecancel.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export LD_LIBRARY_PATH="$(dirname "$lib")" TMPDIR="$dir"
export QM_PREPCANCEL_BOUND=${QM_PREPCANCEL_BOUND:-0.5}

if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >"$dir/cases"
else
  # On a loaded machine the R family's reading of a million typed rows
  # takes 5-10 s, its work after the reading 2-10 s more; the Rust
  # family's JSON takes 3-6 s to read.
  cat >"$dir/cases" <<'CASES'
rhw-typed:0
rhw-typed@500:0
rhw-typed@1500:0
rhw-typed@3000:0
rhw-typed:2
rhw-typed@1000:2
rhw-typed@3000:2
rust-typed@500:0
rust-typed@2000:0
rust-typed@3500:0
rust-typed@1000:2
rust-typed@3000:2
rhw-typed-close@1000:0
rust-typed-close@2000:0
rhw-timeout-typed:0
rust-timeout-typed:0
CASES
fi

cat >"$dir/one.sh" <<'EOF2'
set -u
c=$1
family=${c%%:*} log=${c#*:}
n=1
while [ $n -le "$SWEEP_TRIALS" ]; do
  QM_PREPCANCEL_LOG=$log "$SWEEP_SERVER" "$SWEEP_BUILD/prepcancelhost" 1000000 "$family" 2>"$SWEEP_DIR/err.$$" |
    sed "s/^/$c /"
  grep -m 3 '^told\|^FAIL\|^Caused' "$SWEEP_DIR/err.$$" | cut -c1-240 | sed 's/^/    /'
  rm -f "$SWEEP_DIR/err.$$"
  n=$((n + 1))
done
EOF2
export SWEEP_DIR="$dir" SWEEP_BUILD="$build" SWEEP_TRIALS="$trials" SWEEP_SERVER="$here/../server/with_server.sh"
xargs -P "$jobs" -L 1 sh "$dir/one.sh" <"$dir/cases" | tee "$dir/results"

echo
echo "library: $lib"
"$here/past_table.sh" "$dir/results" "case"
