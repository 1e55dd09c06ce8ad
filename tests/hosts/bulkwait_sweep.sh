#!/bin/sh
# By hand: every wait of bulk work on its own sessions (each utility
# session's connect and logon, the release of a load whose line was lost,
# the reconnect of a session whose line was lost,
# BEGIN LOADING and BEGIN RUSHDRAIN, a load's rows, the export's blocks
# received by the request and as its rows are read, END LOADING and END
# RUSHDRAIN, the END LOADING of the rollback that the close of a connection
# with a waiting load runs) against a silent, dripping, refusing and cut
# peer, crossed with every ender (none: the work's own bounds): a cancel
# and a close from another thread, request_timeout and logon_timeout
# through the generic C family (bulkwaithost.c), and
# ODBC's SQLCancel through unixODBC's driver manager (odbc/odbcbulkwait.c);
# the connect and logon waits (and the reconnects) also over TLS. Each combination runs its
# trials on a server of its own, whose held answers last QM_BULKWAIT_HOLD
# seconds (20), after an unjudged one that reads the library's debug
# information for the error texts of its road; a wait that outlives its
# bound ends its program, so a library that hangs still gets its table (a
# fault, and the trials left of the combination not run). A line per combination, then the
# table: for each door, work and wait, the trials and faults of each ender.
#   tests/hosts/bulkwait_sweep.sh <build folder> [trials] [library] [jobs] [pattern]
# library: the driver library to judge (default the build's own); jobs: the
# combinations run at once (3); pattern: only the combinations ("<door>
# <work> <wait> <peer> <ender>") that this extended regular expression
# matches. A closing wait shows the close's own bound only with
# QM_BULKWAIT_HOLD above 60.
set -u
build=$(cd "$1" && pwd) trials=${2:-3}
lib=${3:-$build/libquelmarksql.so} jobs=${4:-3} pattern=${5:-.}
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-bulkwait.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export QM_BULKWAIT_HOLD=${QM_BULKWAIT_HOLD:-20} QM_BULKWAIT_WARMUP=1
export LD_LIBRARY_PATH="$(dirname "$lib")"
# unixODBC's configuration for the ODBC door: the library as QuelmarkTest.
export ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini"
unset QUELMARK_ODBC_LOG ODBCINSTLIB
printf '[QuelmarkTest]\nDriver = %s\n' "$lib" >"$dir/odbcinst.ini"
: >"$dir/odbc.ini"

# One combination: "<door> <work> <wait> <peer> <ender>" (door hw, tls or
# odbc; odbc's ender is SQLCancel); prints "<combination> <passed> <failed>".
cat >"$dir/one.sh" <<'EOF'
set -u
door=$1 work=$2 wait=$3 peer=$4 ender=$5
run=$(mktemp -d "$SWEEP_DIR/run.XXXXXX")
export QM_EVENTS="$run/events"
: >"$QM_EVENTS"
export QM_SERVER_ARGS="--amps 4 --fault step-faults=${QM_BULKWAIT_HOLD}000 --events $QM_EVENTS"
if [ "$door" = odbc ]; then
  "$SWEEP_SERVER" "$SWEEP_BUILD/odbcbulkwait_check" QuelmarkTest "$run" "$SWEEP_TRIALS" "$work" "$wait" "$peer" \
    >"$run/out" 2>&1
else
  if [ "$door" = tls ]; then export QM_BULKWAIT_TLS=1; fi
  "$SWEEP_SERVER" "$SWEEP_BUILD/bulkwaithost" "$SWEEP_TRIALS" "$work" "$wait" "$peer" "$ender" >"$run/out" 2>&1
fi
passed=$(grep ' ended ' "$run/out" | grep -v 'warm-up' | grep -vc 'FAIL')
failed=$(grep -c -e '<-- FAIL' -e '^FAIL .*still waiting' "$run/out")
echo "$door $work $wait $peer $ender $passed $failed"
grep -e '<-- FAIL' -e 'still waiting' -e '^FAIL' "$run/out" | head -n 3 | cut -c1-240 | sed 's/^/    /'
rm -rf "$run"
EOF
export SWEEP_DIR="$dir" SWEEP_BUILD="$build" SWEEP_TRIALS="$trials" SWEEP_SERVER="$here/../server/with_server.sh"

{
  "$build/bulkwaithost" 0 list | sed 's/^/hw /'
  "$build/bulkwaithost" 0 list | grep -E '^load (control|session|release|reconnect) |^export (control|session|reconnect) ' | sed 's/^/tls /'
  "$build/odbcbulkwait_check" QuelmarkTest "$dir" 0 list | sed 's/^/odbc /; s/$/ SQLCancel/'
} | grep -E -- "$pattern" >"$dir/cases"
xargs -P "$jobs" -L 1 sh "$dir/one.sh" <"$dir/cases" | tee "$dir/results"

echo
echo "trials/faults     cancel  timeout  logon   close   none    SQLCancel"
grep -v '^ ' "$dir/results" | awk '
  { key = $1 " " $2 " " $3; keys[key] = 1; t[key, $5] += $6 + $7; f[key, $5] += $7 }
  END {
    n = split("cancel timeout logon close none SQLCancel", enders, " ")
    for (key in keys) {
      line = sprintf("%-17s", key)
      for (i = 1; i <= n; ++i)
        line = line sprintf(" %-7s", t[key, enders[i]] ? t[key, enders[i]] "/" f[key, enders[i]] : "-")
      print line
    }
  }' | sort
grep -v '^ ' "$dir/results" | awk '{ t += $6 + $7; f += $7 } END { printf "all: %d trials, %d faults\n", t, f }'
