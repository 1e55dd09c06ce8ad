#!/bin/sh
# By hand: requests whose input is large (up to a million rows or ten
# million records) ended by the caller's controls, and bulk loads whose
# every row is rejected; each case runs its trials on a server of its own.
# Cases:
#   <rows>:<ender>:<moment>[:list]   one bind block ended while its segments
#       go out (batchwaithost.c): a cancel from another thread,
#       request_timeout, or a close of the connection from another thread
#       (which waits for the request). A cancelled or timed out request
#       returns within its moment plus QM_BATCHWAIT_SLACK seconds (3), a
#       close within that slack after its request; what it is told is what
#       it did (528 names the rows not in, the table read back agrees, or
#       the interruption alone and no row in when the block was still being
#       read); with "list" the errors list names each of those rows once.
#   prep:<rows>:<family>[:<log>[:<at>]]   a cancel while the call still reads its
#       values (prepcancelhost.c; family hw, rhw, jshw, rust or async): 530,
#       nothing ran. Families hw-typed, jshw-typed and async-typed: rows of
#       eight typed columns, which the work after the reading converts,
#       cancelled as the last page is read (async: as the call returns, or
#       <at> seconds after the call began: during the copy of the block, the
#       worker's reading or the conversion; 528 caused by 530 is then right
#       too); timeout-typed and jshw-timeout-typed:
#       request_timeout=1 ends the request during that work, nothing sent
#       (528, no row of unknown outcome); its time past counts from the
#       call's start plus 1 s and includes the reading (before the request
#       and its deadline), so it is run without logging. log: the call's log bits (default 2,
#       per-row logging; 0 for none).
#   import:<records>:<format>:<ender>:<moment>   a data file whose every
#       record fails, ended while it is read (importcancelhost.c; csv or
#       jsonl, cancel or timeout): 310 with the interruption, returned
#       within the slack.
#   reject:<rows>:<table>   a bulk load whose every row goes to its first
#       or second error table (rejecthost.c): the errors list names each
#       row once with the same stack lines, and the load's peak resident set
#       grows by at most QM_REJECT_MAXRSS MiB (150).
# A line per trial, then the table: for each case the trials, the faults,
# the longest time past the moment (for a close: the close past its
# request; for prep: the return past the cancel), the largest peak resident
# set of a request and the most it grew by during one (batch and reject
# cases).
#   tests/hosts/batchwait_sweep.sh <build folder> [trials] [library] [jobs] [cases...]
# library: the driver library to judge (default the build's own); jobs: the
# cases run at once (2: the old library's texts of a million rows took
# gigabytes); cases: as above (default the table below).
set -u
build=$(cd "$1" && pwd) trials=${2:-2}
lib=${3:-$build/libquelmarksql.so} jobs=${4:-2}
shift $(($# < 4 ? $# : 4))
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-batchwait.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export LD_LIBRARY_PATH="$(dirname "$lib")" QM_BATCHWAIT_SLACK=${QM_BATCHWAIT_SLACK:-3}
export QM_IMPORTCANCEL_SLACK=$QM_BATCHWAIT_SLACK QM_REJECT_MAXRSS=${QM_REJECT_MAXRSS:-150} TMPDIR="$dir"

if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >"$dir/cases"
else
  # The batch of 160000 rows takes about 3 s uninterrupted, the million
  # about 18 s (against the simulated server); a close waits for it all.
  # Ten million failing CSV records take about 4 s to read.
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
prep:1000000:hw
prep:1000000:rhw
prep:1000000:jshw
prep:1000000:rust
prep:1000000:async
prep:1000000:hw-typed:0
prep:1000000:hw-typed:2
prep:1000000:async-typed:0
prep:1000000:async-typed:2
prep:1000000:async-typed:0:0.2
prep:1000000:async-typed:0:2
prep:1000000:async-typed:0:6
prep:1000000:jshw-typed:0
prep:1000000:jshw-typed:2
prep:1000000:timeout-typed:0
prep:1000000:jshw-timeout-typed:0
import:10000000:csv:cancel:0.3
import:10000000:csv:timeout:1
import:3000000:jsonl:cancel:0.3
import:3000000:jsonl:timeout:1
reject:200000:1
reject:200000:2
CASES
fi

# One case on a server of its own: its trial lines, each prefixed by the case.
cat >"$dir/one.sh" <<'EOF2'
set -u
c=$1
run() { "$SWEEP_SERVER" "$@" 2>"$SWEEP_DIR/err.$$" | sed "s/^/$c /"; }
n=1
while [ $n -le "$SWEEP_TRIALS" ]; do
  IFS=: read -r kind a b d e <<CASE
$c
CASE
  case $kind in
    prep)
      if [ -n "$e" ]; then export QM_PREPCANCEL_AT=$e; else unset QM_PREPCANCEL_AT; fi
      QM_PREPCANCEL_LOG=${d:-2} QM_PREPCANCEL_BOUND=${QM_PREPCANCEL_BOUND:-0.5} run "$SWEEP_BUILD/prepcancelhost" "$a" "$b" ;;
    import) run "$SWEEP_BUILD/importcancelhost" "$a" "$b:$d:$e" ;;
    reject)
      if [ "$b" = 1 ]; then args="--amps 2 --fault rushfill-reject-every=1"; else args="--amps 2"; fi
      QM_SERVER_ARGS="$args" run "$SWEEP_BUILD/rejecthost" "$a" "$b" ;;
    *) run "$SWEEP_BUILD/batchwaithost" 1 "$c" ;;
  esac
  grep -m 3 '^told\|^FAIL' "$SWEEP_DIR/err.$$" | cut -c1-240 | sed 's/^/    /'
  rm -f "$SWEEP_DIR/err.$$"
  n=$((n + 1))
