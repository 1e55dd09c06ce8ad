#!/bin/sh
# By hand: the sweep of what requests are told around a lost line, a cut
# answer, a cancel and a time-out, judged by the table read back from a
# second connection (outcomehost.c and odbc/odbcoutcome.c, sweep mode),
# each configuration against a simulated server of its own. Prints one
# count line per configuration, and the first inconsistent trials.
#   tests/hosts/outcome_sweep.sh <build folder> [rounds] [library]
# rounds: repeats of the cancel sweep (its delays move each round);
# library: the driver library to judge (default the build's own), e.g. an
# older build, loaded in place of the build's.
set -u
build=$(cd "$1" && pwd) rounds=${2:-1}
lib=${3:-$build/libquelmarksql.so}
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../server/with_server.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-outcome-sweep.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini" LD_LIBRARY_PATH="$(dirname "$lib")"
unset QUELMARK_ODBC_LOG ODBCINSTLIB
printf '[QuelmarkTest]\nDriver = %s\n' "$lib" >"$dir/odbcinst.ini"
: >"$dir/odbc.ini"

hw() { # server arguments, then the sweep's arguments
  args=$1
  shift
  printf '[server %s] ' "$args"
  QM_SERVER_ARGS="$args" "$server" "$build/outcomehost_check" "$dir/scratch" sweep "$@" 2>"$dir/err" | tail -n 1
  grep -A2 '^INCONSISTENT' "$dir/err" | cut -c1-400 | head -n 9
}
odbc() {
  args=$1
  shift
  [ -x "$build/odbcoutcome_check" ] || return 0
  printf '[server %s] ' "$args"
  QM_SERVER_ARGS="$args" "$server" "$build/odbcoutcome_check" QuelmarkTest sweep "$@" 2>"$dir/err" | tail -n 1
  grep '^INCONSISTENT' "$dir/err" | cut -c1-400 | head -n 3
}

for when in before after; do
  hw "--reconnect-window 0 --fault drop-$when-exec" lost
  hw "--fault drop-$when-exec" lost reconnect
  hw "--fault rnp --fault drop-$when-exec" lost reconnect
  odbc "--reconnect-window 0 --fault drop-$when-exec" lost
  odbc "--fault drop-$when-exec" lost reconnect
  odbc "--fault rnp --fault drop-$when-exec" lost reconnect
done
hw "--reconnect-window 0 --fault drop-after-exec" cut
hw "--fault rnp --fault drop-after-exec" cut reconnect
odbc "--reconnect-window 0 --fault drop-after-exec" cut
odbc "--fault rnp --fault drop-after-exec" cut reconnect
hw "--fault hold-answer=1500" cancel "" "$rounds"
hw "--fault hold-answer=2500" timeout
odbc "--fault hold-answer=2500" timeout
