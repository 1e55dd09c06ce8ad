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
# shellcheck source=sweepenv.sh
. "$(dirname "$0")/sweepenv.sh"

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