done
EOF2
export SWEEP_DIR="$dir" SWEEP_BUILD="$build" SWEEP_TRIALS="$trials" SWEEP_SERVER="$here/../server/with_server.sh"
xargs -P "$jobs" -L 1 sh "$dir/one.sh" <"$dir/cases" | tee "$dir/results"

echo
echo "library: $lib"
printf '%-30s %7s %7s %12s %9s %9s\n' "case" trials faults "most past" "peak RSS" "grown by"
grep -v '^ ' "$dir/results" | grep -v '(warm-up)' | awk '
  {
    key = $1
    n = split(key, k, ":")
    verdict = $0 ~ /: ok$/ ? "ok" : "fault"
    past = ""
    if (key ~ /^[0-9]/) {
      took = $7; sub(/s,?$/, "", took)
      past = took - k[3]
      if ($0 ~ /the close /) { c = $0; sub(/.*the close /, "", c); sub(/s\).*/, "", c); past = c - took }
    } else if ($0 ~ / past -?[0-9.]+s/) {
      past = $0; sub(/.* past /, "", past); sub(/s.*/, "", past)
    }
    keys[key] = 1; count[key]++
    if (verdict != "ok") bad[key]++
    if (past != "" && (!(key in most) || past + 0 > most[key])) most[key] = past + 0
    if ($0 ~ /peak RSS /) {
      rss = $0; sub(/.*peak RSS /, "", rss); sub(/ MiB.*/, "", rss)
      grown = $0; sub(/.*MiB \(\+/, "", grown); sub(/\).*/, "", grown)
      if (rss + 0 > peak[key]) peak[key] = rss + 0
      if (grown + 0 > up[key]) up[key] = grown + 0
      hasRss[key] = 1
    }
  }
  END {
    for (key in keys) {
      m = (key in most) ? sprintf("%11.2fs", most[key]) : sprintf("%12s", "-")
      r = (key in hasRss) ? sprintf("%5d MiB %5d MiB", peak[key], up[key]) : sprintf("%9s %9s", "-", "-")
      printf "%-30s %7d %7d %s %s\n", key, count[key], bad[key], m, r
    }
  }' | sort -V
grep -v '^ ' "$dir/results" | grep -v '(warm-up)' | grep -c ': ' | awk '{ printf "all: %d trials", $1 }'
grep -v '^ ' "$dir/results" | grep -v '(warm-up)' | grep ': ' | grep -vc ": ok$" | awk '{ printf ", %d faults\n", $1 }'
